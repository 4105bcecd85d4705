# The kit's playbooks and role as Ansible's own checks see them: ansible-lint's production profile
# (with its yamllint rules) and ansible-playbook's syntax check of each playbook, with the
# ansible-core pip installs on Debian 12's python3 (devtools/ansible.py). Skips, saying why, where
# Ansible cannot be installed.
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.deploy import kit

PLAYBOOKS = ("provision.yml", "ship.yml", "activate.yml", "rollback.yml", "recover.yml")


class AnsibleChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.bin = kit.ansible_bin()
        except kit.Unavailable as exc:
            raise unittest.SkipTest(str(exc))
        cls.tmp = tempfile.TemporaryDirectory(prefix="vorn-ansible-lint-")
        home = Path(cls.tmp.name)
        # Nothing of this machine's or the user's Ansible settings, nothing written to the checkout.
        cls.env = {"PATH": "%s:/usr/bin:/bin" % cls.bin, "HOME": str(home), "LANG": "C.UTF-8",
                   "ANSIBLE_HOME": str(home / "ansible"), "ANSIBLE_LOCAL_TEMP": str(home / "tmp"),
                   "ANSIBLE_CONFIG": str(kit.KIT / "ansible.cfg"), "NO_COLOR": "1",
                   "XDG_CACHE_HOME": str(home / "cache"), "PYTHONWARNINGS": "ignore"}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_tool(self, argv):
        return subprocess.run(argv, cwd=str(kit.KIT), env=self.env, capture_output=True, text=True, timeout=600)

    def test_production_profile(self):
        # On a copy: ansible-lint writes its own .ansible directory into the project it checks.
        # --offline: the role needs no collection.
        copy = Path(self.tmp.name) / "ansible"
        shutil.copytree(str(kit.KIT), str(copy), ignore=shutil.ignore_patterns(".ansible", "__pycache__"))
        out = subprocess.run([str(self.bin / "ansible-lint"), "--profile", "production", "--offline", "--nocolor",
                              "--project-dir", str(copy)], cwd=str(copy), env=dict(self.env, ANSIBLE_CONFIG=str(copy / "ansible.cfg")),
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(out.returncode, 0, (out.stdout + out.stderr)[-6000:])
        self.assertIn("Profile 'production' was required, and it passed", out.stdout + out.stderr)

    def test_syntax(self):
        inventory = kit.KIT / "inventory.example.yml"
        for playbook in PLAYBOOKS:
            with self.subTest(playbook):
                out = self.run_tool([str(self.bin / "ansible-playbook"), "-i", str(inventory), "--syntax-check",
                                     playbook])
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
