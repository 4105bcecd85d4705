"""Entries of the cache (VORN_CACHE) that two checkouts, or two runs of one, use at the same time.

An entry is a directory made once and never changed afterwards. It is made under a lock of its
own (a file beside it) and its marker is written last, in one step: an entry without its marker
is a half-made one (its maker was killed) and is removed and made anew, never used. Whoever finds
the marker uses the entry as it is, without the lock, so nothing may write into a made entry:
a step that would change one (upgrading pip, say) belongs in its making, or in a copy.
Runs on CPython 3.6 or later: the interpreters of every place import it.
"""
import contextlib
import fcntl
import os
import shutil
import sys
import threading
from pathlib import Path

MARKER = ".complete"


@contextlib.contextmanager
def locked(path, shared=False):
    """Holds an flock on the file at path (made if missing) for the block; exclusive by default."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    mode = fcntl.LOCK_SH if shared else fcntl.LOCK_EX
    with open(str(path), "a") as handle:
        try:
            fcntl.flock(handle, mode | fcntl.LOCK_NB)
        except OSError:
            # Another run is making it: say so once, or a run that waits looks stuck.
            held = path.parent / path.name[:-len(".lock")] if path.name.endswith(".lock") else path
            print("cache: waiting for %s: another build holds it" % held, file=sys.stderr, flush=True)
            fcntl.flock(handle, mode)
        yield handle


def lock_of(entry):
    entry = Path(entry)
    return entry.parent / (entry.name + ".lock")


def is_made(entry):
    return (Path(entry) / MARKER).is_file()


def ensure(entry, make):
    """The directory entry, made by make(entry) unless it is made already; make gets a path that
    does not exist and creates it. An exception from make leaves no marker, so the next caller
    starts again from nothing."""
    entry = Path(entry)
    if is_made(entry):
        return entry
    with locked(lock_of(entry)):
        if not is_made(entry):
            remove(entry)
            make(entry)
            write_text(entry / MARKER, "ok\n")
    return entry


def remove(path):
    path = Path(path)
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.exists():
        shutil.rmtree(str(path))


def write_text(path, text):
    """Writes a file in one step (a reader sees the old text or the new, never a part of it);
    unchanged text is not written again."""
    path = Path(path)
    try:
        if path.read_text() == text:
            return path
    except (OSError, ValueError):
        pass
    path.parent.mkdir(parents=True, exist_ok=True)
    scratch = path.with_name(".%s.%d.%d.part" % (path.name, os.getpid(), threading.get_ident()))
    scratch.write_text(text)
    os.replace(str(scratch), str(path))
    return path
