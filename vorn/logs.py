# Log records of a vorn process as operators read them: on stderr (the journal under systemd),
# one format for Django's, gunicorn's and uvicorn's lines, as text or as one JSON object per line
# for log shippers (VORN_LOG_FORMAT=json). A line about a request carries the request's id, the
# X-Request-ID nginx sets and logs, so one id finds the request on the edge and on the host.
import json
import logging
import re
import time

# What nginx's $request_id looks like, with room for other proxies' ids; anything else a client
# sent is not repeated into the log.
_REQUEST_ID = re.compile(r"^[A-Za-z0-9._:-]{1,128}$")
# Control characters a client can put into a path or a header value: never a line of their own.
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
NO_ID = "-"


def request_id(request):
    """The id of the request a record is about, or NO_ID."""
    meta = getattr(request, "META", None)
    value = meta.get("HTTP_X_REQUEST_ID", "") if isinstance(meta, dict) else ""
    return value if _REQUEST_ID.match(value) else NO_ID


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
        record.message = _escaped(record.message)
        record.request_id = request_id(getattr(record, "request", None))
        return super().formatMessage(record)


class JSONFormatter(logging.Formatter):
    """One JSON object per record, on one line: a traceback is a field, never extra lines."""

    def format(self, record):
        entry = {
            "time": _utc(record),
            "level": record.levelname,
            "logger": record.name,
            "pid": record.process,
            "message": record.getMessage(),
        }
        status = getattr(record, "status_code", None)
        if status is not None:
            entry["status"] = status
        request = getattr(record, "request", None)
        if request is not None and hasattr(request, "path"):
            entry["method"] = getattr(request, "method", None)
            entry["path"] = request.path
            entry["request_id"] = request_id(request)
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        elif record.exc_text:
            entry["exception"] = record.exc_text
        return json.dumps(entry, ensure_ascii=False, default=str)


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
                record.msg = "%s (%s%s)" % (record.getMessage(), type(error).__name__,
                                            ": " + reason[0] if reason else "")
                record.args = ()
            record.exc_info = None
            record.exc_text = None
        if record.name == "django.security.DisallowedHost":
            # The setting an operator edits is the variable, not Django's name for it.
            record.msg = str(record.msg).replace(" to ALLOWED_HOSTS.", " to VORN_ALLOWED_HOSTS.")
        return True


# Kept for configurations written against earlier releases.
DropTraceback = Refusals

FORMATTERS = {"text": TextFormatter, "json": JSONFormatter}


def config(level, fmt):
    """Django's LOGGING for a level (DEBUG ... CRITICAL) and a format ("text" or "json")."""
    handler = {"class": "logging.StreamHandler", "stream": "ext://sys.stderr", "formatter": fmt,
               "filters": ["refusals"]}
    return {
        "version": 1,
        # Servers' own loggers (uvicorn's, gunicorn's) keep their handlers.
        "disable_existing_loggers": False,
        "filters": {"refusals": {"()": "vorn.logs.Refusals"}},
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
        "handlers": {"stderr": {"class": "logging.StreamHandler", "stream": "ext://sys.stderr", "formatter": "vorn"}},
        "root": {"handlers": ["stderr"], "level": level},
        "loggers": {
            "gunicorn.error": {"handlers": ["stderr"], "level": level, "propagate": False},
            # None: nginx keeps the access log.
            "gunicorn.access": {"handlers": [], "level": "CRITICAL", "propagate": False},
        },
    }
