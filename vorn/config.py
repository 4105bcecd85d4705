# The VORN_* environment of a vorn process, read and checked in one place.
#
# Django's settings, the gunicorn configuration and `python -m vorn` all start here, so a bad
# value is refused the same way wherever vorn starts: one line on stderr, exit status 78
# (EX_CONFIG), which the systemd unit lists in RestartPreventExitStatus so that a host with a
# broken configuration is not restarted in a loop. Nothing here imports Django: the gunicorn
# master checks the environment before it forks, without loading the application.
import errno
import ipaddress
import json
import logging
import os
import re
import socket
import stat
import subprocess
import sys
import time
from urllib.parse import urlsplit

# sysexits.h: "configuration error".
EXIT_CONFIG = 78

# The one set of spellings every VORN_* switch takes, in any case. Unset or empty is the
# switch's default. The words stay because VORN_DEBUG has always taken them.
ON = ("1", "true", "yes", "on")
OFF = ("0", "false", "no", "off")

# Development-only fallback key. The prefix is the one Django's `check --deploy` flags
# (security.W009); a public host refuses it below.
DEV_SECRET_KEY = "django-insecure-vorn-development-key-do-not-use-in-production"
# Keys published in this repository, now or before: never a secret.
PUBLIC_KEYS = frozenset({DEV_SECRET_KEY, "vorn-insecure-development-key-do-not-use-in-production"})
# Django's own rule for a strong key (security.W009): at least 50 characters, at least 5
# different ones, and not the prefix of its generated development keys.
KEY_MIN_LENGTH = 50
KEY_MIN_UNIQUE = 5
KEY_INSECURE_PREFIX = "django-insecure-"

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "[::1]")
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")
LOG_FORMATS = ("text", "json")
DEFAULT_ENV_FILE = "/etc/vorn/vorn.env"
# Marks a process (and its children) whose environment file has been read, and one that has said
# which: a gunicorn master says it once, its workers inherit the mark and stay quiet.
_READ = "_vorn_env_file_read"
SAID = "_vorn_env_file_said"
# Debug pages on a host others reach: only with this switch, whose name says what it does.
UNSAFE_DEBUG = "VORN_UNSAFE_DEBUG_ON_PUBLIC_HOST"

# A host name, an IPv4 address, a ".domain" pattern (the domain and its subdomains) or a
# bracketed IPv6 address: what Django's ALLOWED_HOSTS matches a request's host against.
_HOST = re.compile(r"^(\.?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*|\[[0-9a-f:.]+\])$")
_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class ConfigError(Exception):
    """A value vorn will not start with; str() is the one line that says which and why."""


def refuse(error, stream=None):
    """Prints the refusal and stops the process with EX_CONFIG."""
    stream = stream or sys.stderr
    stream.write("vorn: %s\n" % error)
    stream.flush()
    raise SystemExit(EXIT_CONFIG)


def switch(environ, name, default=False):
    value = environ.get(name, "").strip()
    if value == "":
        return default
    if value.lower() in ON:
        return True
    if value.lower() in OFF:
        return False
    raise ConfigError("%s=%r: a switch takes %s (on) or %s (off), or is left unset"
                      % (name, value, "/".join(ON), "/".join(OFF)))


def items(environ, name):
    """A comma-separated list; an empty entry is refused (a stray comma hides a lost value)."""
    raw = environ.get(name, "")
    if not raw.strip():
        return []
    entries = [entry.strip() for entry in raw.split(",")]
    if "" in entries:
        raise ConfigError("%s=%r has an empty entry: separate the values with single commas" % (name, raw))
    return entries


def hosts(environ, name="VORN_ALLOWED_HOSTS"):
    found = items(environ, name)
    for host in found:
        if host == "*":
            continue
        if any(c.isspace() for c in host):
            raise ConfigError("%s: %r holds a space: separate host names with commas (a.example,b.example)"
                              % (name, host))
        if "://" in host or "/" in host:
            raise ConfigError("%s: %r is a URL: give the bare host name (vorn.example.org), "
                              "without scheme or path" % (name, host))
        if not _HOST.match(host.lower()):
            raise ConfigError("%s: %r is not a host name, a .domain pattern, an IP address or *; "
                              "a port does not belong here" % (name, host))
    return found


def origins(environ, name="VORN_CSRF_TRUSTED_ORIGINS"):
    found = items(environ, name)
    for origin in found:
        parts = urlsplit(origin)
        if parts.scheme not in ("http", "https") or not parts.netloc or parts.path not in ("", "/") \
                or parts.query or parts.fragment or any(c.isspace() for c in origin):
            raise ConfigError("%s: %r is not an origin: give scheme and host, such as https://vorn.example.org"
                              % (name, origin))
    return [origin.rstrip("/") for origin in found]


