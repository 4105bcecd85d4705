"""What each command of python3 -m devtools does, in terms of places and builds."""
import json
import sys
import threading

from . import ROOT, ctest, places as places_mod
from .places import Build, PlaceError


def say(line):
    print(line, flush=True)


def selected(names):
    """The places asked for (all by default), in the runner's order."""
    if not names:
        return places_mod.all_places()
    return [places_mod.place_named(name) for name in names]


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


def host_build(args, options=None):
    """The host's build of every module (make all); the Build, or None after one line saying why."""
    host = places_mod.Host()
    interps = host.interpreters()
    if not interps:
        say("build: no CPython 3.6 or later with its headers on the host: nothing to build for")
        return None
    build = Build(host, ROOT / args.build, interps, dict({"CMAKE_BUILD_TYPE": "Release"}, **(options or {})), args.jobs)
    if not host.configure(build) or not host.build(build):
        say("build: the host's build failed (see above)")
        return None
    return build


def build(args):
    return 0 if host_build(args) else 1


def test(args):
    """Every module, every wheel, then ctest in every place; ctest's summary summed over them last."""
    places = selected(args.place)
    preps = prepare_all([p for p in places if p.name != "host"])
    results = []  # (place, ctest.Result)
    skipped = []
    if any(p.name == "host" for p in places):
        build = host_build(args, {"VORN_TOOL_PYTHON": sys.executable})
        if build is None:
            return 1
    from . import wheels as wheels_mod
    ready = [prep.place for prep in preps if prep.wait() is None]
    if not wheels_mod.make_dist([p for p in places if p.name == "host" or p in ready], args.jobs):
        say("test: some wheels could not be built; their installed-package tests fail below")
    if any(p.name == "host" for p in places):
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
    if not place.configure(build):
        return ctest.Result(status=1, missing="%s: CMake failed (see above)" % place.name)
    if not place.build(build, keep_going=True):
        say("%s: some targets failed to build; their tests fail below" % place.name)
    return place.test(build)
