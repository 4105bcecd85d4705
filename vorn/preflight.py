# What gunicorn's master checks of a host beyond the VORN_* values, before a worker starts: it
# binds its sockets, writes its pid file and imports the settings module (in a child). Nothing
# here imports Django.
import errno
import json
import os
import socket
import stat
import subprocess
import sys
import time

from vorn.config import EXIT_CONFIG, ConfigError, refuse


# What gunicorn meets after the values pass: each check gives the answer gunicorn's own start
# would give, as one refusal line before a worker starts, instead of its traceback and exit 1 or 3.

# gunicorn tries a port in use this often, a second apart, before it gives up: a restart after a
# crash finds the old workers still holding it for a moment.
BIND_TRIES = 5


def check_binds(binds, name="VORN_BIND", tries=BIND_TRIES, pause=1.0):
    """Binds each address as gunicorn will (SO_REUSEADDR, the same family, the same retries for a
    port in use) and lets it go again."""
    for bind in binds:
        if bind.startswith("unix:"):
            _check_unix(bind[len("unix:"):], name)
            continue
        host, _, port = bind.rpartition(":")
        family = socket.AF_INET6 if host.startswith("[") else socket.AF_INET
        for attempt in range(tries):
            error = _bind_once(family, host.strip("[]"), int(port))
            if error is None or error.errno != errno.EADDRINUSE or attempt == tries - 1:
                break
            time.sleep(pause)
        if isinstance(error, socket.gaierror):
            raise ConfigError("%s: cannot listen on %s: the name does not resolve (%s)" % (name, bind, error.strerror))
        if error is not None:
            raise ConfigError("%s: cannot listen on %s: %s" % (name, bind, _bind_reason(error, int(port))))


def _bind_once(family, host, port):
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
    except OSError as err:
        return err
    finally:
        sock.close()
    return None


def _bind_reason(err, port):
    if err.errno == errno.EADDRINUSE:
        return "the port is taken by another process (%s)" % err.strerror
    if err.errno == errno.EADDRNOTAVAIL:
        return "the address is not one of this machine's (%s)" % err.strerror
    if err.errno in (errno.EACCES, errno.EPERM) and port < 1024:
        return ("ports below 1024 need privileges this user (uid %d) does not have (%s): use a port from "
                "1024 up, nginx reaches any" % (os.getuid(), err.strerror))
    return err.strerror or str(err)


def _check_unix(path, name):
    if not os.path.isabs(path):
        raise ConfigError("%s: unix:%s is relative: give the socket's absolute path" % (name, path))
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        raise ConfigError("%s: unix:%s: the directory %s does not exist" % (name, path, directory))
    if not os.access(directory, os.W_OK | os.X_OK):
        raise ConfigError("%s: unix:%s: this user (uid %d) cannot create files in %s"
                          % (name, path, os.getuid(), directory))
    if os.path.lexists(path) and not _is_socket(path):
        raise ConfigError("%s: unix:%s exists and is not a socket" % (name, path))


def _is_socket(path):
    return stat.S_ISSOCK(os.lstat(path).st_mode)


def check_pidfile(path, name="VORN_PIDFILE"):
    if path is None:
        return
    if not os.path.isabs(path):
        raise ConfigError("%s=%r is relative: give an absolute path (such as /run/vorn/gunicorn.pid), "
                          "which does not depend on where the server starts" % (name, path))
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        raise ConfigError("%s=%r: the directory %s does not exist" % (name, path, directory))
    if not os.access(directory, os.W_OK | os.X_OK):
        raise ConfigError("%s=%r: this user (uid %d) cannot write in %s" % (name, path, os.getuid(), directory))
    if os.path.isdir(path):
        raise ConfigError("%s=%r is a directory: name the file" % (name, path))


# Imports the settings module in a child of the caller's interpreter and path, so the answer is
# the workers' without the caller (a gunicorn master) loading Django or vorn: what the master
# imports its workers inherit, and a reload would serve the old code.
_IMPORT_SETTINGS = r"""
import importlib, json, os, sys
sys.path[:] = json.loads(sys.argv[1])
name = os.environ["DJANGO_SETTINGS_MODULE"]
try:
    import django
    importlib.import_module(name)
except Exception as err:
    text = str(err).strip().splitlines()
    sys.stderr.write("vorn: DJANGO_SETTINGS_MODULE=%r cannot be imported: %s%s\n"
                     % (name, type(err).__name__, ": " + text[0] if text else ""))
    sys.exit(78)
"""


def check_settings_module(environ=None, path=None, timeout=120):
    environ = os.environ if environ is None else environ
    env = dict(environ)
    env.setdefault("DJANGO_SETTINGS_MODULE", "vorn.settings")
    name = env["DJANGO_SETTINGS_MODULE"]
    try:
        proc = subprocess.run([sys.executable, "-c", _IMPORT_SETTINGS, json.dumps(sys.path if path is None else path)],
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, universal_newlines=True)
    except (OSError, subprocess.TimeoutExpired) as err:
        raise ConfigError("DJANGO_SETTINGS_MODULE=%r: could not check it in %s: %s" % (name, sys.executable, err))
    if proc.returncode == 0:
        return
    lines = [line for line in proc.stderr.splitlines() if line.strip()]
    # The settings' own refusal (a VORN_* value) or the import's, already one line.
    if proc.returncode == EXIT_CONFIG and lines and lines[-1].startswith("vorn: "):
        raise ConfigError(lines[-1][len("vorn: "):])
    raise ConfigError("DJANGO_SETTINGS_MODULE=%r: importing it failed with exit status %s%s"
                      % (name, proc.returncode, ": " + lines[-1].strip() if lines else ""))


def preflight(env, environ=None):
    """What gunicorn's master checks of a host beyond the values; refuses with one line and 78."""
    try:
        # Sockets handed down (a binary upgrade's new master, systemd's socket activation) are bound.
        environ = os.environ if environ is None else environ
        if not environ.get("GUNICORN_FD") and not environ.get("LISTEN_FDS"):
            check_binds(env.bind)
        check_pidfile(env.pidfile)
        check_settings_module(environ)
    except ConfigError as err:
        refuse(err)
