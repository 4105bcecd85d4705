"""make sanitize: every scenario file against an ASan/UBSan build of the module, in every place
that has the interpreters asked for, then the main scenarios under valgrind memcheck on the host.

The sanitized modules go to BUILD/tree/vorn, never over the modules in vorn/. BUILD/tree mirrors
the checkout with symlinks (its vorn/ holds links to the package's Python files beside the
sanitized libraries), so the scenario harness, which puts the tree its own file lives in first
on the path, imports the sanitized vorn.asgi from there. Scenarios count pymalloc blocks only
where pymalloc runs; here every object comes from malloc.
"""
import collections
import os
import re
import subprocess

from . import ROOT, interpreters
from .places import BuildTree

# The interpreters of each pass are the table's (devtools/interpreter_table.json: the sanitize
# and valgrind roles), or what the options name. test_body's allocation sweep outlives its
# scenario timeout under valgrind; VALGRIND_SCENARIOS names it to run it anyway.
VALGRIND_SCENARIOS = ["test_lifecycle", "test_tracebacks", "test_reliability"]


def say(line):
    print(line, flush=True)


class Job(collections.namedtuple("Job", "kind place tags")):
    """One planned pass: kind "asan" (every scenario against the sanitized build, on tags) or
    "valgrind" (the main scenarios under memcheck, on tags[0]), in one place."""

    def label(self):
        return "%s in %s on %s" % ("ASan/UBSan" if self.kind == "asan" else "valgrind", self.place.name,
                                   " ".join(self.tags))


def plan(place):
    """The passes make sanitize runs in a place, known before it is prepared, from the table's
    sanitize and valgrind roles or the tags the options name (those the place's table offers).
    A place the options leave out has none."""
    if place.options.left_out.get(place.name):
        return []
    offered = [row["tag"] for row in interpreters.table(place.name)]
    named = place.options.sanitize_tags
    asan = [tag for tag in named if tag in offered] if named else interpreters.tags_with("sanitize", place.name)
    valgrind = place.options.valgrind_tag
    valgrind = ([valgrind] if valgrind in offered else []) if valgrind else interpreters.tags_with("valgrind", place.name)
    return ([Job("asan", place, tuple(asan))] if asan else []) + ([Job("valgrind", place, tuple(valgrind[:1]))]
                                                                   if valgrind else [])


def report(plan, results, say):
    """Lists every planned pass with its result; True only when each ran and was clean."""
    ran = failed = 0
    for job in plan:
        state, detail = results.get(job, ("not run", "never reached"))
        say("sanitize: %-40s %s%s" % (job.label(), state, ": " + detail if detail else ""))
        ran += state != "not run"
        failed += state == "FAILED"
    if ran == len(plan) and not failed:
        say("sanitize: clean: %d of %d planned passes ran, each clean" % (ran, len(plan)))
        return True
    say("sanitize: NOT CLEAN: %d of %d planned passes ran, %d failed" % (ran, len(plan), failed))
    return False


def scenario_names():
    return sorted(p.stem for p in (ROOT / "tests" / "scenarios").glob("test_*.py"))


def mirror(tree):
    """The checkout as symlinks, with vorn/ holding links to everything but the built libraries."""
    (tree / "vorn").mkdir(parents=True, exist_ok=True)
    for entry in ROOT.iterdir():
        if entry.name in ("vorn", "build", "dist"):
            continue
        _link(entry, tree / entry.name)
    for entry in (ROOT / "vorn").iterdir():
        if entry.suffix != ".so":
            _link(entry, tree / "vorn" / entry.name)


def _link(target, link):
    if os.path.islink(str(link)):
        if os.readlink(str(link)) == str(target):
            return
        link.unlink()
    link.symlink_to(target)


