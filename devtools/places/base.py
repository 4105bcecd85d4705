"""The Place interface: what the runner and the tools ask of a place, with defaults.

What places differ in, each overridden by some place: whether it can be had here
(requirement), getting ready (prepare, prepare_tests, finish), what it is made of (describe),
its interpreters (candidates, probe_python, tag_of, interpreters: probed once, with
devtools/probe.py run there), how a command runs there and how paths map (command, to_place,
to_host), its CMake options and configuration (test_options, configure), its test run (test),
its wheels (wheel_tasks) and its part of make bench (add_packages, assembles_bench, bench_rows).
The rest is the same for every place and built on those: where it builds
(work_dir, build_dir: build/<place>/<purpose>), unavailable (the options or requirement), run,
compile. The defaults suit a place whose commands see the checkout at its own path and have
cmake and ctest (the host, a chroot); no caller asks which place it has. make sanitize's passes
are planned from the interpreter table (devtools/sanitize.py), not asked of the place.
"""
import subprocess
import sys
from pathlib import Path

from .. import ROOT, ctest
from ..interpreters import from_probe, table, tags_with, write_cmake_file


class BuildTree:
    """One CMake build directory of one place: what the runner asks a place to configure, build
    and test. dir is the host's path; cmake_options are CMake cache entries (-D); its parallel
    jobs are the options' (-j)."""

    def __init__(self, place, dir, interpreters, cmake_options=None):
        self.place = place
        self.dir = Path(dir).resolve() if not Path(dir).is_absolute() else Path(dir)
        self.interpreters = list(interpreters)
        self.cmake_options = dict(cmake_options or {})
        self.jobs = place.options.jobs

    @property
    def interpreters_file(self):
        return self.dir / "interpreters.json"

    @property
    def junit(self):
        return self.dir / "ctest-junit.xml"


