"""Builds vorn's documentation with Sphinx, warnings as errors.

    python3 docs/build.py [--out DIR] [--builder NAME]

Sphinx comes from docs/requirements.txt, installed once into a venv cached outside the
checkout (under VORN_CACHE, default ~/.cache/vorn), keyed by the requirements and the
interpreter; later builds need no network. The output goes to build/docs/<builder> unless
--out says otherwise. Exit status: Sphinx's; 2 with one line when Sphinx cannot be had.
"""
import argparse
import fcntl
import hashlib
import os
import subprocess
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
REQUIREMENTS = DOCS / "requirements.txt"
# Sphinx 8.1, the pinned line, runs on 3.10 and later.
LOWEST_PYTHON = (3, 10)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(os.environ.get("VORN_CACHE") or Path(base) / "vorn")


def pip_env():
    # The index pip is configured with by default and nothing else: a machine's own pip
    # configuration must not decide what the documentation is built with.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") or k in ("PIP_CERT", "PIP_DEFAULT_TIMEOUT", "PIP_INDEX_URL")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"):
        env.pop(name, None)
    return env


def sphinx_python():
    """The cached venv's interpreter, made on first use; one process makes it at a time."""
    key = hashlib.sha256(REQUIREMENTS.read_bytes() + sys.executable.encode()
                         + sys.version.encode()).hexdigest()[:16]
    venvs = cache_dir() / "venvs"
    venvs.mkdir(parents=True, exist_ok=True)
    venv = venvs / ("docs-" + key)
    python = venv / "bin" / "python"
    with open(str(venvs / ("docs-" + key + ".lock")), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (venv / ".complete").exists():
            for step in ([sys.executable, "-m", "venv", "--clear", str(venv)],
                         [str(python), "-m", "pip", "install", "-q", "-r", str(REQUIREMENTS)]):
                proc = subprocess.run(step, env=pip_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      universal_newlines=True)
                if proc.returncode != 0:
                    last = ([line for line in proc.stdout.splitlines() if line.strip()] or ["no output"])[-1]
                    raise SystemExit("docs/build.py: could not install Sphinx into %s: %s" % (venv, last.strip()))
            (venv / ".complete").write_text("ok\n")
    return python


def main(argv=None):
    parser = argparse.ArgumentParser(description="Builds vorn's documentation (warnings are errors).")
    parser.add_argument("--out", help="output directory (default build/docs/BUILDER)")
    parser.add_argument("--builder", default="html", help="Sphinx builder (default html)")
    args = parser.parse_args(argv)
    if sys.version_info[:2] < LOWEST_PYTHON:
        raise SystemExit("docs/build.py: Sphinx needs Python %d.%d or later; run this with a newer python3"
                         % LOWEST_PYTHON)
    out = Path(args.out) if args.out else ROOT / "build" / "docs" / args.builder
    python = sphinx_python()
    # -n: every reference must resolve; -W --keep-going: every warning is reported, then fails the build.
    command = [str(python), "-m", "sphinx", "-b", args.builder, "-n", "-W", "--keep-going", "-q",
               "-d", str(out.parent / (out.name + ".doctrees")), str(DOCS), str(out)]
    return subprocess.call(command, env=pip_env())


if __name__ == "__main__":
    sys.exit(main())
