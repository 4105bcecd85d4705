# Venvs with vorn installed the way users install it (the wheel from dist/, dependencies from a cached
# wheelhouse), the Django line of each interpreter, and the raw wheel of one interpreter.
#
# Everything downloaded lives outside the repository under cache_dir(), keyed by what it
# holds, so only the first run of a machine reaches the package index; each is made once, under
# its own lock, and never changed afterwards (devtools/cache.py), so two checkouts or two runs
# share them safely. pip runs with the
# machine's own pip configuration switched off: a site's extra find-links or indexes must
# not decide what vorn is built or tested with.
import hashlib
import json
import operator
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from . import DIST, ROOT, cache, cache_dir

# Every extra's requirements go into each wheelhouse, so any of them installs offline.
EXTRAS = ("uvicorn", "daphne", "hypercorn", "gunicorn")
PIP_TIMEOUT = 900
_COMPARE = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge, "==": operator.eq,
            "!=": operator.ne}
_CLAUSE = re.compile(r"^python_version\s*(<=|>=|==|!=|<|>)\s*['\"](\d+)\.(\d+)['\"]$")
_DJANGO = re.compile(r'"Django>=(\d+\.\d+)[^";]*;\s*([^"]*)"')


def marker_holds(marker, version):
    """Whether a python_version marker of pyproject.toml ("A and B", comparisons with 'X.Y')
    holds for version (major, minor); anything else in a marker is an error, not a guess."""
    for clause in marker.split(" and "):
        match = _CLAUSE.match(clause.strip())
        if not match:
            raise ValueError("pyproject.toml: cannot read the marker %r" % clause.strip())
        op, major, minor = match.groups()
        if not _COMPARE[op](tuple(version[:2]), (int(major), int(minor))):
            return False
    return True


def django_lines(text=None):
    """[(line, marker)] of Django's requirements in pyproject.toml's dependencies, in order.
    Read without a TOML parser, which 3.6 to 3.10 lack."""
    text = (ROOT / "pyproject.toml").read_text() if text is None else text
    start = text.index("\ndependencies = [")
    block = text[start:text.index("]", start)]
    return [(line, marker.strip()) for line, marker in _DJANGO.findall(block)]


def django_line(version, text=None):
    """The Django line an interpreter of version (major, minor) installs, or None."""
    for line, marker in django_lines(text):
        if marker_holds(marker, version):
            return line
    return None


def newest_django_line(text=None):
    return max((line for line, _ in django_lines(text)), key=lambda line: tuple(map(int, line.split("."))))


def pip_env():
    """The environment pip runs in: the index it is configured with by default, nothing else."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") or k in ("PIP_CERT", "PIP_DEFAULT_TIMEOUT", "PIP_INDEX_URL")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"):
        env.pop(name, None)
    return env


def run(command, **kwargs):
    """Runs a command; on failure raises with its output, which pip keeps to itself otherwise."""
    proc = subprocess.run([str(c) for c in command], env=kwargs.pop("env", pip_env()),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          timeout=kwargs.pop("timeout", PIP_TIMEOUT), **kwargs)
    if proc.returncode != 0:
        raise RuntimeError("command failed (exit %d): %s\n%s" % (proc.returncode, " ".join(map(str, command)),
                                                                  proc.stdout[-6000:]))
    return proc.stdout


def interpreter(python):
    """What identifies an interpreter for caching and for picking its wheel."""
    probe = ("import json, platform, sys, sysconfig; print(json.dumps({"
             "'version': platform.python_version(), 'minor': list(sys.version_info[:2]),"
             "'executable': sys.executable, 'ext_suffix': sysconfig.get_config_var('EXT_SUFFIX'),"
             "'free_threaded': bool(sysconfig.get_config_var('Py_GIL_DISABLED')),"
             "'machine': platform.machine()}))")
    facts = json.loads(run([python, "-c", probe], env=pip_env()))
    major, minor = facts["minor"]
    facts["tag"] = "cp%d%d" % (major, minor)
    facts["abi"] = facts["tag"] + ("m" if (major, minor) < (3, 8) else "") + ("t" if facts["free_threaded"] else "")
    return facts


def _key(*parts):
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()[:16]


def _pyproject():
    try:
        import tomllib
    except ImportError:  # before 3.11
        import tomli as tomllib
    return tomllib.loads((ROOT / "pyproject.toml").read_text())


def project_requirements(extras=EXTRAS):
    """Build requirements, dependencies and the extras' requirements, from pyproject.toml
    (read by the interpreter that runs devtools; an interpreter without a TOML reader is handed
    them, see project_spec)."""
    data = _pyproject()
    data_extras = data["project"]["optional-dependencies"]
    return {
        "build": list(data["build-system"]["requires"]),
        "runtime": list(data["project"]["dependencies"]) + [r for e in extras for r in data_extras[e]],
    }


MISSING_EXTRAS = "missing-extras.json"


def missing_extras(house):
    """{extra: why} of the extras whose requirements do not install on the wheelhouse's interpreter."""
    path = Path(house) / MISSING_EXTRAS
    return json.loads(path.read_text()) if path.exists() else {}


