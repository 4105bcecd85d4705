"""Places where interpreters live, and how the runner works with each.

A Place answers whether it can be used here (one line when not), gets itself ready, lists its
interpreters (probed once, with devtools/probe.py run there), runs a command there with a working
directory and environment, maps paths between the host and itself, and configures, builds and
runs ctest in a build directory of its own. The runner and every tool go through this interface
only. The places themselves are listed in devtools/registry.py, above this module and the
modules of the places kept apart (devtools/windows.py, devtools/place_arm64.py).
"""
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

from . import ROOT, ctest, interpreters as interpreters_mod


class Build:
    """One CMake build directory of one place: what the runner asks a place to configure, build
    and test. dir is the host's path; options are CMake cache entries (-D)."""

    def __init__(self, place, dir, interpreters, options=None, jobs=2):
        self.place = place
        self.dir = Path(dir).resolve() if not Path(dir).is_absolute() else Path(dir)
        self.interpreters = list(interpreters)
        self.options = dict(options or {})
        self.jobs = jobs

    @property
    def interpreters_file(self):
        return self.dir / "interpreters.json"

    @property
    def junit(self):
        return self.dir / "ctest-junit.xml"


class Place:
    """The interface every place implements; the defaults suit any place whose commands see the
    checkout at its own path and have cmake and ctest (the host, a chroot)."""

    name = "?"          # short, for command lines and log lines
    title = "?"         # what the summary line calls it
    build_dir = "build"  # its default build directory under the checkout

    # -- availability -------------------------------------------------------------------
    def unavailable(self):
        """None when this place can be used here, else one line saying why not."""
        return None

    def prepare(self, log):
        """Makes the place ready (may take minutes the first time; idempotent). `log` is an open
        file for its output. Returns None, or one line saying why it could not be made."""
        return None

    def finish(self):
        """Ends whatever the place left running for this run (called once, when the command ends)."""

    # -- interpreters -------------------------------------------------------------------
    def candidates(self):
        """Interpreter paths to probe, as the place sees them (VORN_PYTHONS may narrow them)."""
        raise NotImplementedError

    def probe_python(self):
        """The interpreter that runs devtools/probe.py in this place."""
        raise NotImplementedError

    def tag_of(self, facts):
        return "py%d%d%s" % (facts["version"][0], facts["version"][1], "t" if facts["free_threaded"] else "")

    def interpreters(self, quiet=False):
        """The usable interpreters, probed once per process; skipped ones are said on stderr."""
        if getattr(self, "_interpreters", None) is None:
            candidates = self.candidates()
            if not candidates:
                self._interpreters, skipped = [], []
            else:
                proc = self.run([self.probe_python(), self.to_place(ROOT / "devtools" / "probe.py")] + candidates,
                                stdout=subprocess.PIPE)
                if proc.returncode != 0:
                    raise PlaceError("%s: could not probe its interpreters (exit status %d)" % (self.name, proc.returncode))
                self._interpreters, skipped = interpreters_mod.from_probe(self, proc.stdout, self.tag_of)
            self._skipped = skipped
            if not quiet:
                for line in skipped:
                    print("interpreters: " + line, file=sys.stderr)
        return self._interpreters

    # -- commands and paths -------------------------------------------------------------
    def command(self, argv, cwd=None, env=None):
        """(host argv, host cwd) that run argv in this place."""
        raise NotImplementedError

    def run(self, argv, cwd=None, env=None, stdout=None, stderr=None, timeout=None):
        """Runs argv in this place (cwd and env as the place sees them; env adds to the place's
        own environment). Returns a CompletedProcess with text output where captured."""
        host_argv, host_cwd = self.command([str(a) for a in argv], cwd, env)
        return subprocess.run(host_argv, cwd=str(host_cwd) if host_cwd else None, stdout=stdout, stderr=stderr,
                              stdin=subprocess.DEVNULL, universal_newlines=True, timeout=timeout)

    def to_place(self, host_path):
        """A host path as this place sees it (the checkout keeps its own path everywhere)."""
        return str(host_path)

    def to_host(self, place_path):
        """A path of this place as the host sees it."""
        return Path(place_path)

    # -- wheels -------------------------------------------------------------------------
    def wheel_tasks(self, dist):
        """What makes this place's wheels in dist (devtools/wheels.py's Dist): callables, each
        returning the interpreters that got none. By default a wheel per interpreter, built in
        the place by pip from the sdist."""
        return [dist.interpreter_wheel(interp) for interp in self.interpreters(quiet=True)]

    # -- builds and test runs -----------------------------------------------------------
    def test_options(self):
        """CMake cache entries this place's test build needs beyond the interpreters."""
        return {}

    def configure(self, build):
        """Writes the interpreters file and runs CMake in build.dir; True on success."""
        interpreters_mod.write_cmake_file(build.interpreters_file, build.interpreters)
        args = ["cmake", "-S", self.to_place(ROOT), "-B", self.to_place(build.dir),
                "-DVORN_INTERPRETERS_FILE=" + self.to_place(build.interpreters_file)]
        args += ["-D%s=%s" % item for item in sorted(build.options.items())]
        return self.run(args, stdout=subprocess.DEVNULL).returncode == 0

    def build(self, build, targets=(), keep_going=False):
        """Builds targets (all by default); True on success. keep_going builds past a failed
        target, so one interpreter's failure still leaves the others built."""
        args = ["cmake", "--build", self.to_place(build.dir), "-j%d" % build.jobs]
        if targets:
            args += ["--target"] + list(targets)
        if keep_going:
            args += ["--", "-k"]
        return self.run(args, stdout=subprocess.DEVNULL if not keep_going else None).returncode == 0

    def test(self, build, extra=()):
        """Runs ctest in build.dir (output to the terminal); returns ctest.Result from its JUnit file."""
        if build.junit.exists():
            build.junit.unlink()  # a stale file must never stand in for this run
        proc = self.run(["ctest", "--test-dir", self.to_place(build.dir), "-j%d" % build.jobs, "--output-on-failure",
                         "--output-junit", self.to_place(build.junit)] + list(extra))
        return ctest.Result.from_junit(build.junit, proc.returncode)


