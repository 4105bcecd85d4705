"""What each command of python3 -m devtools does, in terms of places and builds."""
import json
import os
import sys
import threading
import time

from . import ROOT, ctest, options, places
from .interpreters import tags_with
from . import sanitize as sanitizing
from .places import BuildTree


def say(line):
    print(line, flush=True)


_used = []


def selected(args):
    """The places asked for (all by default), in the runner's order; finish() ends what they leave."""
    names = args.options.places
    chosen = places.all_places(args.options) if not names else [places.place_named(n, args.options) for n in names]
    _used.extend(chosen)
    return chosen


def the_host(args):
    host = places.host(args.options)
    _used.append(host)
    return host


def finish():
    """Ends what the places used by this command left running (Wine's server among them)."""
    while _used:
        _used.pop().finish()


class Readiness:
    """A place made ready in the background (beside the host's build), its log in its build directory."""

    def __init__(self, place):
        self.place = place
        self.reason = place.unavailable()
        self.thread = None
        self.started = self.finished = time.monotonic()
        self.done = threading.Event()
        if self.reason is None:
            log_dir = place.work_dir()
            log_dir.mkdir(parents=True, exist_ok=True)
            self.log_path = log_dir / ("%s-prepare.log" % place.name)
            self.thread = threading.Thread(target=self._prepare, daemon=True)
            self.thread.start()
        else:
            self.done.set()

    def _prepare(self):
        try:
            with open(str(self.log_path), "w") as log:
                self.reason = self.place.prepare(log)
        except Exception as err:  # one line, not a thread's traceback, and never a wait forever
            self.reason = "%s: %s" % (type(err).__name__, err)
        finally:
            self.finished = time.monotonic()
            self.done.set()

    def wait(self):
        """None when the place is ready, else why not (one line)."""
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        return self.reason

    def doing(self):
        """What the preparation does now: the last line of its log."""
        try:
            with open(str(self.log_path), "rb") as log:
                log.seek(0, os.SEEK_END)
                log.seek(max(0, log.tell() - 4096))
                lines = [l.strip() for l in log.read().decode("utf-8", "replace").splitlines() if l.strip()]
        except (OSError, AttributeError):
            lines = []
        return (lines[-1][:120] if lines else "nothing in its log yet") + " (log: %s)" % getattr(self, "log_path", "none")


def prepare_all(chosen):
    return [Readiness(place) for place in chosen]


# How often a place still being prepared says what it is doing.
PROGRESS_SECONDS = 60