def wheelhouse_path(python, requirements):
    """Where the wheelhouse of `python` holding `requirements` lies."""
    facts = interpreter(python)
    return cache_dir() / "wheelhouse" / ("%s-%s" % (facts["abi"], _key(facts["executable"], facts["version"],
                                                                        requirements)))


def _project_pointer(python):
    facts = interpreter(python)
    return cache_dir() / "wheelhouse" / ("%s-%s.project" % (facts["abi"], _key(facts["executable"], facts["version"])))


def project_wheelhouse(python):
    """The wheelhouse `make wheels` last filled for vorn on `python`: found through a pointer,
    so that tests need no TOML reader (3.6 to 3.10 have none)."""
    pointer = _project_pointer(python)
    house = Path(pointer.read_text().strip()) if pointer.exists() else None
    if house is None or not cache.is_made(house):
        raise FileNotFoundError("no wheelhouse of vorn's requirements for %s: run `make wheels` first" % python)
    return house


def make_venv(python, dest):
    """A new venv at dest made by `python`; returns the venv's interpreter."""
    dest = Path(dest)
    if dest.exists():
        shutil.rmtree(str(dest))
    try:
        # ensurepip under emulation beside other places' tests has taken over five minutes.
        run([python, "-m", "venv", dest], env=pip_env(), timeout=900)
    except RuntimeError as err:
        # Debian's interpreters need python3-venv for ensurepip: said only when that is what failed.
        hint = " (on Debian: apt-get install python3-venv)" if "ensurepip" in str(err) else ""
        raise RuntimeError("cannot make a venv with %s%s\n%s" % (python, hint, err))
    return dest / "bin" / "python"


def project_spec():
    """What filling vorn's wheelhouse needs to know of pyproject.toml, as JSON-able data: its
    requirements and, should the extras have to go one by one, the dependencies and each extra's."""
    data = _pyproject()
    return {"requirements": project_requirements(), "dependencies": list(data["project"]["dependencies"]),
            "extras": {e: list(data["project"]["optional-dependencies"][e]) for e in EXTRAS}}


def ensure_wheelhouse(python, requirements=None, spec=None):
    """Fills (once) and returns the wheelhouse of `python` for `requirements`, by default vorn's
    own (from spec, project_spec() by default).

    vorn's holds an up-to-date pip (3.6's bundled 18.1 predates the build interface most of the
    ecosystem uses), the build's own requirements, so building the wheel needs no index either,
    and vorn's dependencies with every extra's.
    """
    project = requirements is None
    if project:
        spec = spec or project_spec()
        requirements = spec["requirements"]
    house = cache.ensure(wheelhouse_path(python, requirements),
                         lambda house: _fill(python, house, requirements, spec if project else None))
    if project:
        cache.write_text(_project_pointer(python), str(house) + "\n")
    return house


def _fill(python, house, requirements, spec=None):
    house.mkdir(parents=True)
    # Under the wheelhouse's lock: the venv that fills it is this run's alone.
    work = cache_dir() / "venvs" / ("fill-" + house.name)
    py = make_venv(python, work)
    run([py, "-m", "pip", "download", "-d", house, "pip"])
    run([py, "-m", "pip", "install", "--no-index", "--find-links", house, "--upgrade", "pip"])
    if requirements["build"]:
        run([py, "-m", "pip", "wheel", "-w", house] + requirements["build"])
    if requirements["runtime"]:
        try:
            run([py, "-m", "pip", "wheel", "-w", house] + requirements["runtime"])
        except RuntimeError:
            if spec is None:
                raise
            _fill_by_extra(py, house, spec)
    shutil.rmtree(str(work))


def _fill_by_extra(py, house, spec):
    """vorn's dependencies, then each extra on its own: an extra whose requirements do not build
    for this interpreter (a compiled dependency without a wheel for a free-threaded build, say)
    is recorded with the last line pip said, and the others stay installable."""
    run([py, "-m", "pip", "wheel", "-w", house] + spec["dependencies"])
    missing = {}
    for extra in EXTRAS:
        try:
            run([py, "-m", "pip", "wheel", "-w", house] + spec["extras"][extra])
        except RuntimeError as err:
            lines = [l for l in str(err).splitlines() if l.strip()]
            missing[extra] = lines[-1].strip() if lines else "pip failed"
    (house / MISSING_EXTRAS).write_text(json.dumps(missing, indent=1) + "\n")