class PlaceError(Exception):
    """A place that cannot do what was asked; str() is the one line to show."""


def _pyenv_python(minor):
    """pyenv's newest 3.minor.x, or None (found without the shims: a shim may refuse a version not selected)."""
    root = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv") / "versions"
    best = None
    for entry in root.glob("3.%d.*" % minor) if root.is_dir() else ():
        parts = entry.name.split(".")
        if len(parts) == 3 and parts[2].isdigit() and (entry / "bin" / "python3").exists():
            if best is None or int(parts[2]) > int(best.name.split(".")[2]):
                best = entry
    return str(best / "bin" / "python3") if best else None


class Host(Place):
    """This machine: pyenv's CPython 3.6 to 3.13 and Debian's /usr/bin/python3."""

    name = "host"
    title = "host (pyenv and Debian's python3)"
    build_dir = "build"
    DEBIAN_PYTHON = "/usr/bin/python3"

    def candidates(self):
        named = os.environ.get("VORN_PYTHONS", "").split()
        if named:
            return [shutil.which(p) or p for p in named]
        found = []
        for minor in range(6, 14):
            python = _pyenv_python(minor)
            if python:
                found.append(python)
            else:
                print("interpreters: host: skipping CPython 3.%d: not installed under pyenv" % minor, file=sys.stderr)
        return found + [self.DEBIAN_PYTHON]

    def probe_python(self):
        return sys.executable

    def tag_of(self, facts):
        # Debian's own python3 keeps its historical tag.
        return "debian" if facts["python"] == self.DEBIAN_PYTHON else Place.tag_of(self, facts)

    def command(self, argv, cwd=None, env=None):
        if env:
            argv = ["env"] + ["%s=%s" % item for item in sorted(env.items())] + argv
        return argv, cwd


