# Log records of a vorn process as operators read them: on stderr (the journal under systemd),
# one format for Django's, gunicorn's and uvicorn's lines, as text or as one JSON object per line
# for log shippers (VORN_LOG_FORMAT=json). A line about a request carries the request's id, the
# X-Request-ID nginx sets and logs, so one id finds the request on the edge and on the host.
import json
import logging
import re
import sys
import time
import uuid

try:
    from contextvars import ContextVar
except ImportError:  # Python 3.6: lines without the request object go without its id
    class ContextVar:
        def __init__(self, name, default=None):
            self._default = default

        def get(self):
            return self._default

        def set(self, value):
            return None

        def reset(self, token):
            pass

# What nginx's $request_id looks like, with room for other proxies' ids; anything else a client
# sent is not repeated into the log.
_REQUEST_ID = re.compile(r"^[A-Za-z0-9._:-]{1,128}$")
# Control characters a client can put into a path or a header value, C0, DEL and C1 (an 8-bit
# terminal escape is one of them): never a line of their own, never a command to a terminal.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
NO_ID = "-"
# What one record may take of the log, whatever a client sent: the message, then a traceback.
MAX_MESSAGE = 2000
MAX_TRACEBACK = 8000
# The id of the request being served, set by vorn.serve for the task serving it: the server's and
# the framework's lines written before (or without) the request object carry it too.
# Kept on the logging module: gunicorn's master configures its handlers with this module's
# classes and then forgets the module, so a worker's fresh import must find the same variable.
REQUEST_ID = getattr(logging, "_vorn_request_id", None)
if REQUEST_ID is None:
    REQUEST_ID = logging._vorn_request_id = ContextVar("vorn_request_id", default=None)


def valid_request_id(value):
    """value if it looks like a proxy's request id, else None (a client's made-up one)."""
    return value if isinstance(value, str) and _REQUEST_ID.match(value) else None


def request_id(request):
    """The id of the request a record is about, or NO_ID."""
    meta = getattr(request, "META", None)
    value = meta.get("HTTP_X_REQUEST_ID", "") if isinstance(meta, dict) else ""
    return valid_request_id(value) or REQUEST_ID.get() or NO_ID


def _bounded(text, limit):
    if len(text) <= limit:
        return text
    return text[:limit] + "... (%d characters more)" % (len(text) - limit)


def _utc(record):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created)) + ".%03dZ" % record.msecs


def _escaped(text):
    return _CONTROL.sub(lambda m: "\\x%02x" % ord(m.group()) if m.group() not in "\n\r\t"
                        else {"\n": "\\n", "\r": "\\r", "\t": "\\t"}[m.group()], text)


class TextFormatter(logging.Formatter):
    """TIME LEVEL [PID] [REQUEST-ID] LOGGER: MESSAGE, one line; only a 500's traceback follows it."""

    def __init__(self, *args, **kwargs):
        super().__init__("%(asctime)s %(levelname)s [%(process)d] [%(request_id)s] %(name)s: %(message)s")

    def formatTime(self, record, datefmt=None):
        return _utc(record)

    def formatMessage(self, record):
        record.message = _bounded(_escaped(record.message), MAX_MESSAGE)
        record.request_id = getattr(record, "vorn_request_id", None) or request_id(getattr(record, "request", None))
        return super().formatMessage(record)

    def formatException(self, ei):
        return _bounded(super().formatException(ei), MAX_TRACEBACK)


class JSONFormatter(logging.Formatter):
    """One JSON object per record, on one line: a traceback is a field, never extra lines."""

    def format(self, record):
        entry = {
            "time": _utc(record),
            "level": record.levelname,
            "logger": record.name,
            "pid": record.process,
            "message": _bounded(record.getMessage(), MAX_MESSAGE),
        }
        status = getattr(record, "status_code", None)
        if status is not None:
            entry["status"] = status
        request = getattr(record, "request", None)
        if request is not None and hasattr(request, "path"):
            entry["method"] = getattr(request, "method", None)
            entry["path"] = _bounded(request.path, MAX_MESSAGE)
        rid = getattr(record, "vorn_request_id", None) or request_id(request)
        if rid != NO_ID:
            entry["request_id"] = rid
        if record.exc_info:
            entry["exception"] = _bounded(self.formatException(record.exc_info), MAX_TRACEBACK)
        elif record.exc_text:
            entry["exception"] = _bounded(record.exc_text, MAX_TRACEBACK)
        # json escapes C0 alone; DEL and C1 reach a terminal as they are unless escaped too.
        return _C1.sub(lambda m: "\\u%04x" % ord(m.group()), json.dumps(entry, ensure_ascii=False, default=str))


