# Shared by the deployment tests: which interpreter serves which Django line, and venvs of them.
import os
import signal
import subprocess
from pathlib import Path

from devtools import packaging

REPO_ROOT = Path(__file__).resolve().parents[2]



def interpreters():
    """[(tag, python)] that ctest passed in VORN_DEPLOY_PYTHONS ("tag=path tag=path ..."), in order."""
    found = []
    for item in os.environ.get("VORN_DEPLOY_PYTHONS", "").split():
        tag, _, python = item.partition("=")
        if python and os.access(python, os.X_OK):
            found.append((tag, python))
    if not found:
        found.append(("debian", "/usr/bin/python3"))
    return found


def version_of(python):
    out = subprocess.run([python, "-c", "import sys; print('%d %d' % sys.version_info[:2])"],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return tuple(int(x) for x in out.split())


def one_interpreter_per_line():
    """{Django line: (tag, python)}: the first interpreter present for every line."""
    chosen = {}
    for tag, python in interpreters():
        line = packaging.django_line(version_of(python))
        if line is not None and line not in chosen:
            chosen[line] = (tag, python)
    return chosen


def venv_with_vorn(python, dest, extras=()):
    """Path of the python of a new venv at dest with vorn's wheel installed (and the extras)."""
    return Path(packaging.fresh_venv(python, dest, extras))


def stop_process(proc, sig=signal.SIGTERM, grace=10):
    """Sends proc sig and waits up to grace seconds; then kills its process group (it was started
    in a session of its own) and reaps it."""
    proc.send_signal(sig)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
