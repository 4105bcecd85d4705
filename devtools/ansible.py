"""Ansible for the deploy tests: ansible-core and ansible-lint from the package index, installed
once into a venv cached outside the checkout (under VORN_CACHE), keyed by its requirement and the
interpreter, made as every cache entry is (devtools/cache.py); later runs need no network. Only
modules built into ansible-core are used by the kit's playbooks.
"""
import hashlib
import sys

from . import cache, cache_dir
from .packaging import make_venv, run

# The line pip installs on Debian 12's python3 (3.11), as an operator there gets it; its modules run
# on the hosts' python3 alike. ansible-lint checks the kit's playbooks and role (make test).
REQUIREMENT = "ansible-core>=2.19,<2.20 ansible-lint>=25.12,<26"


class Unavailable(Exception):
    """Ansible cannot be had here; the message is one line saying why."""


def ansible_bin():
    """The cached venv's bin directory (ansible-playbook and the rest), made on first use."""
    key = hashlib.sha256((REQUIREMENT + sys.executable + sys.version).encode()).hexdigest()[:16]

    def make(dest):
        py = make_venv(sys.executable, dest)
        run([py, "-m", "pip", "install", "-q"] + REQUIREMENT.split())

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
