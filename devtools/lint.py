"""The linters over the whole checkout: python3 -m devtools lint (and the lint.* tests of make test).

  ruff        the rule set pyproject.toml writes down ([tool.ruff.lint]), from a venv cached
              outside the checkout (under VORN_CACHE), keyed by the pinned version; later runs
              need no network
  shellcheck  Debian's (scripts/setup.sh installs it), errors and warnings, over every shell
              script the checkout tracks (*.sh, and files whose first line names sh or bash)

Each returns (exit status, findings as text); status 0 means clean. A linter that cannot be had
is a failure with one line saying why, never a clean pass.
"""
import hashlib
import shutil
import subprocess
import sys

from . import ROOT, cache, cache_dir
from .packaging import pip_env

RUFF = "ruff==0.17.7"


class LintUnavailable(Exception):
    """A linter that cannot run here; str() is the one line to show."""


def ruff_path():
    """The cached venv's ruff, made once (devtools/cache.py: two runs may ask at once)."""
    key = hashlib.sha256((RUFF + sys.executable + sys.version).encode()).hexdigest()[:16]

    def make(venv):
        for step in ([sys.executable, "-m", "venv", str(venv)],
                     [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", RUFF]):
            proc = subprocess.run(step, env=pip_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, universal_newlines=True)
            if proc.returncode != 0:
                last = ([line for line in proc.stdout.splitlines() if line.strip()] or ["no output"])[-1]
                raise LintUnavailable("could not install %s into %s: %s" % (RUFF, venv, last.strip()))
    return cache.ensure(cache_dir() / "venvs" / ("ruff-" + key), make) / "bin" / "ruff"


def ruff():
    proc = subprocess.run([str(ruff_path()), "check", "--no-cache", "--output-format", "concise", str(ROOT)],
                          cwd=str(ROOT), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    return proc.returncode, proc.stdout.strip()


def tracked():
    proc = subprocess.run(["git", "ls-files", "-z"], cwd=str(ROOT), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise LintUnavailable("git cannot list the checkout's files: %s" % proc.stderr.decode(errors="replace").strip())
    return [ROOT / name for name in proc.stdout.decode().split("\0") if name]


def shell_scripts():
    """Every tracked shell script: *.sh, and files whose #! line runs sh or bash."""
    scripts = []
    for path in tracked():
        if path.suffix == ".sh":
            scripts.append(path)
        elif path.is_file() and not path.suffix:
            with open(str(path), "rb") as head:
                first = head.readline(200)
            if first.startswith(b"#!") and first.split(b"/")[-1].split()[-1] in (b"sh", b"bash"):
                scripts.append(path)
    return sorted(scripts)


def shellcheck():
    tool = shutil.which("shellcheck")
    if tool is None:
        raise LintUnavailable("shellcheck is missing: run scripts/setup.sh")
    scripts = [str(path.relative_to(ROOT)) for path in shell_scripts()]
    proc = subprocess.run([tool, "--severity=warning", "--format=gcc"] + scripts, cwd=str(ROOT),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    return proc.returncode, proc.stdout.strip()


LINTERS = {"ruff": ruff, "shellcheck": shellcheck}


def main(names=None):
    """Runs the linters named (every one by default); 0 when every one ran and found nothing."""
    unknown = [name for name in names or () if name not in LINTERS]
    if unknown:
        print("lint: no linter named %s (linters: %s)" % (", ".join(unknown), ", ".join(sorted(LINTERS))),
              file=sys.stderr)
        return 2
    status = 0
    for name in names or sorted(LINTERS):
        try:
            code, findings = LINTERS[name]()
        except LintUnavailable as err:
            code, findings = 1, "cannot run: %s" % err
        print("lint: %s: %s" % (name, "clean" if code == 0 else "FAILED"), flush=True)
        if code != 0 and findings:
            print(findings, flush=True)
        status = status or code
    return 0 if status == 0 else 1
