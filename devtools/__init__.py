"""vorn's development machinery: where interpreters live, building and testing for them, wheels.

Not part of the distribution (neither wheel nor sdist carries it). The tests import it; it never
imports the tests. Runs on CPython 3.6 or later, since the tests of every interpreter import it.
"""
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DIST = ROOT / "dist"


def cache_dir():
    """Where downloads, roots and venvs are kept, outside the checkout (VORN_CACHE)."""
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(os.environ.get("VORN_CACHE") or Path(base) / "vorn")
