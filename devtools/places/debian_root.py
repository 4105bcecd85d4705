"""A cached Debian root entered with chroot: one class, one entry per root, differing by data.

Each root is made, cached and entered by its script beside this module (on root_common.sh); `run`
bind-mounts the checkout at its own path, so build directories hold on both sides, and the
root's other paths lie under its directory on the host. The entries (devtools/places/__init__.py):
  sid     Debian unstable on the host's architecture: Debian's CPython 3.14 and 3.15, and a
          free-threaded 3.13 built from source by a step of its own that may fail alone
  arm64   Debian 12 arm64, its programs run through qemu's binfmt handler: everything in it is
          emulated, compiler included, so it builds for Debian 12's CPython 3.11 only, with
          ccache keeping earlier builds' objects
The interpreters are the table's (devtools/interpreter_table.json).
"""
import collections
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

from .. import ROOT
from ..interpreters import table
from .base import Place

Root = collections.namedtuple("Root", [
    "name", "title",
    "script",       # devtools/places/<script>: ensure, run, path, add (and its own steps)
    "suite", "architecture",
    "binfmt",       # whether its programs run through a binfmt handler (another architecture)
    "packages",     # added once after ensure, outside the script's keyed list
    "pip_cert",     # where the host's PIP_CERT bundle is copied in, or "" (the script shares CAs itself)
    "cannot",       # the script's exit status when this machine cannot have the root at all
    "options",      # CMake cache entries of its builds
    "suites",       # the test suites it runs (devtools/places/base.py)
])

SID = Root(
    name="sid", title="Debian unstable root (3.14, 3.15, 3.13t)", script="sid_root.sh",
    suite="sid", architecture="amd64", binfmt=False,
    # Debian's venv support for its interpreters (wheels and installed-package tests); 3.13t
    # carries its own.
    packages=("python3.14-venv", "python3.15-venv"),
    pip_cert="/usr/local/share/vorn/pip-cert.pem", cannot=None,
    options={"VORN_SERVER_PATH": "/usr/lib/python3/dist-packages"},
    # Its newer nginx runs the nginx site too.
    suites=("unit", "scenarios", "servers", "installed", "nginx"))

ARM64 = Root(
    name="arm64", title="Linux aarch64, emulated Debian 12 root (3.11)", script="arm_root.sh",
    suite="bookworm", architecture="arm64", binfmt=True, packages=(), pip_cert="", cannot=3,
    # Debian's Django and servers from the root's dist-packages; compiling is the slowest thing
    # emulated, and the root's ccache keeps earlier builds' objects.
    options={"VORN_SERVER_PATH": "/usr/lib/python3/dist-packages",
             "CMAKE_CXX_COMPILER_LAUNCHER": "ccache", "CMAKE_C_COMPILER_LAUNCHER": "ccache"},
    suites=("unit", "scenarios", "servers", "installed"))


