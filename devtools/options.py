"""The development options: read once, from the command line and the environment, into one frozen
record that the runner hands to every place and tool. Nothing else in devtools reads them.

  -j/--jobs                   parallel jobs (2)
  VORN_<PLACE>=0              leaves a place out: VORN_SID, VORN_ARM64, VORN_WINDOWS
  VORN_PYTHONS                narrows the host's interpreters (paths or names on PATH)
  VORN_<PLACE>_PYTHONS        narrows another place's: VORN_SID_PYTHONS and VORN_ARM64_PYTHONS
                              (paths in the root), VORN_WINDOWS_PYTHONS (lines: "3.8 3.13")
  VORN_SANITIZE_TAGS          the interpreters make sanitize uses, in any place (tags)
  VALGRIND_TAG, VALGRIND_SCENARIOS   the interpreter and scenario files of the valgrind pass
  VORN_WINDOWS_BENCH_ROUNDS   rounds of the Windows import bench (30)
  VORN_BOOTED=0               leaves out the deployment tests' hosts booted under systemd (their root)
"""
import collections
import os
from types import MappingProxyType

Options = collections.namedtuple("Options", [
    "jobs",                # parallel jobs of builds, ctest and wheels
    "left_out",            # {place name: the variable that left it out}
    "pythons",             # {place name: [what narrows its interpreters]}
    "sanitize_tags",       # [tag], or [] for the table's
    "valgrind_tag",        # a tag, or "" for the table's
    "valgrind_scenarios",  # [scenario file name], or [] for the default set
    "windows_bench_rounds",
    "booted",              # whether the test run makes the booted hosts' root
])

PLACE_VARIABLES = {"host": ("", "VORN_PYTHONS"), "sid": ("VORN_SID", "VORN_SID_PYTHONS"),
                   "arm64": ("VORN_ARM64", "VORN_ARM64_PYTHONS"), "windows": ("VORN_WINDOWS", "VORN_WINDOWS_PYTHONS")}


def read(jobs=2, environ=None):
    """The record, from the environment given (os.environ by default)."""
    environ = os.environ if environ is None else environ
    left_out = {place: "%s=0" % switch for place, (switch, _) in PLACE_VARIABLES.items()
                if switch and environ.get(switch, "1") == "0"}
    pythons = {place: tuple(environ.get(names, "").split()) for place, (_, names) in PLACE_VARIABLES.items()}
    return Options(jobs=jobs, left_out=MappingProxyType(left_out), pythons=MappingProxyType(pythons),
                   sanitize_tags=tuple(environ.get("VORN_SANITIZE_TAGS", "").split()),
                   valgrind_tag=environ.get("VALGRIND_TAG", ""),
                   valgrind_scenarios=tuple(environ.get("VALGRIND_SCENARIOS", "").split()),
                   windows_bench_rounds=environ.get("VORN_WINDOWS_BENCH_ROUNDS", "30"),
                   booted=environ.get("VORN_BOOTED", "1") != "0")


def with_pythons(options, place, pythons):
    """The same options with one place's interpreters narrowed (make serve's one interpreter)."""
    return options._replace(pythons=MappingProxyType(dict(options.pythons, **{place: tuple(pythons)})))
