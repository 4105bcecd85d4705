"""dist/: the sdist, then from it one manylinux wheel per interpreter of every place (make wheels).

Each raw wheel is built in its interpreter's own place by pip, in a venv of that interpreter, from
the sdist, exactly as a user's `pip install vorn-*.tar.gz` would build it (devtools.packaging
wheel); the host then gives it the manylinux platform tag that auditwheel finds the library
consistent with (its only needed library is libc, so the binary is left as it is). Downloads
happen once per place: see devtools/packaging.py.
"""
import re
import shutil
import subprocess

from . import DIST, ROOT, packaging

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


def in_place(interp, *args):
    """Runs devtools.packaging with the interpreter in its place; its last line of output."""
    place = interp.place
    proc = place.run([interp.python, "-m", "devtools.packaging"] + list(args), cwd=ROOT,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = proc.stdout.strip().splitlines() or [""]
    if proc.returncode != 0:
        raise RuntimeError("\n".join(lines[-30:]))
    return lines[-1]


def tag_wheel(tool, raw):
    tag = platform_tag(tool, raw)
    packaging.run([tool, "-m", "wheel", "tags", "--remove", "--platform-tag", tag, raw])
    (tagged,) = raw.parent.glob("vorn-*manylinux*.whl")
    if platform_tag(tool, tagged) != tag or not tagged.name.endswith(tag + ".whl"):
        raise RuntimeError("auditwheel does not agree with the tag of %s" % tagged.name)
    shutil.move(str(tagged), str(DIST / tagged.name))
    return tagged.name


def build_sdist(tool):
    DIST.mkdir(exist_ok=True)
    for old in DIST.glob("vorn-*"):
        old.unlink()
    packaging.run([tool, "-m", "build", "--sdist", "--no-isolation", "--outdir", DIST, ROOT])
    (sdist,) = DIST.glob("vorn-*.tar.gz")
    say(sdist.name)
    return sdist


def make_dist(places, jobs=2):
    """The sdist and every interpreter's wheel of the given (ready) places; False if any failed."""
    tool = packaging.tool_venv()
    sdist = build_sdist(tool)
    failed = []
    for place in places:
        for interp in place.interpreters(quiet=True):
            try:
                if interp.builds:
                    scratch = ROOT / place.build_dir / "wheels" / interp.abi
                    raw = place.to_host(in_place(interp, "wheel", place.to_place(sdist), place.to_place(scratch)))
                    say("%s %s -> %s" % (place.name, interp.python, tag_wheel(tool, raw)))
                else:
                    in_place(interp, "wheelhouse")
                    say("%s %s: shares the wheel of its ABI; wheelhouse ready" % (place.name, interp.python))
            except (RuntimeError, OSError, ValueError) as err:
                say("%s %s FAILED: %s" % (place.name, interp.python, err))
                failed.append(interp)
    if failed:
        say("no wheel for %s" % ", ".join("%s (%s)" % (i.tag, i.place.name) for i in failed))
    return not failed
