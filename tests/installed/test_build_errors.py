# A build that cannot succeed stops with one line saying why and what to install.
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from devtools import packaging

# setup.py's build, run with sysconfig's include directory pointed elsewhere when asked to, as
# on a machine without the interpreter's development headers. argv: "headers" or "", scratch dir.
BUILD = r'''
import runpy, sys, sysconfig
without_headers, scratch = sys.argv[1:3]
if without_headers:
    paths = sysconfig.get_paths
    sysconfig.get_paths = lambda *a, **k: dict(paths(*a, **k), include="/nonexistent/include")
sys.argv = ["setup.py", "-q", "build_ext", "--build-temp", scratch, "--build-lib", scratch]
runpy.run_path("setup.py", run_name="__main__")
'''


def python2():
    # pyenv's own before PATH: a pyenv shim on PATH may refuse to run a version not selected.
    pyenv = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/2.7.*/bin/python")))
    return pyenv[-1] if pyenv else shutil.which("python2.7")


class BuildErrorTests(unittest.TestCase):
    def build(self, command, env):
        with tempfile.TemporaryDirectory() as scratch:
            return subprocess.run([str(c) for c in command] + [scratch], cwd=str(packaging.ROOT),
                                  env=dict(packaging.pip_env(), **env), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True, timeout=300)

    def test_each_missing_piece_is_named(self):
        tool = packaging.tool_venv()
        # (label, extra environment, headers hidden, the line expected)
        cases = [
            ("no C++ compiler", {"CXX": "no-such-g++"}, "",
             "vorn: no CXX compiler found (no-such-g++): install Debian's g++ package (apt-get install g++) or set CXX"),
            ("no C compiler to link", {"CC": "no-such-gcc"}, "",
             "vorn: no CC compiler found (no-such-gcc): install Debian's gcc package (apt-get install gcc) or set CC"),
            ("no Python headers", {}, "headers",
             "vorn: Python.h not found in /nonexistent/include: install this interpreter's development headers"),
        ]
        for label, env, headers, line in cases:
            with self.subTest(label):
                proc = self.build([tool, "-c", BUILD, headers], env)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(line, proc.stderr)

    def test_python_2_is_told_the_supported_range(self):
        python = python2()
        if python is None:
            self.skipTest("no Python 2 on this machine")
        proc = self.build([python, "setup.py", "build", "--build-base"], {})
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr.strip().splitlines(),
                         ["vorn: CPython 2.7 is not supported: vorn needs CPython 3.6 or later (3.6 to 3.15 are tested)"])


if __name__ == "__main__":
    unittest.main()
