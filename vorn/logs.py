# Log records of a vorn process as operators read them: on stderr (the journal under systemd),
# as text or as one JSON object per line for log shippers (VORN_LOG_FORMAT=json).
import json
import logging
import time


class JSONFormatter(logging.Formatter):
    """One JSON object per record, on one line: a traceback is a field, never extra lines."""

    def format(self, record):
        entry = {
            "time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created)) + ".%03dZ" % record.msecs,
            "level": record.levelname,
            "logger": record.name,
            "message": record.getMessage(),
        }
        status = getattr(record, "status_code", None)
        if status is not None:
            entry["status"] = status
        request = getattr(record, "request", None)
        if request is not None and hasattr(request, "path"):
            entry["method"] = getattr(request, "method", None)
            entry["path"] = request.path
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        elif record.exc_text:
            entry["exception"] = record.exc_text
        return json.dumps(entry, ensure_ascii=False, default=str)


class DropTraceback(logging.Filter):
    """For the security loggers: a refused Host or a forged token is one line saying what was
    refused; the stack that refused it is Django's own and the same every time."""

    def filter(self, record):
        record.exc_info = None
        record.exc_text = None
        return True


def config(level, fmt):
    """Django's LOGGING for a level (DEBUG ... CRITICAL) and a format ("text" or "json")."""
    handler = {"class": "logging.StreamHandler", "stream": "ext://sys.stderr", "formatter": fmt}
    return {
        "version": 1,
        # Servers' own loggers (uvicorn's, gunicorn's) keep their handlers.
        "disable_existing_loggers": False,
        "filters": {"drop_traceback": {"()": "vorn.logs.DropTraceback"}},
        "formatters": {
            "text": {"format": "%(asctime)s %(levelname)s %(name)s: %(message)s"},
            "json": {"()": "vorn.logs.JSONFormatter"},
        },
        "handlers": {
            "stderr": handler,
            "stderr_short": dict(handler, filters=["drop_traceback"]),
        },
        "root": {"handlers": ["stderr"], "level": level},
        "loggers": {
            # Request errors (a 500 with its traceback) and everything else of Django's.
            "django": {"handlers": ["stderr"], "level": level, "propagate": False},
            # DisallowedHost with the host it refused, CSRF and other suspicious requests.
            "django.security": {"handlers": ["stderr_short"], "level": level, "propagate": False},
        },
    }
