"""The documentation: it builds with warnings as errors, its configuration reference names
exactly the VORN_* variables that the site and its deployment kit read and shows the very
lines a bad value gets, and the README's links lead to files that exist."""
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from devtools import packaging

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
REFERENCE = DOCS / "configuration.rst"
# What an operator configures: the package (its settings and every module they use, and any
# deployment file it carries) and the repository's deployment kit.
CONFIGURED = [ROOT / "vorn", ROOT / "deploy"]
VARIABLE = re.compile(r"\bVORN_[A-Z0-9_]*[A-Z0-9]\b")
ENVVAR_DIRECTIVE = re.compile(r"^\.\. envvar:: (\S+)\s*$", re.M)


def variables_named(paths):
    """{variable: [files naming it]} over every text file below paths."""
    found = {}
    for base in paths:
        for path in sorted(p for p in base.rglob("*") if p.is_file() and "__pycache__" not in p.parts):
            try:
                text = path.read_text(encoding="utf-8")
            except (UnicodeDecodeError, OSError):
                continue  # a built library, not configuration
            for name in set(VARIABLE.findall(text)):
                found.setdefault(name, []).append(str(path.relative_to(base.parent)))
    return found


def variables_documented(text):
    names = ENVVAR_DIRECTIVE.findall(text)
    return [n for n in names if n.startswith("VORN_")]


class Build(unittest.TestCase):
    def test_builds_with_warnings_as_errors(self):
        out = os.environ.get("VORN_DOCS_OUT")
        with tempfile.TemporaryDirectory() as scratch:
            out = Path(out) if out else Path(scratch) / "html"
            proc = subprocess.run([sys.executable, "-m", "devtools", "docs", "--out", str(out)], cwd=str(ROOT),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                  timeout=900)
            if proc.returncode == 2 and "needs Python" in proc.stdout:
                self.skipTest(proc.stdout.strip())
            self.assertEqual(proc.returncode, 0, "the documentation does not build cleanly:\n" + proc.stdout)
            # Every page of the tree made it into the output, not only those the index reaches.
            missing = [p.stem for p in DOCS.glob("*.rst") if not (out / (p.stem + ".html")).exists()]
            self.assertEqual(missing, [], "pages without output")


class VariableReference(unittest.TestCase):
    def test_reference_names_exactly_the_variables_read(self):
        read = variables_named(CONFIGURED)
        documented = variables_documented(REFERENCE.read_text())
        self.assertEqual(sorted(n for n in set(documented) if documented.count(n) > 1), [],
                         "documented twice in %s" % REFERENCE.name)
        undocumented = {n: files for n, files in read.items() if n not in documented}
        self.assertEqual(undocumented, {}, "read but missing from docs/%s (add an `.. envvar::` entry)"
                         % REFERENCE.name)
        unread = sorted(set(documented) - set(read))
        self.assertEqual(unread, [], "documented in docs/%s but read nowhere in vorn/ or deploy/" % REFERENCE.name)

    def test_the_check_itself_sees_both_sides(self):
        # A fixture in each direction, so a regular expression that matched nothing could not
        # pass the check above vacuously.
        cases = [
            ('x = os.environ.get("VORN_NEW_SETTING", "1")\n', ["VORN_NEW_SETTING"]),
            ('RELOAD=${VORN_RELOAD_HOST:-ssh}\n# VORN_* values, VORN_\n', ["VORN_RELOAD_HOST"]),
            ("no variable here: VORNX_A, MY_VORN_B\n", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as scratch:
                (Path(scratch) / "f.txt").write_text(text)
                self.assertEqual(sorted(variables_named([Path(scratch)])), expected)
        rst = ".. envvar:: VORN_A\n\n   text :envvar:`VORN_B`\n\n.. envvar:: DJANGO_SETTINGS_MODULE\n"
        self.assertEqual(variables_documented(rst), ["VORN_A"])


class RefusalLines(unittest.TestCase):
    """The reference quotes what a bad value prints; a changed message must change the page too."""

    # (environment, what it gets wrong), each shown in the reference as the line it gets.
    CASES = [
        ({"VORN_ALLOWED_HOSTS": "vorn.example.org"}, "no key on a public host"),
        ({"VORN_CSRF_TRUSTED_ORIGINS": "vorn.example.org"}, "an origin without its scheme"),
        ({"VORN_BEHIND_TLS_PROXY": "maybe"}, "a switch that is neither on nor off"),
    ]

    def test_reference_quotes_each_refusal(self):
        python = packaging.serving_venv(sys.executable)  # Django, for loading the settings
        reference = REFERENCE.read_text()
        base = {k: v for k, v in os.environ.items()
                if not k.startswith("VORN_") and k not in ("DJANGO_SETTINGS_MODULE", "PYTHONPATH")}
        # No environment file of the machine's may lend a value to these cases (empty: none read).
        base["VORN_ENV_FILE"] = ""
        for environment, fault in self.CASES:
            with self.subTest(fault):
                proc = subprocess.run([str(python), "-c", "import vorn.settings"], cwd=str(ROOT),
                                      env=dict(base, **environment), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
                self.assertNotEqual(proc.returncode, 0, "%s was not refused" % environment)
                line = proc.stderr.strip().splitlines()[-1]
                self.assertTrue(line in reference, "docs/%s does not show what %s prints:\n%s"
                                % (REFERENCE.name, environment, line))


class ReadmeLinks(unittest.TestCase):
    def test_relative_links_lead_to_files(self):
        readme = (ROOT / "README.md").read_text()
        links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", readme)
        relative = [link for link in links if not re.match(r"[a-z]+:", link)]
        self.assertNotEqual(relative, [], "the README links to no documentation")
        for link in relative:
            with self.subTest(link=link):
                self.assertTrue((ROOT / link).exists(), "README.md links to %s, which does not exist" % link)


if __name__ == "__main__":
    unittest.main()
