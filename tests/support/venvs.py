# Venvs with vorn installed the way users install it: the wheel from dist/, dependencies from a cached wheelhouse.
#
# Everything downloaded lives outside the repository under cache_dir(), keyed by what it
# holds, so only the first run of a machine reaches the package index. pip runs with the
# machine's own pip configuration switched off: a site's extra find-links or indexes must
# not decide what vorn is built or tested with.
import hashlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
# Every extra's requirements go into each wheelhouse, so any of them installs offline.
EXTRAS = ("uvicorn", "daphne", "hypercorn", "gunicorn")
PIP_TIMEOUT = 900
# The Django line each interpreter's install takes (pyproject.toml's markers): (line, lowest, highest).
DJANGO_LINES = [("3.2", (3, 6), (3, 7)), ("4.2", (3, 8), (3, 9)), ("5.2", (3, 10), (3, 11)), ("6.1", (3, 12), (9, 99))]
NEWEST_DJANGO_LINE = DJANGO_LINES[-1][0]


def django_line(version):
    """The Django line an interpreter of version (major, minor) installs, or None."""
    for line, low, high in DJANGO_LINES:
        if low <= tuple(version) <= high:
            return line
    return None


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(os.environ.get("VORN_CACHE") or Path(base) / "vorn")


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
             "'free_threaded': bool(sysconfig.get_config_var('Py_GIL_DISABLED'))}))")
    facts = json.loads(run([python, "-c", probe], env=pip_env()))
    major, minor = facts["minor"]
    facts["tag"] = "cp%d%d" % (major, minor)
    facts["abi"] = facts["tag"] + ("m" if (major, minor) < (3, 8) else "") + ("t" if facts["free_threaded"] else "")
    return facts


def _key(*parts):
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()[:16]


def project_requirements(extras=EXTRAS):
    """Build requirements, dependencies and the extras' requirements, from pyproject.toml."""
    text = (ROOT / "pyproject.toml").read_text()
    try:
        import tomllib
    except ImportError:  # before 3.11
        import tomli as tomllib
    data = tomllib.loads(text)
    data_extras = data["project"]["optional-dependencies"]
    return {
        "build": list(data["build-system"]["requires"]),
        "runtime": list(data["project"]["dependencies"]) + [r for e in extras for r in data_extras[e]],
    }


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
    if house is None or not (house / ".complete").exists():
        raise FileNotFoundError("no wheelhouse of vorn's requirements for %s: run `make wheels` first" % python)
    return house


def make_venv(python, dest):
    """A new venv at dest made by `python`; returns the venv's interpreter."""
    if dest.exists():
        shutil.rmtree(str(dest))
    # Debian's interpreters need python3-venv for ensurepip; say so rather than fail obscurely.
    try:
        run([python, "-m", "venv", dest], env=pip_env(), timeout=300)
    except RuntimeError as err:
        raise RuntimeError("cannot make a venv with %s (on Debian: apt-get install python3-venv)\n%s" % (python, err))
    return dest / "bin" / "python"


def ensure_wheelhouse(python, requirements=None):
    """Fills (once) and returns the wheelhouse of `python` for `requirements`, by default vorn's own.

    vorn's holds an up-to-date pip (3.6's bundled 18.1 predates the build interface most of the
    ecosystem uses), the build's own requirements, so building the wheel needs no index either,
    and vorn's dependencies with every extra's.
    """
    project = requirements is None
    requirements = requirements or project_requirements()
    house = wheelhouse_path(python, requirements)
    stamp = house / ".complete"
    if not stamp.exists():
        _fill(python, house, requirements)
        stamp.write_text("ok\n")
    if project:
        _project_pointer(python).write_text(str(house) + "\n")
    return house


def _fill(python, house, requirements):
    house.mkdir(parents=True, exist_ok=True)
    work = cache_dir() / "venvs" / ("fill-" + house.name)
    py = make_venv(python, work)
    run([py, "-m", "pip", "download", "-d", house, "pip"])
    run([py, "-m", "pip", "install", "--no-index", "--find-links", house, "--upgrade", "pip"])
    for group in ("build", "runtime"):
        if requirements[group]:
            run([py, "-m", "pip", "wheel", "-w", house] + requirements[group])
    shutil.rmtree(str(work))


def offline(house, *more):
    links = []
    for path in (house,) + more:
        links += ["--find-links", path]
    return ["--no-index"] + links


def build_venv(python, house, install=()):
    """A cached venv of `python` with pip upgraded and `install` installed from `house`."""
    dest = cache_dir() / "venvs" / ("build-" + house.name)
    py = dest / "bin" / "python"
    if not (dest / ".complete").exists():
        py = make_venv(python, dest)
        run([py, "-m", "pip", "install"] + offline(house) + ["--upgrade", "pip"] + list(install))
        (dest / ".complete").write_text("ok\n")
    return py


TOOLS = ["setuptools>=77", "build", "wheel>=0.40", "auditwheel"]


def tool_venv():
    """The running interpreter's cached venv with the packaging tools: setuptools and build
    (the sdist), wheel (tags) and auditwheel."""
    house = ensure_wheelhouse(sys.executable, {"build": TOOLS, "runtime": []})
    return build_venv(sys.executable, house, TOOLS)


def find_wheel(python):
    facts = interpreter(python)
    wheels = sorted(DIST.glob("vorn-*-%s-%s-*manylinux*.whl" % (facts["tag"], facts["abi"])))
    if not wheels:
        raise FileNotFoundError("no vorn wheel for %s (%s) in %s: run `make wheels` first" % (python, facts["abi"], DIST))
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
    py = dest / "bin" / "python"
    if not (dest / ".complete").exists():
        py = make_venv(python, dest)
        run([py, "-m", "pip", "install"] + project_requirements(extras)["runtime"])
        (dest / ".complete").write_text("ok\n")
    return py


if __name__ == "__main__":
    # `venvs.py serving PYTHON` prints the serving venv's interpreter (scripts/serve.sh).
    if sys.argv[1:2] == ["serving"] and len(sys.argv) == 3:
        print(serving_venv(sys.argv[2]))
    else:
        sys.exit("usage: venvs.py serving PYTHON")