def number(environ, name, default, low=0, high=None):
    value = environ.get(name, "").strip()
    if value == "":
        return default
    try:
        result = int(value, 10)
    except ValueError:
        result = None
    if result is None or result < low or (high is not None and result > high):
        bound = "%d or more" % low if high is None else "from %d to %d" % (low, high)
        raise ConfigError("%s=%r: a whole number %s" % (name, value, bound))
    return result


def binds(environ, name="VORN_BIND", default="127.0.0.1:8000"):
    """Addresses gunicorn listens on: HOST:PORT, [IPv6]:PORT or unix:PATH, comma-separated."""
    found = items(environ, name) or [default]
    for bind in found:
        if bind.startswith("unix:") and len(bind) > len("unix:"):
            continue
        host, colon, port = bind.rpartition(":")
        ok = bool(colon and host and port.isdigit() and 0 < int(port) < 65536)
        if ok and host.startswith("["):
            ok = host.endswith("]") and _is_ip(host[1:-1])
        elif ok:
            ok = _HOST.match(host.lower()) is not None and not host.startswith(".")
        if not ok:
            raise ConfigError("%s: %r is not HOST:PORT, [IPv6]:PORT or unix:PATH" % (name, bind))
    return found


def _is_ip(text):
    try:
        ipaddress.ip_address(text)
    except ValueError:
        return False
    return True


def forwarded_ips(environ, name="VORN_FORWARDED_ALLOW_IPS", default="127.0.0.1"):
    found = items(environ, name) or [default]
    for ip in found:
        if ip == "*":
            continue
        try:
            ipaddress.ip_network(ip, strict=False)
        except ValueError:
            raise ConfigError("%s: %r is not an IP address (give the proxy's addresses, comma-separated)"
                              % (name, ip))
    return found


def choice(environ, name, allowed, default):
    value = environ.get(name, "").strip()
    if value == "":
        return default
    for option in allowed:
        if value.lower() == option.lower():
            return option
    raise ConfigError("%s=%r: one of %s" % (name, value, ", ".join(allowed)))


def key_is_strong(key):
    return (len(key) >= KEY_MIN_LENGTH and len(set(key)) >= KEY_MIN_UNIQUE
            and not key.startswith(KEY_INSECURE_PREFIX))


class Config:
    """Every VORN_* value of a process, checked. Attributes are named after the variables."""

    def __init__(self, environ):
        self.debug = switch(environ, "VORN_DEBUG")
        self.allowed_hosts = hosts(environ) or list(LOOPBACK_HOSTS)
        self.csrf_trusted_origins = origins(environ)
        self.behind_tls_proxy = switch(environ, "VORN_BEHIND_TLS_PROXY")
        self.hsts_include_subdomains = switch(environ, "VORN_HSTS_INCLUDE_SUBDOMAINS")
        self.hsts_preload = switch(environ, "VORN_HSTS_PRELOAD")
        if (self.hsts_include_subdomains or self.hsts_preload) and not self.behind_tls_proxy:
            raise ConfigError("VORN_HSTS_INCLUDE_SUBDOMAINS and VORN_HSTS_PRELOAD need VORN_BEHIND_TLS_PROXY=1: "
                              "HSTS is sent only over HTTPS")
        if self.hsts_preload and not self.hsts_include_subdomains:
            raise ConfigError("VORN_HSTS_PRELOAD=1 needs VORN_HSTS_INCLUDE_SUBDOMAINS=1: browsers' preload "
                              "lists take a domain only with all its subdomains")
        self.log_level = choice(environ, "VORN_LOG_LEVEL", LOG_LEVELS, "INFO")
        self.log_format = choice(environ, "VORN_LOG_FORMAT", LOG_FORMATS, "text")
        self.bind = binds(environ)
        self.workers = number(environ, "VORN_WORKERS", None, low=1, high=1024)
        self.worker_timeout = number(environ, "VORN_WORKER_TIMEOUT", 30, low=1)
        self.graceful_timeout = number(environ, "VORN_GRACEFUL_TIMEOUT", 30, low=0)
        self.keepalive = number(environ, "VORN_KEEPALIVE", 75, low=1)
        # Bytes of request body a host takes (vorn.serve refuses more with 413): nginx's 1 MiB.
        self.max_body_size = number(environ, "VORN_MAX_BODY_SIZE", 1024 * 1024, low=1)
        self.forwarded_allow_ips = forwarded_ips(environ)
        self.pidfile = environ.get("VORN_PIDFILE", "").strip() or None
        self.secret_key = environ.get("VORN_SECRET_KEY", "").strip() or DEV_SECRET_KEY
        self.unsafe_debug = switch(environ, UNSAFE_DEBUG)
        self.public = any(h not in LOOPBACK_HOSTS for h in self.allowed_hosts)
        if self.public and self.debug and not self.unsafe_debug:
            # Debug pages show settings, paths and versions to whoever reaches them, whatever the key.
            raise ConfigError(
                "VORN_DEBUG is on with VORN_ALLOWED_HOSTS beyond loopback (%s): debug pages would show this "
                "host's settings, paths and versions to anyone who reaches it; turn VORN_DEBUG off (or serve "
                "loopback only), or set %s=1 if you truly mean to expose them"
                % (",".join(self.allowed_hosts), UNSAFE_DEBUG))
        if self.public:
            self._check_key()

    def _check_key(self):
        # A key anyone can read or guess lets anyone forge what it signs: on a host others reach
        # (debug off, hosts beyond loopback) vorn does not start with one.
        why = None
        if self.secret_key in PUBLIC_KEYS:
            why = "is not set or is the public development key"
        elif not key_is_strong(self.secret_key):
            why = ("is too weak (Django's rule: at least %d characters, %d different ones, not starting "
                   "with %r)" % (KEY_MIN_LENGTH, KEY_MIN_UNIQUE, KEY_INSECURE_PREFIX))
        if why:
            raise ConfigError(
                "VORN_SECRET_KEY %s: with VORN_ALLOWED_HOSTS beyond loopback (%s) vorn will "
                "not start; set VORN_SECRET_KEY to a long random secret (python3 -c 'import secrets; "
                "print(secrets.token_urlsafe(50))')" % (why, ",".join(self.allowed_hosts)))


