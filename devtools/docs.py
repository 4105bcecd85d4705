"""vorn's documentation (docs/) built with Sphinx, warnings as errors: python3 -m devtools docs.

Sphinx comes from docs/requirements.txt, installed once into a venv cached outside the checkout
(under VORN_CACHE), keyed by the requirements and the interpreter; later builds need no network.
The output goes to build/docs/<builder> unless --out says otherwise. Exit status: Sphinx's; 2
with one line when Sphinx cannot be had.
"""
import hashlib
import subprocess
import sys
from pathlib import Path

from . import ROOT, cache, cache_dir
from .packaging import pip_env

DOCS = ROOT / "docs"
REQUIREMENTS = DOCS / "requirements.txt"
# Sphinx 8.1, the pinned line, runs on 3.10 and later.
LOWEST_PYTHON = (3, 10)


def sphinx_python():
    """The cached venv's interpreter, made once (devtools/cache.py: two runs may ask at once)."""
    key = hashlib.sha256(REQUIREMENTS.read_bytes() + sys.executable.encode()
                         + sys.version.encode()).hexdigest()[:16]

    def make(venv):
        python = venv / "bin" / "python"
        for step in ([sys.executable, "-m", "venv", str(venv)],
                     [str(python), "-m", "pip", "install", "-q", "-r", str(REQUIREMENTS)]):
            proc = subprocess.run(step, env=pip_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True)
            if proc.returncode != 0:
                last = ([line for line in proc.stdout.splitlines() if line.strip()] or ["no output"])[-1]
                raise SystemExit("docs: could not install Sphinx into %s: %s" % (venv, last.strip()))
    return cache.ensure(cache_dir() / "venvs" / ("docs-" + key), make) / "bin" / "python"


def build_docs(out=None, builder="html"):
    if sys.version_info[:2] < LOWEST_PYTHON:
        print("docs: Sphinx needs Python %d.%d or later; run this with a newer python3" % LOWEST_PYTHON)
        return 2
    out = Path(out) if out else ROOT / "build" / "docs" / builder
    python = sphinx_python()
    # -n: every reference must resolve; -W --keep-going: every warning is reported, then fails the build;
    # -E: every page read afresh, since a page read before and unchanged since reports its warnings
    # no more, and a second build would pass what the first refused.
    command = [str(python), "-m", "sphinx", "-b", builder, "-n", "-W", "--keep-going", "-q", "-E",
               "-d", str(out.parent / (out.name + ".doctrees")), str(DOCS), str(out)]
    return subprocess.call(command, env=pip_env())
