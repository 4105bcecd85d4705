# The linters of make test: the checkout is clean under each (the rule set pyproject.toml writes
# down; shellcheck's errors and warnings), and each finds the fault it is there for.
import subprocess
import tempfile
import unittest
from pathlib import Path

from devtools import ROOT, lint


class Ruff(unittest.TestCase):
    def test_the_checkout_is_clean(self):
        status, findings = lint.ruff()
        self.assertEqual(status, 0, "ruff's findings:\n" + findings)

    def test_the_rule_set_finds_what_it_is_for(self):
        cases = {"import os\n": "F401", "def f():\n    x = 1\n": "F841", "print(y)\n": "F821",
                 "x = 1\nif x == None:\n    pass\n": "E711", "try:\n    pass\nexcept:\n    pass\n": "E722"}
        with tempfile.TemporaryDirectory() as scratch:
            for text, rule in sorted(cases.items()):
                with self.subTest(rule=rule):
                    source = Path(scratch) / ("case_%s.py" % rule)
                    source.write_text(text)
                    proc = subprocess.run([str(lint.ruff_path()), "check", "--no-cache", "--config",
                                           str(ROOT / "pyproject.toml"), "--output-format", "concise", str(source)],
                                          stdout=subprocess.PIPE, universal_newlines=True)
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertIn(rule, proc.stdout)


class Shellcheck(unittest.TestCase):
    def test_every_script_is_clean(self):
        scripts = [str(path.relative_to(ROOT)) for path in lint.shell_scripts()]
        self.assertIn("scripts/setup.sh", scripts)
        status, findings = lint.shellcheck()
        self.assertEqual(status, 0, "shellcheck's findings:\n" + findings)

    def test_a_warning_fails(self):
        with tempfile.TemporaryDirectory() as scratch:
            script = Path(scratch) / "x.sh"
            script.write_text("#!/bin/bash\ncd /nowhere\nrm -rf \"$unset_name/\"\n")
            proc = subprocess.run(["shellcheck", "--severity=warning", str(script)], stdout=subprocess.PIPE,
                                  universal_newlines=True)
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn("SC2164", proc.stdout)


if __name__ == "__main__":
    unittest.main()