def parse_env_file(path):
    """{name: value} of a systemd-style environment file (NAME=VALUE lines, # or ; comments)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as err:
        raise ConfigError("VORN_ENV_FILE: cannot read %s: %s" % (path, getattr(err, "strerror", None) or err))
    values = {}
    for number_, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text[0] in "#;":
            continue
        name, equals, value = text.partition("=")
        name, value = name.strip(), value.strip()
        if not equals or not _NAME.match(name):
            raise ConfigError("%s:%d: not NAME=VALUE: %r" % (path, number_, line))
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        values[name] = value
    return values


def load_env_file(environ=None, default=None):
    """Puts VORN_ENV_FILE's values into the environment, as systemd's EnvironmentFile= does; a
    variable the process was started with wins over the file. Without VORN_ENV_FILE, `default`
    is read when it exists: the deployed host's commands pass /etc/vorn/vorn.env, development
    passes nothing, so a tried deployment on the same machine does not change what a developer
    runs. Read once per process: gunicorn rereads its configuration on HUP, but a changed
    environment takes a restart, under systemd or not. Returns the file read, or None."""
    environ = os.environ if environ is None else environ
    if _READ in environ:
        return None
    path = environ.get("VORN_ENV_FILE")
    if path is None:
        path = default if default and os.path.exists(default) else ""
    if path.strip():
        for name, value in parse_env_file(path).items():
            environ.setdefault(name, value)
    environ[_READ] = path
    return path or None


def env_file_line(environ, default=None):
    """The one line that says which environment file this process read."""
    path = environ.get(_READ, "")
    if path:
        how = "named by VORN_ENV_FILE" if environ.get("VORN_ENV_FILE") is not None else "the host's default"
        return "vorn: environment file %s (%s); variables set in the process win over it" % (path, how)
    if environ.get("VORN_ENV_FILE") is not None:
        return "vorn: no environment file (VORN_ENV_FILE is empty)"
    if default:
        return "vorn: no environment file (%s does not exist; VORN_ENV_FILE names one)" % default
    return "vorn: no environment file (development reads none unless VORN_ENV_FILE names one)"


def checked(environ=None, env_file=False, default=None, stream=None, announce=True):
    """The Config of this process, or the refusal line and exit status 78. With env_file, the
    environment file is read first (see load_env_file) and, once the values pass, the process
    says in one line which file it read (announce=False: the caller does, after its own checks);
    a refusal names the file instead."""
    environ = os.environ if environ is None else environ
    try:
        if env_file:
            load_env_file(environ, default)
        result = Config(environ)
    except ConfigError as err:
        path = environ.get(_READ)
        refuse("%s (environment file %s)" % (err, path) if path else err, stream)
    if env_file and announce:
        say_env_file(result, environ, default, stream)
    return result


def say_env_file(result, environ=None, default=None, stream=None):
    """Once per process tree: which environment file was read, and the unsafe switch if it is on."""
    environ = os.environ if environ is None else environ
    if SAID in environ:
        return
    environ[SAID] = "1"
    stream = stream or sys.stderr
    # A log line like every other of the process (VORN_LOG_FORMAT), written before logging is set up.
    from vorn import logs

    formatter = logs.FORMATTERS[result.log_format]()
    said = [(logging.INFO, env_file_line(environ, default)[len("vorn: "):])]
    if result.debug and result.unsafe_debug and result.public:
        said.append((logging.WARNING, "%s=1: debug pages are served to anyone who reaches %s"
                     % (UNSAFE_DEBUG, ",".join(result.allowed_hosts))))
    for level, message in said:
        record = logging.LogRecord("vorn.config", level, __file__, 0, message, (), None)
        stream.write(formatter.format(record) + "\n")
    stream.flush()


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
