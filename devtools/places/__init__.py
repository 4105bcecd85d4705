"""Every place, in the order the runner visits them: the registry, and the interface they share.

A place is an entry here: an instance of a Place subclass (devtools/places/base.py), made with
the development options. The runner and the tools ask places only through that interface; which
place is which is known in this package alone. The host comes first: the runner hands places
on as they become ready, and the host needs no preparing.
"""
from .base import BuildTree, Place, PlaceError
from .debian_root import ARM64, SID, DebianRoot
from .host import Host
from .windows import Windows

# name -> how the entry is made from the options
ENTRIES = [
    ("host", Host),
    ("sid", lambda options: DebianRoot(SID, options)),
    ("arm64", lambda options: DebianRoot(ARM64, options)),
    ("windows", Windows),
]
NAMES = [name for name, _ in ENTRIES]


def all_places(options):
    return [make(options) for _, make in ENTRIES]


def place_named(name, options):
    for entry, make in ENTRIES:
        if entry == name:
            return make(options)
    raise PlaceError("no place named %r (places: %s)" % (name, ", ".join(NAMES)))


def host(options):
    """The machine devtools runs on (make all, make serve, the valgrind pass, the bench's table)."""
    return Host(options)


__all__ = ["BuildTree", "Place", "PlaceError", "ENTRIES", "NAMES", "all_places", "place_named", "host"]
