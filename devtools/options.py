"""The development options: declared once here (name, kind, what it accepts), read once from the
command line and the environment into one frozen record, and checked before anything is
prepared. The runner hands the record to every place and tool; nothing else in devtools reads
them. A value an option does not accept is refused in one line that names the option, says what
it accepts and suggests the closest word (OptionError).

  -j/--jobs                   parallel jobs of builds, ctest and wheels (2)
  --place NAME                only these places (host, sid, arm64, windows)
  VORN_SID, VORN_ARM64, VORN_WINDOWS   switches: off leaves the place out
  VORN_BOOTED                 switch: off leaves out the deployment tests' hosts booted under systemd
  VORN_PYTHONS                narrows the host's interpreters (paths or names on PATH)
  VORN_SID_PYTHONS, VORN_ARM64_PYTHONS   narrow a root's (paths in the root)
  VORN_WINDOWS_PYTHONS        narrows the Windows lines ("3.8 3.13")
  VORN_SANITIZE_TAGS          the interpreters make sanitize uses, in any place (tags of the table)
  VALGRIND_TAG, VALGRIND_SCENARIOS   the interpreter and scenario files of the valgrind pass
  VORN_WINDOWS_BENCH_ROUNDS   rounds of the Windows import bench (30)

Switches take the words the site's own configuration takes (vorn/config.py's ON and OFF, in any
case); unset or empty is on.
"""
import collections
import difflib
import os
from types import MappingProxyType

from vorn.config import OFF, ON  # the one word list; vorn.config imports nothing of Django

from . import ROOT, interpreters


class OptionError(Exception):
    """A value an option does not accept; str() is the one line to show."""


# ---- what each option accepts ------------------------------------------------------------------

def _tags():
    return sorted({row["tag"] for row in interpreters.table()})


def _windows_lines():
    return [row["line"] for row in interpreters.table("windows")]


def _scenarios():
    return sorted(p.stem for p in (ROOT / "tests" / "scenarios").glob("test_*.py"))


def _places():
    from . import places  # the registry; it reads this module, so it is asked only when needed
    return list(places.NAMES)


# kinds: switch (a word of ON or OFF), words (a list, each one of allowed()), word (one of
# allowed(), or empty), free (a list of anything: paths), count (a positive integer)
Option = collections.namedtuple("Option", "name kind allowed help")

OPTIONS = [
    Option("--jobs", "count", None, "parallel jobs of builds, ctest and wheels"),
    Option("--place", "words", _places, "only these places"),
    Option("VORN_SID", "switch", None, "the Debian unstable root"),
    Option("VORN_ARM64", "switch", None, "the emulated Debian 12 arm64 root"),
    Option("VORN_WINDOWS", "switch", None, "Windows under Wine"),
    Option("VORN_BOOTED", "switch", None, "the deployment tests' booted hosts"),
    Option("VORN_PYTHONS", "free", None, "the host's interpreters"),
    Option("VORN_SID_PYTHONS", "free", None, "the unstable root's interpreters (paths in it)"),
    Option("VORN_ARM64_PYTHONS", "free", None, "the arm64 root's interpreters (paths in it)"),
    Option("VORN_WINDOWS_PYTHONS", "words", _windows_lines, "the Windows lines"),
    Option("VORN_SANITIZE_TAGS", "words", _tags, "the interpreters of make sanitize"),
    Option("VALGRIND_TAG", "word", _tags, "the interpreter of the valgrind pass"),
    Option("VALGRIND_SCENARIOS", "words", _scenarios, "the scenario files of the valgrind pass"),
    Option("VORN_WINDOWS_BENCH_ROUNDS", "count", None, "rounds of the Windows import bench"),
]
BY_NAME = {option.name: option for option in OPTIONS}

# Each place's switch and the option narrowing its interpreters.
PLACE_VARIABLES = {"host": ("", "VORN_PYTHONS"), "sid": ("VORN_SID", "VORN_SID_PYTHONS"),
                   "arm64": ("VORN_ARM64", "VORN_ARM64_PYTHONS"), "windows": ("VORN_WINDOWS", "VORN_WINDOWS_PYTHONS")}


