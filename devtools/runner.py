"""What each command of python3 -m devtools does, in terms of places and builds."""
import json
import os
import sys
import threading

from . import ROOT, ctest, places as places_mod, registry
from .places import Build, PlaceError


def say(line):
    print(line, flush=True)


def selected(names):
    """The places asked for (all by default), in the runner's order."""
    if not names:
        return registry.all_places()
    return [registry.place_named(name) for name in names]


class Preparation:
    """A place made ready in the background (beside the host's build), its log in its build directory."""

    def __init__(self, place):
        self.place = place
        self.reason = place.unavailable()
        self.thread = None
        if self.reason is None:
            log_dir = ROOT / place.build_dir
            log_dir.mkdir(parents=True, exist_ok=True)
            self.log_path = log_dir / ("%s-prepare.log" % place.name)
            self.thread = threading.Thread(target=self._prepare, daemon=True)
            self.thread.start()

    def _prepare(self):
        with open(str(self.log_path), "w") as log:
            self.reason = self.place.prepare(log)

    def wait(self):
        """None when the place is ready, else why not (one line)."""
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        return self.reason


def prepare_all(places):
    return [Preparation(place) for place in places]


def interpreters(args):
    records = []
    for prep in prepare_all(selected(args.place)):
        reason = prep.wait()
        if reason:
            print("%s: skipped: %s" % (prep.place.name, reason), file=sys.stderr)
            continue
        for interp in prep.place.interpreters():
            records.append(interp.to_json())
            if not args.json:
                say("%-6s %-8s %-7s %s%s" % (prep.place.name, interp.tag, interp.abi, interp.describe(),
                                            "" if interp.builds else " (uses the module of its ext suffix)"))
    if args.json:
        say(json.dumps(records, indent=1))
    return 0


def host_build(args, options=None, targets=()):
    """The host's build of every module (make all); the Build, or None after one line saying why."""
    host = places_mod.Host()
    interps = host.interpreters()
    if not interps:
        say("build: no CPython 3.6 or later with its headers on the host: nothing to build for")
        return None
    build = Build(host, ROOT / args.build, interps, dict({"CMAKE_BUILD_TYPE": "Release"}, **(options or {})), args.jobs)
    say("build: %s: %s in %s" % (host.name, " ".join(i.tag for i in interps), build.dir))
    if not host.configure(build) or not host.build(build, targets):
        say("build: the host's build failed (see above)")
        return None
    return build


def build(args):
    return 0 if host_build(args) else 1


def test(args):
    """Every module, every wheel, then ctest in every place; ctest's summary summed over them last."""
    places = selected(args.place)
    preps = prepare_all([p for p in places if p.name != "host"])
    booted = None
    if any(p.name == "host" for p in places):
        from . import booted_root  # the deployment tests' booted hosts: their root, made meanwhile
        booted = booted_root.Preparation(ROOT / args.build)
    results = []  # (place, ctest.Result)
    skipped = []
    if any(p.name == "host" for p in places):
        build = host_build(args, {"VORN_TOOL_PYTHON": sys.executable})
        if build is None:
            return 1
    from . import wheels as wheels_mod
    # The host's wheels while the root is still being made; each other place's once it is ready.
    dist = wheels_mod.Dist(clean=not args.place, jobs=args.jobs)
    if any(p.name == "host" for p in places):
        dist.add(build.place)
    for prep in preps:
        if prep.wait() is None:
            dist.add(prep.place)
    if dist.finish():
        say("test: some wheels could not be built; their installed-package tests fail below")
    if any(p.name == "host" for p in places):
        booted.finish()
        results.append((build.place, build.place.test(build)))
    for prep in preps:
        reason = prep.wait()
        if reason:
            skipped.append("%s: skipped: %s" % (prep.place.title, reason))
            continue
        results.append((prep.place, suite_in(prep.place, args.jobs)))
    say("")
    for line in skipped:
        say(line)
    total = ctest.Result()
    for place, result in results:
        if len(results) > 1:
            say("%s: %s" % (place.title, result.summary()))
        total = total + result
    say(total.summary())
    return 0 if total.ok else 1


def suite_in(place, jobs):
    """Builds every module of a place other than the host and runs its ctest."""
    interps = place.interpreters()
    if not interps:
        return ctest.Result(status=1, missing="%s: no usable interpreter" % place.name)
    build = Build(place, ROOT / place.build_dir, interps,
                  dict({"CMAKE_BUILD_TYPE": "Release"}, **place.test_options()), jobs)
    say("build: %s: %s in %s" % (place.name, " ".join(i.tag for i in interps), build.dir))
    if not place.configure(build):
        return ctest.Result(status=1, missing="%s: CMake failed (see above)" % place.name)
    if not place.build(build, keep_going=True):
        say("%s: some targets failed to build; their tests fail below" % place.name)
    return place.test(build)


