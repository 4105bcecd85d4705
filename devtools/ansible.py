"""Ansible for the fleet test: ansible-core from the package index, installed once into a venv
cached outside the checkout (under VORN_CACHE), keyed by its requirement and the interpreter, made
as every cache entry is (devtools/cache.py); later runs need no network. Only modules built into
ansible-core are used by the kit's playbooks.
"""
import hashlib
import sys

from . import cache, cache_dir
from .packaging import make_venv, run

# 2.17 is the newest line whose controller runs on Debian 12's python3 (3.11) and whose modules
# run on the hosts' python3 (3.11) alike.
REQUIREMENT = "ansible-core>=2.17,<2.18"


class Unavailable(Exception):
    """Ansible cannot be had here; the message is one line saying why."""


def ansible_bin():
    """The cached venv's bin directory (ansible-playbook and the rest), made on first use."""
    key = hashlib.sha256((REQUIREMENT + sys.executable + sys.version).encode()).hexdigest()[:16]

    def make(dest):
        py = make_venv(sys.executable, dest)
        run([py, "-m", "pip", "install", "-q", REQUIREMENT])

    try:
        return cache.ensure(cache_dir() / "venvs" / ("ansible-" + key), make) / "bin"
    except (RuntimeError, OSError) as err:
        last = ([line for line in str(err).splitlines() if line.strip()] or ["no output"])[-1]
        raise Unavailable("could not install %s: %s" % (REQUIREMENT, last.strip()))


if __name__ == "__main__":
    try:
        print(ansible_bin())
    except Unavailable as exc:
        sys.exit("ansible: %s" % exc)
