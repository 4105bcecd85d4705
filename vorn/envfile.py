# The environment file of a vorn process (VORN_ENV_FILE, systemd's EnvironmentFile= format):
# read once per process before the VORN_* values are checked (vorn/config.py), and the one line
# that says which file was read. Nothing here imports Django.
import logging
import os
import re
import sys

from vorn.config import UNSAFE_DEBUG, Config, ConfigError, refuse

DEFAULT_ENV_FILE = "/etc/vorn/vorn.env"
# Marks a process (and its children) whose environment file has been read, and one that has said
# which: a gunicorn master says it once, its workers inherit the mark and stay quiet.
_READ = "_vorn_env_file_read"
SAID = "_vorn_env_file_said"

_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# The file VORN_ENV_FILE stands for when it names a copy: provisioning checks a new file as a
# temporary copy before the copy replaces the real one, and a refusal names the real one.
CHECKED_AS = "VORN_ENV_FILE_CHECKED_AS"


def parse_env_file(path, name=None):
    """{name: value} of a systemd-style environment file (NAME=VALUE lines, # or ; comments).
    name: what the file is called in a refusal, when path is a copy of it (below)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as err:
        raise ConfigError("VORN_ENV_FILE: cannot read %s: %s" % (path, getattr(err, "strerror", None) or err))
    path = name or path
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
        named = environ.get(CHECKED_AS, "").strip() or None
        for name, value in parse_env_file(path, named).items():
            environ.setdefault(name, value)
        path = named or path
    environ[_READ] = path
    return path or None


def env_file_line(environ, default=None):
    """The one line that says which environment file this process read."""
    path = environ.get(_READ, "")
    if path:
        how = "named by VORN_ENV_FILE" if environ.get("VORN_ENV_FILE") is not None else "the host's default"
        if environ.get(CHECKED_AS, "").strip():
            how = "its new version, VORN_ENV_FILE=%s, checked before it replaces it" % environ["VORN_ENV_FILE"]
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
