"""dist/: the sdist, then from it one manylinux wheel per interpreter of every place (make wheels).

Each raw wheel is built in its interpreter's own place by pip, in a venv of that interpreter, from
the sdist, exactly as a user's `pip install vorn-*.tar.gz` would build it (devtools.packaging
wheel); the host then gives it the manylinux platform tag that auditwheel finds the library
consistent with (its only needed library is libc, so the binary is left as it is). Downloads
happen once per place: see devtools/packaging.py.
"""
import concurrent.futures
import json
import re
import shutil
import subprocess

from . import DIST, ROOT, cache, packaging

# Older pips know the manylinux tags by these names only.
LEGACY_ALIASES = {"manylinux_2_5": "manylinux1", "manylinux_2_12": "manylinux2010", "manylinux_2_17": "manylinux2014"}


def say(line):
    print("wheels: " + line, flush=True)


def platform_tag(tool, wheel):
    """The manylinux tag auditwheel finds `wheel` consistent with, with its legacy alias."""
    shown = packaging.run([tool.parent / "auditwheel", "show", wheel])
    match = re.search(r'"(manylinux_\d+_\d+)_(x86_64|aarch64|i686)"', shown)
    if not match:
        raise RuntimeError("auditwheel found no manylinux tag for %s:\n%s" % (wheel.name, shown))
    policy, arch = match.groups()
    tags = [policy + "_" + arch]
    if policy in LEGACY_ALIASES:
        tags.append(LEGACY_ALIASES[policy] + "_" + arch)
    return ".".join(sorted(tags))


def spec_file(place):
    return place.build_dir("wheels") / "project.json"


def write_spec(place):
    """vorn's requirements for the place's interpreters, in a file they read."""
    spec = spec_file(place)
    spec.parent.mkdir(parents=True, exist_ok=True)
    cache.write_text(spec, json.dumps(packaging.project_spec(), indent=1) + "\n")


def in_place(interp, command, *args):
    """Runs devtools.packaging's command with the interpreter in its place, handing it vorn's
    requirements (write_spec); its last line of output."""
    place = interp.place
    spec = spec_file(place)
    proc = place.run([interp.python, "-m", "devtools.packaging", command, place.to_place(spec)] + list(args), cwd=ROOT,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = proc.stdout.strip().splitlines() or [""]
    if proc.returncode != 0:
        raise RuntimeError("\n".join(lines[-30:]))
    return lines[-1]


def earlier_wheels(dist, name):
    """The wheels in dist that a new manylinux wheel `name` replaces: its ABI's, for its machine
    only (CPython 3.11 has an x86_64 and an aarch64 wheel side by side)."""
    def abi_and_machine(wheel):
        fields = wheel[:-len(".whl")].split("-")
        return fields[3], fields[4].split(".")[-1].split("_", 3)[-1]
    # Compared field by field: a pattern for cp313 would match cp313t's wheel too.
    return sorted(p for p in dist.glob("vorn-*-manylinux*.whl") if abi_and_machine(p.name) == abi_and_machine(name))


def tag_wheel(tool, raw):
    tag = platform_tag(tool, raw)
    packaging.run([tool, "-m", "wheel", "tags", "--remove", "--platform-tag", tag, raw])
    (tagged,) = raw.parent.glob("vorn-*manylinux*.whl")
    if platform_tag(tool, tagged) != tag or not tagged.name.endswith(tag + ".whl"):
        raise RuntimeError("auditwheel does not agree with the tag of %s" % tagged.name)
    for old in earlier_wheels(DIST, tagged.name):
        old.unlink()
    shutil.move(str(tagged), str(DIST / tagged.name))
    return tagged.name


def build_sdist(tool, clean):
    """The sdist, after clearing dist/ of every earlier wheel (clean) or of the sdist only."""
    DIST.mkdir(exist_ok=True)
    for old in DIST.glob("vorn-*" if clean else "vorn-*.tar.gz"):
        old.unlink()
    packaging.run([tool, "-m", "build", "--sdist", "--no-isolation", "--outdir", DIST, ROOT])
    (sdist,) = DIST.glob("vorn-*.tar.gz")
    say(sdist.name)
    return sdist


class Dist:
    """dist/ being made: the sdist first, then the wheels of each place as it becomes ready,
    `jobs` at a time (each compile is one process: two wheels at once keep two cores busy)."""

    def __init__(self, clean=True, jobs=2):
        self.tool = packaging.tool_venv()
        self.sdist = build_sdist(self.tool, clean)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))
        self.pending = []

    def add(self, place):
        """Starts every wheel of a ready place (Place.wheel_tasks), after those already started;
        their futures, each giving the interpreters that got no wheel."""
        write_spec(place)
        futures = [self.pool.submit(self._guarded, place, task) for task in place.wheel_tasks(self)]
        self.pending.extend(futures)
        return futures

    @staticmethod
    def _guarded(place, task):
        try:
            return task()
        except Exception as err:  # one line for the place; the other places' wheels go on
            say("%s FAILED: %s: %s" % (place.name, type(err).__name__, err))
            return list(place.interpreters(quiet=True))

    def interpreter_wheel(self, interp):
        """The task of one interpreter's wheel, built in its place: the interpreters that got none."""
        def task():
            failed = one_wheel(self.tool, self.sdist, interp)
            return [failed] if failed else []
        return task

    def finish(self):
        """Waits for every wheel; the interpreters that got none."""
        failed = [i for f in self.pending for i in f.result()]
        self.pool.shutdown()
        if failed:
            say("no wheel for %s" % ", ".join("%s (%s)" % (i.tag, i.place.name) for i in failed))
        return failed


def one_wheel(tool, sdist, interp):
    """The wheel of one interpreter (or its wheelhouse only, when it shares another's wheel);
    None, or the interpreter when it failed."""
    place = interp.place
    try:
        if interp.builds:
            scratch = place.build_dir("wheels") / interp.abi
            raw = place.to_host(in_place(interp, "wheel", place.to_place(sdist), place.to_place(scratch)))
            say("%s %s -> %s" % (place.name, interp.python, tag_wheel(tool, raw)))
        else:
            in_place(interp, "wheelhouse")
            say("%s %s: shares the wheel of its ABI; wheelhouse ready" % (place.name, interp.python))
    except (RuntimeError, OSError, ValueError) as err:
        say("%s %s FAILED: %s" % (place.name, interp.python, err))
        return interp
    return None