class SidRoot(Place):
    """A Debian unstable root (tools/sid_root.sh makes and caches it) with Debian's CPython 3.14
    and 3.15 and a free-threaded 3.13 built from source. Entered only through the script's `run`:
    the checkout is bind-mounted at its own path, so build directories hold on both sides."""

    name = "sid"
    title = "Debian unstable root (3.14, 3.15, 3.13t)"
    build_dir = "build-sid"
    SCRIPT = ROOT / "tools" / "sid_root.sh"
    PYTHONS = ["/usr/bin/python3.14", "/usr/bin/python3.15", "/opt/python3.13t/bin/python3.13t"]
    # Debian's venv support for its interpreters (wheels and installed-package tests); 3.13t
    # carries its own. Added once, outside the script's keyed list, which other uses share.
    VENV_PACKAGES = ["python3.14-venv", "python3.15-venv"]
    # pip in the root trusts what the host's pip is configured to trust (PIP_CERT names a CA
    # bundle): the bundle is copied in, as the script copies the host's resolver configuration.
    PIP_CERT = "/usr/local/share/vorn/pip-cert.pem"

    def __init__(self):
        self._prepared = None
        self._lock = threading.Lock()
        self._path = None

    def unavailable(self):
        if os.environ.get("VORN_SID", "1") == "0":
            return "VORN_SID=0"
        if os.geteuid() != 0:
            return "making the Debian unstable root needs root"
        return None

    def _script(self, *args, log=None):
        return subprocess.run(["bash", str(self.SCRIPT)] + list(args), stdin=subprocess.DEVNULL,
                              stdout=log, stderr=subprocess.STDOUT if log else None,
                              universal_newlines=True).returncode == 0

    def prepare(self, log):
        # Several callers may ask at once (the runner prepares it beside the host's build).
        with self._lock:
            if self._prepared is None:
                if not self._script("ensure", log=log) or not self._script("add", *self.VENV_PACKAGES, log=log):
                    self._prepared = "the Debian unstable root could not be made (see %s)" % getattr(log, "name", "its log")
                else:
                    self._prepared = ""
                    self._share_pip_settings()
                    if not self._script("ensure-313t", log=log):
                        self._missing_313t = True
            return self._prepared or None

    def _share_pip_settings(self):
        cert = os.environ.get("PIP_CERT")
        if cert and os.path.isfile(cert):
            inside = self.to_host(self.PIP_CERT)
            inside.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(cert, str(inside))

    def pip_env(self):
        """The host's pip settings that hold in the root too (pip's own environment variables)."""
        env = {name: os.environ[name] for name in ("PIP_INDEX_URL", "PIP_DEFAULT_TIMEOUT") if os.environ.get(name)}
        if os.environ.get("PIP_CERT") and self.to_host(self.PIP_CERT).is_file():
            env["PIP_CERT"] = self.PIP_CERT
        return env

    def add_packages(self, packages, log):
        """Installs packages only some targets need (make bench's valgrind); True on success."""
        return self._script("add", *packages, log=log)

    def candidates(self):
        named = [p for p in os.environ.get("VORN_SID_PYTHONS", "").split()]
        pythons = named or self.PYTHONS
        if getattr(self, "_missing_313t", False) and not named:
            print("interpreters: sid: skipping CPython 3.13t: it could not be built (see the root's log)", file=sys.stderr)
            pythons = [p for p in pythons if "3.13t" not in p]
        return pythons

    def probe_python(self):
        return "/usr/bin/python3"

    def test_options(self):
        # The server tests run on Debian's Django and servers, from the root's dist-packages.
        return {"VORN_SERVER_INTERPRETERS": "py314;py315;py313t",
                "VORN_SERVER_PATH": "/usr/lib/python3/dist-packages"}

    def root_dir(self):
        if self._path is None:
            self._path = subprocess.run(["bash", str(self.SCRIPT), "path"], stdout=subprocess.PIPE,
                                        universal_newlines=True).stdout.strip()
        return Path(self._path)

    def command(self, argv, cwd=None, env=None):
        # The script binds the checkout holding the caller's directory, so it is called from the
        # checkout itself; the command changes to its own directory inside.
        env = dict(self.pip_env(), **(env or {}))
        chdir = ["-C", self.to_place(cwd)] if cwd else []
        return ["bash", str(self.SCRIPT), "run", "env"] + chdir + ["%s=%s" % item for item in sorted(env.items())] + argv, ROOT

    def to_place(self, host_path):
        host_path = Path(host_path)
        root = self.root_dir()
        try:
            return "/" + str(host_path.relative_to(root))
        except ValueError:
            return str(host_path)

    def to_host(self, place_path):
        place_path = Path(place_path)
        try:
            place_path.relative_to(ROOT)
            return place_path
        except ValueError:
            return self.root_dir() / str(place_path).lstrip("/")
