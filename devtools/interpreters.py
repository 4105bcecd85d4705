"""The Interpreter record: one CPython in one place, described once by probing it there."""
import json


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
              "prefix", "free_threaded", "platform")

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
    place that runs CMake sees them."""
    path.parent.mkdir(parents=True, exist_ok=True)
    text = json.dumps([i.to_json() for i in interpreters], indent=1) + "\n"
    if not path.exists() or path.read_text() != text:  # an unchanged file keeps CMake from reconfiguring
        path.write_text(text)
    return path