_C1 = re.compile(r"[\x7f-\x9f]")


class Refusals(logging.Filter):
    """A request the site refuses (4xx) is one line saying what and why, never a traceback: the
    stack is Django's own and the same every time, and any client could fill the journal with it.
    The 500s keep theirs."""

    def filter(self, record):
        status = getattr(record, "status_code", None)
        security = record.name.startswith("django.security")
        if security or (isinstance(status, int) and 400 <= status < 500):
            error = record.exc_info[1] if record.exc_info else None
            if error is not None and not security:
                reason = str(error).strip().splitlines()
                message = record.getMessage()
                if reason and reason[0] in message:
                    # Django's message is the error's own (BadRequest): said once.
                    record.msg = "%s (%s)" % (message, type(error).__name__)
                else:
                    record.msg = "%s (%s%s)" % (message, type(error).__name__, ": " + reason[0] if reason else "")
                record.args = ()
            record.exc_info = None
            record.exc_text = None
        if record.name == "django.security.DisallowedHost":
            # The setting an operator edits is the variable, not Django's name for it.
            record.msg = str(record.msg).replace(" to ALLOWED_HOSTS.", " to VORN_ALLOWED_HOSTS.")
        return True


# Kept for configurations written against earlier releases.
DropTraceback = Refusals

# uvicorn's warnings for a request with an Upgrade header it will not upgrade: the site serves no
# WebSocket, so the request is answered as any other and nothing is for the operator to install.
_UPGRADE_ADVICE = ("Unsupported upgrade request.", "No supported WebSocket library detected")
_INVALID = "Invalid HTTP request received."


class ServerLines(logging.Filter):
    """The server's own lines about requests, as operators need them: the malformed request
    uvicorn refuses says why and gets an id of its own (it never reaches the application), and
    the advice to install a WebSocket package for a request that merely asked to upgrade is
    dropped."""

    def filter(self, record):
        if not record.name.startswith("uvicorn"):
            return True
        message = record.getMessage()
        if message.startswith(_UPGRADE_ADVICE):
            return False
        if message == _INVALID:
            # Logged inside the server's except clause: the parser's error is the reason.
            error = sys.exc_info()[1]
            reason = str(error).strip().splitlines() if error is not None else []
            record.msg = "Invalid HTTP request received (%s%s); answered 400" % (
                type(error).__name__ if error is not None else "no reason given", ": " + reason[0] if reason else "")
            record.args = ()
            record.exc_info = None
            if REQUEST_ID.get() is None:
                record.vorn_request_id = uuid.uuid4().hex
        return True

FORMATTERS = {"text": TextFormatter, "json": JSONFormatter}


def config(level, fmt):
    """Django's LOGGING for a level (DEBUG ... CRITICAL) and a format ("text" or "json")."""
    handler = {"class": "logging.StreamHandler", "stream": "ext://sys.stderr", "formatter": fmt,
               "filters": ["refusals", "server_lines"]}
    return {
        "version": 1,
        # Servers' own loggers (uvicorn's, gunicorn's) keep their handlers.
        "disable_existing_loggers": False,
        "filters": {"refusals": {"()": "vorn.logs.Refusals"}, "server_lines": {"()": "vorn.logs.ServerLines"}},
        "formatters": {
            "text": {"()": "vorn.logs.TextFormatter"},
            "json": {"()": "vorn.logs.JSONFormatter"},
        },
        "handlers": {"stderr": handler},
        "root": {"handlers": ["stderr"], "level": level},
        "loggers": {
            # Request errors (a 500 with its traceback, a refused request in one line) and
            # everything else of Django's; the security loggers (DisallowedHost with the host it
            # refused, CSRF and other suspicious requests) are beneath it.
            "django": {"handlers": ["stderr"], "level": level, "propagate": False},
        },
    }


def server_config(level, fmt):
    """gunicorn's logconfig_dict: its lines and its uvicorn workers' in the same format as the
    application's. The classes themselves, not their names: the master must not keep vorn
    imported (see gunicorn.conf.py)."""
    return {
        "version": 1,
        "disable_existing_loggers": False,
        "formatters": {"vorn": {"()": FORMATTERS[fmt]}},
        "filters": {"server_lines": {"()": ServerLines}},
        "handlers": {"stderr": {"class": "logging.StreamHandler", "stream": "ext://sys.stderr", "formatter": "vorn",
                                "filters": ["server_lines"]}},
        "root": {"handlers": ["stderr"], "level": level},
        "loggers": {
            "gunicorn.error": {"handlers": ["stderr"], "level": level, "propagate": False},
            # None: nginx keeps the access log.
            "gunicorn.access": {"handlers": [], "level": "CRITICAL", "propagate": False},
        },
    }