def asan_pass(place, tags):
    """Builds the sanitized modules in the place and runs every scenario file: ("ok", ""),
    ("FAILED", why) on any failure or report, ("not run", why)."""
    build_dir = place.build_dir("sanitize")
    mirror_root, reports = build_dir / "tree", build_dir / "reports"
    mirror(mirror_root)
    interps = {i.tag: i for i in place.interpreters()}
    missing = [t for t in tags if t not in interps]
    if missing:
        return "not run", "no interpreter for %s" % ", ".join(missing)
    chosen = [interps[t] for t in tags]
    # An interpreter that shares another's suffix loads that one's module: build the one that builds.
    builders = {i.ext_suffix: i for i in interps.values() if i.builds}
    needed = [builders[i.ext_suffix] for i in chosen]
    tree = BuildTree(place, build_dir, list(interps.values()),
                     {"CMAKE_BUILD_TYPE": "RelWithDebInfo", "VORN_SANITIZE": "ON",
                      "VORN_MODULE_DIR": place.to_place(mirror_root / "vorn")})
    # The failing-allocator module too: the scenarios' sweeps need it, whatever ran before.
    targets = sorted({"asgi_" + i.tag for i in needed} | {"failalloc_" + i.tag for i in needed})
    if not place.configure(tree) or not place.compile(tree, targets):
        return "not run", "the sanitized build failed (see above)"
    runtime = place.run(["gcc", "-print-file-name=libasan.so"], stdout=subprocess.PIPE).stdout.strip()
    if reports.exists():
        for old in reports.iterdir():
            old.unlink()
    reports.mkdir(parents=True, exist_ok=True)
    failed = []
    for interp in chosen:
        for name in scenario_names():
            log = reports / ("%s.%s.log" % (interp.tag, name))
            # The interpreter itself is not instrumented and leaks at exit by design: no leak
            # checking. Every object comes from malloc, so ASan sees the module misuse any of them.
            env = {"LD_PRELOAD": runtime, "PYTHONMALLOC": "malloc", "PYTHONDONTWRITEBYTECODE": "1", "PYTHONPATH": "",
                   "ASAN_OPTIONS": "detect_leaks=0:log_path=" + place.to_place(reports / "asan"),
                   "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:log_path=" + place.to_place(reports / "ubsan")}
            with open(str(log), "w") as out:
                code = place.run([interp.python, "-m", "unittest", "-q", "tests.scenarios." + name], cwd=mirror_root,
                                 env=env, stdout=out, stderr=subprocess.STDOUT).returncode
            say("sanitize: %-6s %-7s %-24s %s" % (place.name, interp.tag, name,
                                                   "ok" if code == 0 else "FAILED (see %s)" % log))
            if code != 0:
                failed.append("%s %s" % (interp.tag, name))
    found = sorted(p for p in reports.iterdir() if p.name.startswith(("asan.", "ubsan.")))
    say("sanitize: %s: %d sanitizer reports" % (place.name, len(found)))
    for report in found[:5]:
        say(report.read_text())
    if failed or found:
        return "FAILED", "; ".join(filter(None, [", ".join(failed), "%d sanitizer reports" % len(found) if found else ""]))
    return "ok", ""


INVALID = re.compile(r"Invalid (read|write|free)|Mismatched free|Source and destination overlap")
IN_MODULE = re.compile(r"^==\d+== +(at|by) .*(asgi\.cpython|asgi\.cpp|runtime/)", re.M)


def valgrind_pass(place, tree, tags, scenarios=()):
    """The main scenarios under valgrind memcheck with the ordinary modules (built in tree), on
    the interpreter tags[0]: ("ok", ""), ("FAILED", why) on any failure or invalid access, or
    ("not run", why)."""
    interps = {i.tag: i for i in place.interpreters(quiet=True)}
    missing = [tag for tag in tags if tag not in interps]
    if missing or not tags:
        return "not run", "no interpreter for %s" % (", ".join(missing) or "the valgrind pass")
    python = interps[tags[0]].python
    tag = tags[0]
    logs = place.build_dir("sanitize") / "valgrind"
    if logs.exists():
        for old in logs.iterdir():
            old.unlink()
    logs.mkdir(parents=True, exist_ok=True)
    failed = []
    for name in scenarios or VALGRIND_SCENARIOS:
        if not (ROOT / "tests" / "scenarios" / (name + ".py")).exists():
            failed.append("%s: no such scenario file" % name)
            continue
        # Uninitialised-value reports from the unmodified interpreter (its address-based hashing,
        # libc's vector string routines) are not memory misuse; only invalid accesses and frees
        # are errors here. Binary tools some scenarios run (nm, readelf) are not traced: ld.so's
        # vector strncmp over-reads there.
        with open(str(logs / (name + ".out")), "w") as out:
            code = place.run(["valgrind", "--tool=memcheck", "--trace-children=yes", "--undef-value-errors=no",
                             "--trace-children-skip=*/nm,*/*-nm,*/objdump,*/readelf,*/ldd,*/c++filt,*/sh,*/bash",
                             "--error-exitcode=99", "--num-callers=30", "--log-file=%s/%s.%%p.log" % (place.to_place(logs), name),
                             python, "-m", "unittest", "-q", "tests.scenarios." + name], cwd=ROOT,
                            env={"PYTHONMALLOC": "malloc", "PYTHONDONTWRITEBYTECODE": "1", "PYTHONPATH": ""},
                            stdout=out, stderr=subprocess.STDOUT).returncode
        say("valgrind: %-6s %-24s %s" % (tag, name, "ok" if code == 0 else "FAILED (see %s/%s.out)" % (logs, name)))
        if code != 0:
            failed.append(name)
    processes = sorted(logs.glob("*.log"))
    invalid = [p for p in processes if INVALID.search(p.read_text(errors="replace"))]
    in_module = [p for p in invalid if IN_MODULE.search(p.read_text(errors="replace"))]
    say("valgrind: %d processes checked; %d with invalid accesses, %d of them through vorn.asgi"
        % (len(processes), len(invalid), len(in_module)))
    for log in invalid[:3]:
        say("--- %s" % log)
        say("\n".join(log.read_text(errors="replace").splitlines()[:60]))
    if failed or invalid:
        return "FAILED", "; ".join(filter(None, [", ".join(failed), "%d processes with invalid accesses" % len(invalid)
                                                 if invalid else ""]))
    return "ok", ""
