"""Every place, in the order the runner visits them, and finding one by name.

It sits above devtools/places.py and the places kept in modules of their own, so that none of
them imports another in a circle. A new place is a Place subclass in a module of its own, added
to PLACES here.
"""
from .place_arm64 import Arm64Root
from .places import Host, PlaceError, SidRoot
from .windows import Windows

PLACES = [Host, SidRoot, Arm64Root, Windows]


def all_places():
    return [cls() for cls in PLACES]


def place_named(name):
    for cls in PLACES:
        if cls.name == name:
            return cls()
    raise PlaceError("no place named %r (places: %s)" % (name, ", ".join(cls.name for cls in PLACES)))
