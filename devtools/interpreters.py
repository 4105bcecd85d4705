"""The interpreters: the table of those each place offers (interpreter_table.json, data), and
the Interpreter record of one found there, described once by probing it (probe.py).

The table is a list of rows, one per interpreter of a place:
  place      the place's name
  tag        the name tests and build targets carry (py36 ... py313, debian, py314, py313t, win38)
  line       its CPython line ("3.13", "3.13t")
  python     its path in the place; or pyenv: true (the host's pyenv keeps it under its line);
             or package: the distribution holding a Windows interpreter
  roles      what else it is used for: sanitize and valgrind (make sanitize), bench and
             bench-reference (make bench), server (the server tests run on it)
  step       the place's preparation step it needs, when one may fail alone (the 3.13t build)
Runs on CPython 3.6 or later: the tests of every interpreter import it, and the bench reads the
records through load() in whichever place it runs.
"""
import json
from pathlib import Path

TABLE = Path(__file__).resolve().with_name("interpreter_table.json")
_rows = []


def table(place=None):
    """The table's rows (of one place, when named), in its order."""
    if not _rows:
        _rows.extend(json.loads(TABLE.read_text()))
    return [dict(row) for row in _rows if place is None or row["place"] == place]


def tags_with(role, place=None):
    """The tags of the interpreters with a role (of one place, when named)."""
    return [row["tag"] for row in table(place) if role in row.get("roles", ())]


def roles_of(place, tag):
    return next((list(row.get("roles", ())) for row in table(place) if row["tag"] == tag), [])


class Interpreter:
    """One interpreter as found in its place. Paths are as the place sees them.

    tag          the name tests and build targets carry: py36 ... py313, debian, py314, py313t
    python       the interpreter's path in its place
    version      (major, minor, micro)
    abi          the wheel ABI tag pip expects: cp36m, cp312, cp313t
    ext_suffix   EXT_SUFFIX, e.g. .cpython-312-x86_64-linux-gnu.so
    include      directory holding Python.h
    libdir, ldlibrary   where libpython is and its file name (for programs embedding it)
    prefix       sys.base_prefix (PYTHONHOME for embedding programs)
    free_threaded, platform (sysconfig.get_platform())
    place        the Place it lives in
    builds       whether the module is compiled for it (False when an earlier interpreter of
                 the same place has the same ext_suffix, as Debian's 3.11 and pyenv's do)
    """

    FIELDS = ("tag", "python", "version", "full_version", "ext_suffix", "include", "libdir", "ldlibrary",
              "prefix", "free_threaded", "platform", "roles")

    def __init__(self, place, facts, tag, builds=True):
        self.place = place
        self.tag = tag
        self.builds = builds
        self.python = facts["python"]
        self.version = tuple(facts["version"])
        self.full_version = facts.get("full_version") or ".".join(map(str, self.version))
        self.ext_suffix = facts["ext_suffix"]
        self.include = facts["include"]
        self.libdir = facts["libdir"]
        self.ldlibrary = facts["ldlibrary"]
        self.prefix = facts["prefix"]
        self.free_threaded = bool(facts["free_threaded"])
        self.platform = facts["platform"]
        self.roles = list(facts.get("roles") or roles_of(place.name, tag))

    @property
    def minor(self):
        return self.version[:2]

    @property
    def python_tag(self):
        return "cp%d%d" % self.minor

    @property
    def abi(self):
        return self.python_tag + ("m" if self.minor < (3, 8) else "") + ("t" if self.free_threaded else "")

    @property
    def library(self):
        """libpython's path in the place, for programs that embed the interpreter."""
        return self.libdir.rstrip("/") + "/" + self.ldlibrary if self.libdir and self.ldlibrary else ""

    def describe(self):
        return "CPython %s%s (%s)" % (self.full_version, " free-threaded" if self.free_threaded else "", self.python)

    def to_json(self):
        data = {name: getattr(self, name) for name in self.FIELDS}
        data.update(version=list(self.version), builds=self.builds, abi=self.abi, library=self.library,
                    place=self.place.name)
        return data

    def __repr__(self):
        return "Interpreter(%s, %s in %s)" % (self.tag, self.python, self.place.name)


def from_probe(place, output, tag_of):
    """Interpreters from probe.py's JSON output, with one line per skipped candidate.

    tag_of(facts) names each; a tag already taken or an EXT_SUFFIX already built for is
    handled here, the same way in every place."""
    found, skipped, suffixes = [], [], set()
    for facts in json.loads(output):
        if "skip" in facts:
            skipped.append("%s: skipping %s: %s" % (place.name, facts["python"], facts["skip"]))
            continue
        tag = tag_of(facts)
        if any(i.tag == tag for i in found):
            skipped.append("%s: skipping %s: %s is already listed" % (place.name, facts["python"], tag))
            continue
        builds = facts["ext_suffix"] not in suffixes
        suffixes.add(facts["ext_suffix"])
        found.append(Interpreter(place, facts, tag, builds))
    return found, skipped


def write_cmake_file(path, interpreters):
    """The file CMake reads the interpreters from (VORN_INTERPRETERS_FILE): JSON, paths as the
    place that runs CMake sees them. An unchanged file is not written: CMake would reconfigure."""
    from . import cache
    return cache.write_text(path, json.dumps([i.to_json() for i in interpreters], indent=1) + "\n")


class _Written:
    name = "?"


def load(path):
    """The Interpreter records of a file write_cmake_file() wrote (what the bench reads)."""
    records = []
    for data in json.loads(Path(path).read_text()):
        place = _Written()
        place.name = data.get("place", "?")
        records.append(Interpreter(place, data, data["tag"], data.get("builds", True)))
    return records
