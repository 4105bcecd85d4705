# The VORN_* environment of a vorn process, read and checked in one place.
#
# Django's settings, the gunicorn configuration and `python -m vorn` all start here, so a bad
# value is refused the same way wherever vorn starts: one line on stderr, exit status 78
# (EX_CONFIG), which the systemd unit lists in RestartPreventExitStatus so that a host with a
# broken configuration is not restarted in a loop. Nothing here imports Django: the gunicorn
# master checks the environment before it forks, without loading the application. The
# environment file is vorn/envfile.py's; what gunicorn's start meets beyond the values (its
# sockets, its pid file, the settings module) is checked by vorn/preflight.py.
import ipaddress
import re
import sys
from urllib.parse import urlsplit

from vorn import limits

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
# Debug pages on a host others reach: only with this switch, whose name says what it does.
UNSAFE_DEBUG = "VORN_UNSAFE_DEBUG_ON_PUBLIC_HOST"

# A host name, an IPv4 address, a ".domain" pattern (the domain and its subdomains) or a
# bracketed IPv6 address: what Django's ALLOWED_HOSTS matches a request's host against.
_HOST = re.compile(r"^(\.?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*|\[[0-9a-f:.]+\])$")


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
        self.max_body_size = number(environ, "VORN_MAX_BODY_SIZE", limits.DEFAULT_MAX_BODY_SIZE, low=1)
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
