# Shared by the deployment tests: which interpreter serves which Django line, and venvs of them.
import os
import subprocess
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]

# The Django line each interpreter takes (as the package's dependencies choose it).
DJANGO_LINES = [("3.2", (3, 6), (3, 7)), ("4.2", (3, 8), (3, 9)), ("5.2", (3, 10), (3, 11)), ("6.1", (3, 12), (9, 99))]


def interpreters():
    """[(tag, python)] that ctest passed in VORN_DEPLOY_PYTHONS ("tag=path tag=path ..."), in order."""
    found = []
    for item in os.environ.get("VORN_DEPLOY_PYTHONS", "").split():
        tag, _, python = item.partition("=")
        if python and os.access(python, os.X_OK):
            found.append((tag, python))
    if not found:
        found.append(("debian", "/usr/bin/python3"))
    return found


def version_of(python):
    out = subprocess.run([python, "-c", "import sys; print('%d %d' % sys.version_info[:2])"],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return tuple(int(x) for x in out.split())


def line_of(version):
    for line, low, high in DJANGO_LINES:
        if low <= version <= high:
            return line
    return None


def one_interpreter_per_line():
    """{Django line: (tag, python)}: the first interpreter present for every line."""
    chosen = {}
    for tag, python in interpreters():
        line = line_of(version_of(python))
        if line is not None and line not in chosen:
            chosen[line] = (tag, python)
    return chosen


def cache_dir():
    return Path(os.environ.get("VORN_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "vorn"))


def venv_with_vorn(python, dest, extras=()):
    """Path of the python of a new venv at dest with vorn installed (and the extras' servers)."""
    sys.path.insert(0, str(REPO_ROOT))
    try:
        from tests.support.venvs import fresh_venv
    except ImportError:
        fresh_venv = None
    finally:
        sys.path.pop(0)
    if fresh_venv is not None:
        return Path(fresh_venv(python, dest, extras))
    return _interim_venv(python, Path(dest), extras)


def _interim_venv(python, dest, extras):
    # Until the package installs from dist/: Django of the interpreter's line (and the servers)
    # from the index, and the checkout's package with the module built in place.
    line = line_of(version_of(python))
    subprocess.run([python, "-m", "venv", str(dest)], check=True, timeout=300)
    vpython = dest / "bin" / "python"
    wants = ["django~=%s.0" % line]
    if "gunicorn" in extras:
        wants += ["gunicorn", "uvicorn", "uvicorn-worker"]
    if "uvicorn" in extras:
        wants += ["uvicorn"]
    subprocess.run([str(vpython), "-m", "pip", "install", "-q", "--disable-pip-version-check"] + wants,
                   check=True, timeout=600, stdout=subprocess.DEVNULL)
    site = subprocess.run([str(vpython), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    suffix = subprocess.run([str(vpython), "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            capture_output=True, text=True, check=True).stdout.strip()
    target = Path(site) / "vorn"
    target.mkdir()
    for name in ("__init__.py", "settings.py", "urls.py", "views.py", "asgi" + suffix):
        (target / name).write_bytes((REPO_ROOT / "vorn" / name).read_bytes())
    return vpython
