"""Ansible for the fleet test: ansible-core from the package index, installed once into a venv
cached outside the checkout (under VORN_CACHE), keyed by its requirement and the interpreter;
later runs need no network. Only modules built into ansible-core are used by the kit's playbooks.
"""
import fcntl
import hashlib
import subprocess
import sys
from pathlib import Path

from . import cache_dir
from .packaging import pip_env

# 2.17 is the newest line whose controller runs on Debian 12's python3 (3.11) and whose modules
# run on the hosts' python3 (3.11) alike.
REQUIREMENT = "ansible-core>=2.17,<2.18"


class Unavailable(Exception):
    """Ansible cannot be had here; the message is one line saying why."""


def ansible_bin():
    """The cached venv's bin directory (ansible-playbook and the rest), made on first use; one
    process makes it at a time."""
    key = hashlib.sha256((REQUIREMENT + sys.executable + sys.version).encode()).hexdigest()[:16]
    venvs = cache_dir() / "venvs"
    venvs.mkdir(parents=True, exist_ok=True)
    venv = venvs / ("ansible-" + key)
    with open(str(venvs / ("ansible-" + key + ".lock")), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (venv / ".complete").exists():
            for step in ([sys.executable, "-m", "venv", "--clear", str(venv)],
                         [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", REQUIREMENT]):
                proc = subprocess.run(step, env=pip_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      universal_newlines=True)
                if proc.returncode != 0:
                    last = ([line for line in proc.stdout.splitlines() if line.strip()] or ["no output"])[-1]
                    raise Unavailable("could not install %s into %s: %s" % (REQUIREMENT, venv, last.strip()))
            (venv / ".complete").write_text("ok\n")
    return venv / "bin"


if __name__ == "__main__":
    try:
        print(ansible_bin())
    except Unavailable as exc:
        sys.exit("ansible: %s" % exc)