def in_readiness(preps, label, every=None):
    """Each preparation as it finishes, in the order they finish (a place needing none comes at
    once); meanwhile, once a minute, a line for each still going with what it is doing."""
    every = every or PROGRESS_SECONDS
    pending = list(preps)
    next_report = time.monotonic() + every
    while pending:
        ready = sorted((prep for prep in pending if prep.done.is_set()), key=lambda prep: prep.finished)
        for prep in ready:
            pending.remove(prep)
            yield prep
        if not pending:
            break
        if not ready:
            time.sleep(0.2)
        if time.monotonic() >= next_report:
            for prep in pending:
                say("%s: %s is being prepared (%d min so far): %s" % (
                    label, prep.place.name, (time.monotonic() - prep.started) // 60, prep.doing()))
            next_report = time.monotonic() + every


def interpreters(args):
    records = []
    for prep in prepare_all(selected(args)):
        reason = prep.wait()
        if reason:
            print("%s: skipped: %s" % (prep.place.name, reason), file=sys.stderr)
            continue
        for interp in prep.place.interpreters():
            records.append(interp.to_json())
            if not args.json:
                say("%-7s %-8s %-7s %s%s" % (prep.place.name, interp.tag, interp.abi, interp.describe(),
                                             "" if interp.builds else " (uses the module of its ext suffix)"))
        if not args.json:
            say("%-7s suites: %s" % (prep.place.name, " ".join(prep.place.suites)))
    if args.json:
        say(json.dumps(records, indent=1))
    return 0


def main_build(place, cmake_options=None, targets=(), keep_going=False):
    """The place's main build (build/<place>/main) of every module, or of targets; the BuildTree, or
    None after one line saying why."""
    interps = place.interpreters()
    if not interps:
        say("build: %s: no CPython 3.6 or later with its headers: nothing to build for" % place.name)
        return None
    tree = BuildTree(place, place.build_dir("main"), interps,
                     dict({"CMAKE_BUILD_TYPE": "Release"}, **(cmake_options or {})))
    say("build: %s: %s in %s" % (place.name, " ".join(i.tag for i in interps), tree.dir))
    if not place.configure(tree):
        say("build: %s: CMake failed (see above)" % place.name)
        return None
    if not place.compile(tree, targets, keep_going=keep_going):
        if not keep_going:
            say("build: %s: the build failed (see above)" % place.name)
            return None
        say("build: %s: some targets failed to build; their tests fail below" % place.name)
    return tree


def build(args):
    """make all: every module of the host, in place in vorn/."""
    return 0 if main_build(the_host(args)) else 1


def test(args):
    """Every module and wheel, then ctest in every place; ctest's summary summed over them last.
    Each place is built and its wheels started as soon as it is ready (the host at once), and its
    ctest as soon as its own wheels are made, beside the others' (SideBySide)."""
    from .wheels import Dist
    chosen = selected(args)
    for place in chosen:
        place.prepare_tests()
    preps = prepare_all(chosen)
    dist = None
    runs = SideBySide(many=len(chosen) > 1)
    ran, skipped = [], []
    for prep in in_readiness(preps, "test"):
        reason = prep.wait()
        if reason:
            skipped.append("%s: skipped: %s" % (prep.place.title, reason))
            continue
        place = prep.place
        tree = main_build(place, place.test_options(), keep_going=True)
        if dist is None:
            dist = Dist(clean=not args.options.places, jobs=args.options.jobs)
        runs.start(place, tree, dist.add(place))
        ran.append(place)
    if dist is not None:
        dist.finish()
    results = runs.results(ran)
    say("")
    say("test: %d of %d places asked for ran: %s" % (len(ran), len(chosen), " ".join(p.name for p in ran)))
    for line in skipped:
        say(line)
    total = ctest.Result()
    for place, result in results:
        if len(results) > 1:
            say("%s: %s" % (place.title, result.summary()))
        total = total + result
    say(total.summary())
    return 0 if total.ok else 1


class SideBySide:
    """Each place's ctest started as soon as its build is done and its own wheels are made (its
    installed-package tests need them, no other place's), beside the other places' builds and
    tests: most of a place's test time is waiting (on Wine, on emulation, on booting hosts), and
    one place after another left the cores idle. Each line of output carries its place's name."""

    def __init__(self, many=True):
        self.many = many
        self.lock = threading.Lock()
        self.done = {}
        self.threads = []

    def say(self, place, line):
        with self.lock:
            say("[%s] %s" % (place.name, line) if self.many else line)

    def start(self, place, tree, wheels=()):
        """Runs the place's ctest in tree (None: it could not be built) once the futures of its
        wheels (devtools/wheels.py's Dist.add) are done."""
        thread = threading.Thread(target=self._run, args=(place, tree, list(wheels)), daemon=True)
        thread.start()
        self.threads.append(thread)

    def _run(self, place, tree, wheels):
        try:
            missing = [interp.tag for future in wheels for interp in future.result()]
            if missing:
                self.say(place, "test: no wheel for %s: their installed-package tests fail below" % " ".join(missing))
            if tree is None:
                self.done[place] = ctest.Result(status=1, missing="%s: could not be built (see above)" % place.name)
                return
            self.done[place] = place.test(tree, out=lambda line: self.say(place, line))
        except Exception as err:  # one line, never a thread's traceback and a run reported short
            self.done[place] = ctest.Result(status=1, missing="%s: ctest did not run: %s: %s" % (
                place.name, type(err).__name__, err))

    def results(self, ran):
        """[(place, ctest.Result)] in the order given, once every run has ended."""
        for thread in self.threads:
            thread.join()
        return [(place, self.done[place]) for place in ran]


def wheels(args):
    """Each place's wheels as soon as it is ready (the host's at once), the others meanwhile prepared."""
    from .wheels import Dist
    preps = prepare_all(selected(args))
    dist = Dist(clean=not args.options.places, jobs=args.options.jobs)
    for prep in in_readiness(preps, "wheels"):
        reason = prep.wait()
        if reason:
            say("wheels: %s: skipped: %s" % (prep.place.title, reason))
        else:
            dist.add(prep.place)
    return 0 if not dist.finish() else 1


def serve(args):
    """Builds the module for one interpreter and serves the checkout with uvicorn on loopback,
    from a cached venv holding Django and uvicorn (made beside the build)."""
    from . import packaging
    import subprocess
    try:  # the interpreter itself, not a launcher in front of it (a pyenv shim)
        python = subprocess.run([args.python, "-c", "import sys; print(sys.executable)"], stdout=subprocess.PIPE,
                                universal_newlines=True, timeout=60).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        python = ""
    if not python:
        say("serve: %s does not run; set PYTHON to a CPython 3.6 or later" % args.python)
        return 1
    if (ROOT / "vorn" / "asgi.py").exists():
        say("serve: vorn/asgi.py must not exist; vorn.asgi is the native module")
        return 1
    host = places.host(options.with_pythons(args.options, "host", [python]))
    interps = host.interpreters()
    if not interps:
        say("serve: %s is not a usable CPython 3.6 or later with its headers; set PYTHON to one" % args.python)
        return 1
    interp = interps[0]
    made = {}

    def make_venv():
        try:
            made["python"] = packaging.serving_venv(interp.python)
        except (RuntimeError, OSError, ValueError) as err:
            made["error"] = str(err)

    venv_thread = threading.Thread(target=make_venv)
    venv_thread.start()
    tree = BuildTree(host, host.build_dir("serve-" + interp.tag), [interp], {"CMAKE_BUILD_TYPE": "Release"})
    built = host.configure(tree) and host.compile(tree, ["asgi_" + interp.tag])
    venv_thread.join()
    if not built:
        say("serve: the module did not build for %s (see above)" % interp.python)
        return 1
    if "error" in made:
        say("serve: could not make the serving venv: %s" % made["error"])
        return 1
    venv_python = str(made["python"])
    say("vorn: serving %s with %s; point a browser at http://127.0.0.1:%d/ (Ctrl-C stops it)"
        % (ROOT / "vorn", interp.describe().split(" (")[0], args.port))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VORN_PYTHONS")}
    os.chdir(str(ROOT))
    # Django answers no ASGI lifespan events: off, rather than uvicorn saying so on every start.
    os.execve(venv_python, [venv_python, "-m", "uvicorn", "vorn.asgi:application", "--host", "127.0.0.1",
                            "--port", str(args.port), "--lifespan", "off"], env)


def sanitize(args):
    """The ASan/UBSan pass in every place with interpreters for it, then the valgrind pass where
    the table (or VALGRIND_TAG) puts it. The passes are planned before any place is prepared,
    listed, and each planned pass is reported with its result: the run is clean only when every
    planned pass ran and found nothing."""
    plan = [job for place in selected(args) for job in sanitizing.plan(place)]
    if not plan:
        say("sanitize: no pass planned: no interpreter of the places asked for has a sanitize or valgrind role")
        return 1
    for job in plan:
        say("sanitize: planned: %s" % job.label())
    results = {}
    for prep in in_readiness(prepare_all(list(dict.fromkeys(job.place for job in plan))), "sanitize"):
        reason = prep.wait()
        for job in (job for job in plan if job.place is prep.place):
            if reason:
                results[job] = ("not run", "%s: %s" % (prep.place.title, reason))
            elif job.kind == "asan":
                results[job] = sanitizing.asan_pass(job.place, job.tags)
            else:
                tree = main_build(job.place)
                results[job] = (sanitizing.valgrind_pass(job.place, tree, job.tags, args.options.valgrind_scenarios)
                                if build is not None else ("not run", "the build failed (see above)"))
    return 0 if sanitizing.report(plan, results, say) else 1


def bench(args):
    """The benchmarks' one table: each place's rows measured there (the root's CPython 3.14, the
    newest Windows CPython), printed with the host's own by the place that assembles it."""
    import subprocess
    rows_in, assembler = [], None
    measured = [place for place in selected(args) if place.assembles_bench() or tags_with("bench", place.name)]
    for prep in in_readiness(prepare_all(measured), "bench"):
        place = prep.place
        if place.assembles_bench():
            assembler = place
            continue
        rows = place.work_dir() / "bench-rows.json"
        if rows.exists():
            rows.unlink()
        place.work_dir().mkdir(parents=True, exist_ok=True)
        reason = prep.wait() or place.bench_rows(rows)
        if reason:
            say("bench: %s: skipped: %s" % (place.title, reason))
        rows_in.append(rows)
    if assembler is None:
        return 0
    tree = main_build(assembler, {"VORN_BENCH": "ON"}, ["vorn_bench"])
    if tree is None:
        return 1
    return subprocess.run([sys.executable, str(ROOT / "bench" / "run_bench.py"), "--build", str(tree.dir)]
                          + ["--rows-in=%s" % r for r in rows_in]
                          + (["--rst", os.path.abspath(args.rst)] if args.rst else [])).returncode


def docs(args):
    from .docs import build_docs  # Sphinx's own check of the interpreter happens there
    return build_docs(args.out, args.builder)


def lint(args):
    from .lint import main as run_linters
    return run_linters(args.linters)