def _refuse(option, value, accepted, closest_of=()):
    line = "%s%s%s is not accepted: %s takes %s" % (option.name, " " if option.name.startswith("-") else "=", value,
                                                   option.name, accepted)
    close = difflib.get_close_matches(value, list(closest_of), n=1)
    if not close and value.lower() != value:
        close = difflib.get_close_matches(value.lower(), list(closest_of), n=1)
    return OptionError(line + ("; did you mean %s?" % close[0] if close else ""))


def value_of(name, raw):
    """The checked value of one option from its raw text (a list of words for --place), or
    OptionError. Switches: True or False; lists: a tuple; counts: an int."""
    option = BY_NAME[name]
    if option.kind == "switch":
        word = (raw or "").strip().lower()
        if word == "":
            return True
        if word in ON or word in OFF:
            return word in ON
        raise _refuse(option, raw.strip(), "%s (on) or %s (off), or is left unset" % ("/".join(ON), "/".join(OFF)),
                      ON + OFF)
    if option.kind == "count":
        text = str(raw).strip()
        if not text.isdigit() or int(text) < 1:
            raise _refuse(option, text, "a whole number of 1 or more")
        return int(text)
    words = tuple(raw) if isinstance(raw, (list, tuple)) else tuple((raw or "").split())
    if option.kind == "free":
        return words
    if option.kind == "word" and len(words) > 1:
        raise _refuse(option, " ".join(words), "one of %s" % " ".join(option.allowed()))
    allowed = option.allowed()
    for word in words:
        if word not in allowed:
            raise _refuse(option, word, ("one of " if option.kind == "word" else "words of ") + " ".join(allowed),
                          allowed)
    # A word named twice means it once (--place host --place host builds and tests the host once).
    return tuple(dict.fromkeys(words)) if option.kind == "words" else (words[0] if words else "")


Options = collections.namedtuple("Options", [
    "jobs",                # parallel jobs of builds, ctest and wheels
    "places",              # [place name] asked for with --place, or () for every place
    "left_out",            # {place name: the setting that left it out}
    "pythons",             # {place name: [what narrows its interpreters]}
    "sanitize_tags",       # [tag], or [] for the table's
    "valgrind_tag",        # a tag, or "" for the table's
    "valgrind_scenarios",  # [scenario file name], or [] for the default set
    "windows_bench_rounds",
    "booted",              # whether the test run makes the booted hosts' root
])


def read(jobs=2, places=None, environ=None):
    """The checked record, from the command line's values and the environment given (os.environ
    by default); OptionError (one line) for the first value an option does not accept."""
    environ = os.environ if environ is None else environ

    def env(name):
        return value_of(name, environ.get(name, ""))

    left_out = {}
    for place, (switch, _) in PLACE_VARIABLES.items():
        if switch and not env(switch):
            left_out[place] = "%s=%s" % (switch, environ[switch].strip())
    pythons = {place: env(names) for place, (_, names) in PLACE_VARIABLES.items()}
    rounds = environ.get("VORN_WINDOWS_BENCH_ROUNDS", "").strip() or "30"
    return Options(jobs=value_of("--jobs", jobs), places=value_of("--place", list(places or ())),
                   left_out=MappingProxyType(left_out), pythons=MappingProxyType(pythons),
                   sanitize_tags=env("VORN_SANITIZE_TAGS"), valgrind_tag=env("VALGRIND_TAG"),
                   valgrind_scenarios=env("VALGRIND_SCENARIOS"),
                   windows_bench_rounds=value_of("VORN_WINDOWS_BENCH_ROUNDS", rounds),
                   booted=env("VORN_BOOTED"))


def with_pythons(options, place, pythons):
    """The same options with one place's interpreters narrowed (make serve's one interpreter)."""
    return options._replace(pythons=MappingProxyType(dict(options.pythons, **{place: tuple(pythons)})))