class Place:
    """The interface every place implements, with its defaults."""

    name = "?"          # short, for command lines, log lines and its build directories
    title = "?"         # what the summary line calls it
    # The test suites its ctest runs (tests/CMakeLists.txt registers a suite only when named):
    #   unit, scenarios      the module's own, on every interpreter built for
    #   servers              Django through the ASGI servers, on the server interpreters
    #   installed            the wheel from dist/ in a fresh venv of each interpreter
    #   site, deploy, nginx  the site and the deploy kit, on the first server interpreter
    #   docs, build-errors, devtools   once, on the machine's own Python
    suites = ("unit", "scenarios")

    def __init__(self, options):
        # The checked development options (devtools/options.py, which reads this package's
        # registry for the place names it accepts: handed in, never read here).
        self.options = options
        self._interpreters = None
        self._skipped = []

    def work_dir(self):
        """Everything this place builds in the checkout: build/<place>."""
        return ROOT / "build" / self.name

    def build_dir(self, purpose="main"):
        """The build directory of one purpose: main (make all, make test), sanitize, bench, wheels, ..."""
        return self.work_dir() / purpose

    def describe(self):
        """What the place is made of, as data: {"prepares": what preparing it makes, "pythons": the
        table's interpreters it offers (tags), "suites": the test suites it runs}. For the listing
        and the tests."""
        return {"prepares": [], "pythons": [row["tag"] for row in table(self.name)],
                "suites": list(self.suites)}

    # -- availability -------------------------------------------------------------------
    def unavailable(self):
        """None when this place can be used here, else one line saying why not."""
        left_out = self.options.left_out.get(self.name)
        return left_out or self.requirement()

    def requirement(self):
        """What this machine lacks for the place (one line), or None."""
        return None

    def prepare(self, log):
        """Makes the place ready (may take minutes the first time; idempotent). `log` is an open
        file for its output. Returns None, or one line saying why it could not be made."""
        return None

    def prepare_tests(self):
        """Starts, in the background, what only this place's tests need (called when a test run
        begins, before any build); test() waits for it."""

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
        if self._interpreters is None:
            candidates = self.candidates()
            if not candidates:
                self._interpreters, skipped = [], []
            else:
                proc = self.run([self.probe_python(), self.to_place(ROOT / "devtools" / "probe.py")] + candidates,
                                stdout=subprocess.PIPE)
                if proc.returncode != 0:
                    raise PlaceError("%s: could not probe its interpreters (exit status %d)" % (self.name, proc.returncode))
                self._interpreters, skipped = from_probe(self, proc.stdout, self.tag_of)
            self._skipped = skipped
            if not quiet:
                for line in skipped:
                    print("interpreters: " + line, file=sys.stderr)
        return self._interpreters

    # -- commands and paths -------------------------------------------------------------
    def command(self, argv, cwd=None, env=None):
        """(host argv, host cwd) that run argv in this place: by default the host's own, env
        added through env(1)."""
        if env:
            argv = ["env"] + ["%s=%s" % item for item in sorted(env.items())] + argv
        return argv, cwd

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

    # -- builds and test runs -----------------------------------------------------------
    def test_options(self):
        """CMake cache entries this place's test build needs beyond the interpreters: its suites,
        and the interpreters that run the server tests (the table's server role)."""
        servers = [i.tag for i in self.interpreters(quiet=True) if "server" in i.roles]
        return {"VORN_SUITES": ";".join(self.suites), "VORN_SERVER_INTERPRETERS": ";".join(servers)}

    # -- make bench -----------------------------------------------------------------------
    def add_packages(self, packages, log):
        """Installs packages only some targets need (make bench's valgrind); True on success.
        The host's come from scripts/setup.sh, which the Makefile runs first."""
        return True

    def assembles_bench(self):
        """Whether make bench's table is printed here, with the other places' rows added."""
        return False

    def bench_rows(self, rows):
        """Measures this place's bench interpreters (the table's bench role) into the JSON file
        rows, as bench/run_bench.py --rows-out writes them; None, or one line saying why not."""
        interps = [i for i in self.interpreters(quiet=True) if i.tag in tags_with("bench", self.name)]
        if not interps:
            return "no interpreter to measure"
        with open(str(self.work_dir() / "bench-packages.log"), "w") as log:
            # Instruction counts and the operations program need these, only here.
            if not self.add_packages(["valgrind", "libbenchmark-dev"], log):
                print("bench: %s: valgrind or Google Benchmark could not be installed: rows left out" % self.name)
        tree = BuildTree(self, self.build_dir("bench"), interps, {"CMAKE_BUILD_TYPE": "Release", "VORN_BENCH": "ON"})
        if not self.configure(tree) or not self.compile(tree, ["vorn_bench"]):
            return "the bench could not be built"
        if self.run([interps[0].python, "bench/run_bench.py", "--build", self.to_place(tree.dir),
                     "--rows-out", self.to_place(rows), "--report-only"], cwd=ROOT).returncode != 0:
            return "the bench failed"
        return None

    # -- wheels -------------------------------------------------------------------------
    def wheel_tasks(self, dist):
        """What makes this place's wheels in dist (devtools/wheels.py's Dist): callables, each
        returning the interpreters that got none. By default a wheel per interpreter, built in
        the place by pip from the sdist."""
        return [dist.interpreter_wheel(interp) for interp in self.interpreters(quiet=True)]

    def configure(self, tree):
        """Writes the interpreters file and runs CMake in tree.dir; True on success."""
        write_cmake_file(tree.interpreters_file, tree.interpreters)
        args = ["cmake", "-S", self.to_place(ROOT), "-B", self.to_place(tree.dir),
                "-DVORN_INTERPRETERS_FILE=" + self.to_place(tree.interpreters_file)]
        args += ["-D%s=%s" % item for item in sorted(tree.cmake_options.items())]
        return self.run(args, stdout=subprocess.DEVNULL).returncode == 0

    def compile(self, tree, targets=(), keep_going=False):
        """Builds targets (all by default); True on success. keep_going builds past a failed
        target, so one interpreter's failure still leaves the others built."""
        args = ["cmake", "--build", self.to_place(tree.dir), "-j%d" % tree.jobs]
        if targets:
            args += ["--target"] + list(targets)
        if keep_going:
            args += ["--", "-k"]
        return self.run(args, stdout=subprocess.DEVNULL if not keep_going else None).returncode == 0

    def test(self, tree, extra=(), env=None, out=None):
        """Runs ctest in tree.dir (env adds to its environment), each line of its output handed
        to out (printed by default); returns ctest.Result from its JUnit file."""
        if tree.junit.exists():
            tree.junit.unlink()  # a stale file must never stand in for this run
        host_argv, host_cwd = self.command(["ctest", "--test-dir", self.to_place(tree.dir), "-j%d" % tree.jobs,
                                            "--output-on-failure", "--output-junit", self.to_place(tree.junit)]
                                           + list(extra), env=env)
        with subprocess.Popen(host_argv, cwd=str(host_cwd) if host_cwd else None, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                              errors="replace") as proc:
            for line in proc.stdout:
                (out or print)(line.rstrip("\n"))
        return ctest.Result.from_junit(tree.junit, proc.returncode)


class PlaceError(Exception):
    """A place that cannot do what was asked; str() is the one line to show."""
