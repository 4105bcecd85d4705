#!/usr/bin/env python3
# Builds dist/: the sdist, then from it one manylinux wheel per interpreter present (`make wheels`).
#
# Each wheel is built by pip in a venv of its interpreter from the sdist, exactly as a user's
# `pip install vorn-*.tar.gz` would build it, then given the manylinux platform tag that
# auditwheel finds the library consistent with (its only needed library is libc, so the binary
# is left as it is). Downloads happen once per machine: see tests/support/venvs.py.
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from tests.support import venvs  # noqa: E402

# Older pips know the manylinux tags by these names only.
LEGACY_ALIASES = {"manylinux_2_5": "manylinux1", "manylinux_2_12": "manylinux2010", "manylinux_2_17": "manylinux2014"}


def interpreters():
    """(path, whether its wheel is built) of every interpreter present: one wheel per ABI, so
    Debian's 3.11 uses pyenv's, but each gets its wheelhouse for the installed-package tests."""
    out = subprocess.run([str(ROOT / "tools" / "interpreters.sh")], stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    return [(fields[1], fields[5] == "1") for fields in (line.split("|") for line in out.splitlines() if line)]


def platform_tag(tool, wheel):
    """The manylinux tag auditwheel finds `wheel` consistent with, with its legacy alias."""
    shown = venvs.run([tool.parent / "auditwheel", "show", wheel])
    match = re.search(r'"(manylinux_\d+_\d+)_x86_64"', shown)
    if not match:
        raise RuntimeError("auditwheel found no manylinux tag for %s:\n%s" % (wheel.name, shown))
    policy = match.group(1)
    tags = [policy + "_x86_64"]
    if policy in LEGACY_ALIASES:
        tags.append(LEGACY_ALIASES[policy] + "_x86_64")
    return ".".join(sorted(tags))


def build_wheel(python, sdist, tool, scratch):
    facts = venvs.interpreter(python)
    house = venvs.ensure_wheelhouse(python)
    py = venvs.build_venv(python, house)
    out = scratch / facts["abi"]
    venvs.run([py, "-m", "pip", "wheel", "--no-deps", "-w", out] + venvs.offline(house) + [sdist])
    (raw,) = out.glob("vorn-*.whl")
    tag = platform_tag(tool, raw)
    venvs.run([tool, "-m", "wheel", "tags", "--remove", "--platform-tag", tag, raw])
    (tagged,) = out.glob("vorn-*manylinux*.whl")
    if platform_tag(tool, tagged) != tag or not tagged.name.endswith(tag + ".whl"):
        raise RuntimeError("auditwheel does not agree with the tag of %s" % tagged.name)
    shutil.move(str(tagged), str(venvs.DIST / tagged.name))
    return tagged.name


def main():
    tool = venvs.tool_venv()
    venvs.DIST.mkdir(exist_ok=True)
    for old in venvs.DIST.glob("vorn-*"):
        old.unlink()
    venvs.run([tool, "-m", "build", "--sdist", "--no-isolation", "--outdir", venvs.DIST, ROOT])
    (sdist,) = venvs.DIST.glob("vorn-*.tar.gz")
    print("wheels: %s" % sdist.name, flush=True)
    failed = []
    with tempfile.TemporaryDirectory(prefix="vorn-wheels-") as scratch:
        for python, builds in interpreters():
            try:
                if builds:
                    print("wheels: %s -> %s" % (python, build_wheel(python, sdist, tool, Path(scratch))), flush=True)
                else:
                    venvs.ensure_wheelhouse(python)
                    print("wheels: %s: shares the wheel of its ABI; wheelhouse ready" % python, flush=True)
            except (RuntimeError, OSError, ValueError) as err:
                print("wheels: %s FAILED: %s" % (python, err), flush=True)
                failed.append(python)
    if failed:
        sys.exit("wheels: no wheel for %s" % ", ".join(failed))


if __name__ == "__main__":
    main()