def offline(house, *more):
    links = []
    for path in (house,) + more:
        links += ["--find-links", path]
    return ["--no-index"] + links


def build_venv(python, house, install=()):
    """A cached venv of `python` with pip upgraded and `install` installed from `house`; made once,
    never upgraded afterwards (another run may be using it)."""
    def make(dest):
        py = make_venv(python, dest)
        run([py, "-m", "pip", "install"] + offline(house) + ["--upgrade", "pip"] + list(install))
    return cache.ensure(cache_dir() / "venvs" / ("build-" + Path(house).name), make) / "bin" / "python"


TOOLS = ["setuptools>=77", "build", "wheel>=0.40", "auditwheel"]


def tool_venv():
    """The running interpreter's cached venv with the packaging tools: setuptools and build
    (the sdist), wheel (tags) and auditwheel."""
    house = ensure_wheelhouse(sys.executable, {"build": TOOLS, "runtime": []})
    return build_venv(sys.executable, house, TOOLS)


def find_wheel(python):
    facts = interpreter(python)
    # dist/ holds the same ABI for several machines (x86_64 and aarch64 CPython 3.11).
    wheels = sorted(DIST.glob("vorn-*-%s-%s-*manylinux*_%s.whl" % (facts["tag"], facts["abi"], facts["machine"])))
    if not wheels:
        raise FileNotFoundError("no vorn wheel for %s (%s, %s) in %s: run `make wheels` first"
                                % (python, facts["abi"], facts["machine"], DIST))
    return wheels[-1]


def fresh_venv(python, dest, extras=()):
    """A new venv at dest with vorn's wheel for `python` installed, with the given extras; returns its python.

    The wheel comes from dist/ (`make wheels`), every dependency from the interpreter's
    wheelhouse, which `make wheels` filled: nothing is downloaded here.
    """
    dest = Path(dest)
    house = project_wheelhouse(python)
    wheel = find_wheel(python)
    py = make_venv(python, dest)
    # The step the README advises for 3.6's bundled pip; harmless everywhere else.
    run([py, "-m", "pip", "install"] + offline(house) + ["--upgrade", "pip"])
    requirement = "vorn[%s]" % ",".join(extras) if extras else "vorn"
    version = wheel.name.split("-")[1]
    run([py, "-m", "pip", "install"] + offline(house, wheel.parent) + [requirement + "==" + version])
    return py


def serving_venv(python, extras=("uvicorn",)):
    """A cached venv of `python` with vorn's dependencies and `extras`, but not vorn itself:
    for serving the checkout."""
    facts = interpreter(python)
    digest = hashlib.sha256((ROOT / "pyproject.toml").read_bytes()).hexdigest()
    dest = cache_dir() / "venvs" / ("serve-%s-%s" % (facts["abi"], _key(facts["executable"], digest, list(extras))))

    def make(dest):
        py = make_venv(python, dest)
        run([py, "-m", "pip", "install"] + project_requirements(extras)["runtime"])
    return cache.ensure(dest, make) / "bin" / "python"


def wheel_here(spec, sdist, out):
    """The raw wheel of vorn for the running interpreter, built by pip from the sdist in a venv of
    it, as a user's `pip install vorn-*.tar.gz` builds it; returns its path. Run in the interpreter's
    own place (python -m devtools.packaging wheel SPEC SDIST OUT)."""
    python = sys.executable
    house = ensure_wheelhouse(python, spec=spec)
    py = build_venv(python, house)
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("vorn-*.whl"):
        old.unlink()
    run([py, "-m", "pip", "wheel", "--no-deps", "-w", out] + offline(house) + [sdist])
    (raw,) = out.glob("vorn-*.whl")
    return raw


if __name__ == "__main__":
    # Run by devtools in an interpreter's own place, with that interpreter; SPEC is a JSON file
    # of project_spec(), written by devtools (3.6 to 3.10 read no TOML):
    #   wheel SPEC SDIST OUT   builds the raw wheel into OUT (and fills the wheelhouse)
    #   wheelhouse SPEC        fills the wheelhouse only (an interpreter sharing another's wheel)
    try:
        spec = json.loads(Path(sys.argv[2]).read_text()) if len(sys.argv) > 2 else None
        if sys.argv[1:2] == ["wheel"] and len(sys.argv) == 5:
            print(wheel_here(spec, sys.argv[3], sys.argv[4]))
        elif sys.argv[1:2] == ["wheelhouse"] and len(sys.argv) == 3:
            print(ensure_wheelhouse(sys.executable, spec=spec))
        else:
            sys.exit("usage: python -m devtools.packaging wheel SPEC SDIST OUT | wheelhouse SPEC")
    except (RuntimeError, OSError, ValueError) as err:
        sys.exit("packaging: %s" % err)