def wheels(args):
    from . import wheels as wheels_mod
    ready = []
    for prep in prepare_all(selected(args.place)):
        reason = prep.wait()
        if reason:
            say("wheels: %s: skipped: %s" % (prep.place.title, reason))
        else:
            ready.append(prep.place)
    return 0 if wheels_mod.make_dist(ready, clean=not args.place, jobs=args.jobs) else 1


def serve(args):
    """Builds the module for one interpreter and serves the checkout with uvicorn on loopback,
    from a cached venv holding Django and uvicorn (made beside the build)."""
    import os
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
    os.environ["VORN_PYTHONS"] = python
    host = places_mod.Host()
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
    build = Build(host, ROOT / "build" / ("serve-" + interp.tag), [interp], {"CMAKE_BUILD_TYPE": "Release"}, args.jobs)
    built = host.configure(build) and host.build(build, ["asgi_" + interp.tag])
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
    import os
    from . import sanitize as sanitize_mod
    asked = os.environ.get("VORN_SANITIZE_TAGS", "").split()
    ok = True
    for prep in prepare_all(selected(args.place)):
        place = prep.place
        reason = prep.wait()
        if reason:
            say("sanitize: skipped %s: %s" % (place.title, reason))
            continue
        tags = sanitize_mod.TAGS.get(place.name, [])
        if asked:
            tags = [t for t in asked if t in {i.tag for i in place.interpreters(quiet=True)}]
        if tags:
            ok = sanitize_mod.asan_pass(place, tags, args.jobs) and ok
    if not args.place or "host" in args.place:
        build = host_build(argparse_namespace(build="build", jobs=args.jobs))
        ok = build is not None and sanitize_mod.valgrind_pass(build.place, args.jobs, ROOT / "build-sanitize") and ok
    say("sanitize: %s" % ("every pass clean" if ok else "FAILED"))
    return 0 if ok else 1


def argparse_namespace(**values):
    import argparse
    return argparse.Namespace(**values)


def bench(args):
    """The benchmarks' one table: the root's CPython 3.14 rows measured there, the rest on the host."""
    import subprocess
    rows = ROOT / "build-sid-bench" / "rows.json"
    if rows.exists():
        rows.unlink()
    for prep in prepare_all([p for p in selected(args.place) if hasattr(p, "add_packages")]):
        place = prep.place
        reason = prep.wait()
        if reason:
            say("bench: skipped CPython 3.14: %s" % reason)
            continue
        with open(str(ROOT / place.build_dir / "bench-packages.log"), "w") as log:
            # Instruction counts and the operations program need these, only here.
            if not place.add_packages(["valgrind", "libbenchmark-dev"], log):
                say("bench: valgrind or Google Benchmark could not be installed in the root: rows left out")
        interps = [i for i in place.interpreters() if i.tag == "py314"]
        build = Build(place, ROOT / "build-sid-bench", interps, {"CMAKE_BUILD_TYPE": "Release", "VORN_BENCH": "ON"},
                      args.jobs)
        if not interps or not place.configure(build) or not place.build(build, ["vorn_bench"]):
            say("bench: the CPython 3.14 bench could not be built in the root")
            continue
        if place.run([interps[0].python, "bench/run_bench.py", "--build", place.to_place(build.dir),
                      "--rows-out", place.to_place(rows), "--report-only"], cwd=ROOT).returncode != 0:
            say("bench: the CPython 3.14 bench failed in the root")
    # A place measured from the host (Windows under Wine) writes its rows the same way.
    more_rows = []
    for prep in prepare_all([p for p in selected(args.place) if hasattr(p, "bench_rows")]):
        place_rows = ROOT / prep.place.build_dir / "bench-rows.json"
        if place_rows.exists():
            place_rows.unlink()
        reason = prep.wait() or prep.place.bench_rows(place_rows, args.jobs)
        if reason:
            say("bench: %s: skipped: %s" % (prep.place.title, reason))
        more_rows.append(place_rows)
    if args.place and "host" not in args.place:
        return 0
    build = host_build(args, {"VORN_BENCH": "ON"}, ["vorn_bench"])
    if build is None:
        return 1
    return subprocess.run([sys.executable, str(ROOT / "bench" / "run_bench.py"), "--build", str(build.dir),
                           "--rows-in", str(rows)] + ["--rows-in=%s" % r for r in more_rows]
                          + (["--rst", os.path.abspath(args.rst)] if args.rst else [])).returncode


def docs(args):
    from . import docs as docs_mod  # Sphinx's own check of the interpreter happens there
    return docs_mod.build(args.out, args.builder)
