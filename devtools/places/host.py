"""This machine: pyenv's CPython lines and Debian's /usr/bin/python3, as the table lists them."""
import os
import shutil
import sys
from pathlib import Path

from ..interpreters import table
from .base import Place
from ..systemd_root import SystemdRoot


def _pyenv_python(line):
    """pyenv's newest <line>.x, or None (found without the shims: a shim may refuse a version not selected)."""
    root = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv") / "versions"
    best = None
    for entry in root.glob(line + ".*") if root.is_dir() else ():
        parts = entry.name.split(".")
        if len(parts) == 3 and parts[2].isdigit() and (entry / "bin" / "python3").exists():
            if best is None or int(parts[2]) > int(best.name.split(".")[2]):
                best = entry
    return str(best / "bin" / "python3") if best else None


class Host(Place):
    name = "host"
    title = "host (pyenv and Debian's python3)"
    suites = ("unit", "scenarios", "servers", "installed", "site", "deploy", "nginx", "docs", "build-errors",
              "devtools")
    _booted = None  # the booted hosts' root, once a test run has started making it

    def describe(self):
        return dict(Place.describe(self), prepares=[], tests_prepare=["the booted hosts' Debian 12 root"])

    def prepare_tests(self):
        # The deployment tests' booted hosts: their root is made beside the host's build.
        self._booted = SystemdRoot(self.options, self.work_dir())

    def test(self, tree, extra=(), env=None, out=None):
        booted = self._booted.finish() if self._booted is not None else {}
        return Place.test(self, tree, extra, env=dict(booted, **(env or {})), out=out)

    def candidates(self):
        named = self.options.pythons[self.name]
        if named:
            return [shutil.which(p) or p for p in named]
        found = []
        for row in table(self.name):
            python = _pyenv_python(row["line"]) if row.get("pyenv") else row["python"]
            if python:
                found.append(python)
            else:
                print("interpreters: host: skipping CPython %s: not installed under pyenv" % row["line"], file=sys.stderr)
        return found

    def probe_python(self):
        return sys.executable

    def tag_of(self, facts):
        # A path the table names keeps the table's tag (Debian's python3 is "debian").
        for row in table(self.name):
            if row.get("python") == facts["python"]:
                return row["tag"]
        return Place.tag_of(self, facts)

    def test_options(self):
        # The machinery's own tests, the build errors and the docs run on this Python.
        return dict(Place.test_options(self), VORN_HOST_PYTHON=sys.executable)

    def assembles_bench(self):
        return True