class DebianRoot(Place):
    def __init__(self, root, options):
        Place.__init__(self, options)
        self.root = root
        self.name = root.name
        self.title = root.title
        self.suites = root.suites
        self.script = Path(__file__).parent / root.script
        self._prepared = None
        self._failed_steps = set()
        self._lock = threading.Lock()
        self._path = None

    def describe(self):
        prepares = ["debootstrap %s %s into the cache (devtools/places/%s)" % (self.root.suite, self.root.architecture,
                                                                     self.root.script)]
        if self.root.binfmt:
            prepares.append("qemu's binfmt handler for %s" % self.root.architecture)
        prepares += ["apt-get install %s" % package for package in self.root.packages]
        prepares += sorted({"%s (%s)" % (row["step"], row["tag"]) for row in table(self.name)
                            if row.get("step")})
        return dict(Place.describe(self), prepares=prepares)

    def requirement(self):
        if os.geteuid() != 0:
            return "making the %s root needs root (debootstrap, chroot, mounts)" % self.name
        return None

    def _script(self, *args, log=None):
        """Runs the script, its output into log as it comes; (exit status, the last line the script
        said of its own)."""
        start = 0
        if log is not None:
            log.flush()
            start = log.tell()
        proc = subprocess.run(["bash", str(self.script)] + list(args), stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT if log is not None else subprocess.PIPE,
                              universal_newlines=True)
        said = proc.stderr or ""
        if log is not None:
            with open(log.name, errors="replace") as written:
                written.seek(start)
                said = written.read()
        prefix = self.root.script.split("_")[0] + "_root: "
        lines = [line[len(prefix):] for line in said.splitlines() if line.startswith(prefix)]
        # The step that failed says so ("apt-get failed (log: ...)"); the script's summary follows it.
        failed = [line for line in lines if "failed" in line or "cannot" in line]
        return proc.returncode, ((failed or lines)[-1] if lines else "exit status %d" % proc.returncode)

    def prepare(self, log):
        # Several callers may ask at once (the runner prepares it beside the host's build).
        with self._lock:
            if self._prepared is None:
                self._prepared = self._prepare(log) or ""
            return self._prepared or None

    def _prepare(self, log):
        where = getattr(log, "name", "its log")
        status, why = self._script("ensure", log=log)
        if status != 0:
            if status == self.root.cannot:
                return "%s programs cannot run here: %s" % (self.root.architecture, why)
            return "the %s root could not be made: %s (see %s)" % (self.name, why, where)
        if self.root.packages and self._script("add", *self.root.packages, log=log)[0] != 0:
            return "the %s root's packages could not be added (see %s)" % (self.name, where)
        self._share_pip_settings()
        for step in sorted({row["step"] for row in table(self.name) if row.get("step")}):
            if self._script(step, log=log)[0] != 0:
                self._failed_steps.add(step)
        return None

    def _share_pip_settings(self):
        cert = os.environ.get("PIP_CERT")
        if self.root.pip_cert and cert and os.path.isfile(cert):
            inside = self.to_host(self.root.pip_cert)
            inside.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(cert, str(inside))

    def pip_env(self):
        """The host's pip settings that hold in the root too (pip's own environment variables)."""
        env = {name: os.environ[name] for name in ("PIP_INDEX_URL", "PIP_DEFAULT_TIMEOUT") if os.environ.get(name)}
        if self.root.pip_cert and os.environ.get("PIP_CERT") and self.to_host(self.root.pip_cert).is_file():
            env["PIP_CERT"] = self.root.pip_cert
        return env

    def add_packages(self, packages, log):
        return self._script("add", *packages, log=log)[0] == 0

    def candidates(self):
        named = self.options.pythons[self.name]
        if named:
            return list(named)
        pythons = []
        for row in table(self.name):
            if row.get("step") in self._failed_steps:
                print("interpreters: %s: skipping CPython %s: %s failed (see the root's log)"
                      % (self.name, row["line"], row["step"]), file=sys.stderr)
            else:
                pythons.append(row["python"])
        return pythons

    def probe_python(self):
        return "/usr/bin/python3"

    def test_options(self):
        return dict(Place.test_options(self), **self.root.options)

    def root_dir(self):
        if self._path is None:
            self._path = subprocess.run(["bash", str(self.script), "path"], stdout=subprocess.PIPE,
                                        universal_newlines=True).stdout.strip()
        return Path(self._path)

    def command(self, argv, cwd=None, env=None):
        # The script binds the checkout holding the caller's directory, so it is called from the
        # checkout itself; the command changes to its own directory inside.
        env = dict(self.pip_env(), **(env or {}))
        chdir = ["-C", self.to_place(cwd)] if cwd else []
        return (["bash", str(self.script), "run", "env"] + chdir + ["%s=%s" % item for item in sorted(env.items())]
                + argv, ROOT)

    def to_place(self, host_path):
        host_path = Path(host_path)
        try:
            return "/" + str(host_path.relative_to(self.root_dir()))
        except ValueError:
            return str(host_path)

    def to_host(self, place_path):
        place_path = Path(place_path)
        try:
            place_path.relative_to(ROOT)
            return place_path
        except ValueError:
            return self.root_dir() / str(place_path).lstrip("/")
