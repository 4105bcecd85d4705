# gunicorn configuration of a vorn host: gunicorn manages uvicorn workers serving vorn.asgi.
#
#   python -m gunicorn -c /etc/vorn/gunicorn.conf.py
#
# Run it as an unprivileged user who cannot write the installed package (deploy/systemd/vorn.service
# does). Signals to the master: HUP starts new workers on the installed code and stops the old
# ones gracefully; TERM stops gracefully: both let requests in flight finish (up to
# graceful_timeout) before a worker exits.
#
# Every value comes from the environment: the variables the process was started with, then
# VORN_ENV_FILE (by default /etc/vorn/vorn.env when it exists, the file the systemd unit reads),
# so this command and the unit start alike. The master checks every VORN_* value before it
# forks: a bad one stops it with one line and exit status 78, which the unit does not restart on.
import multiprocessing
import os
import sys


def _checked_environment():
    before = set(sys.modules)
    try:
        from vorn import config, logs
    except ImportError as err:
        sys.stderr.write("vorn: cannot import vorn (%s): run gunicorn with the python of the venv vorn is "
                         "installed in\n" % err)
        raise SystemExit(78)
    checked = config.checked(env_file=True)
    formatter = logs.JSONFormatter
    # The workers import vorn themselves, after a HUP from the code installed by then: the
    # master keeps none of its modules for them to inherit.
    for name in set(sys.modules) - before:
        if name == "vorn" or name.startswith("vorn."):
            del sys.modules[name]
    return checked, formatter


_env, _JSONFormatter = _checked_environment()

wsgi_app = "vorn.asgi:application"

# Hosts sit behind deploy/nginx; bind to the address the proxy reaches (loopback by default).
bind = _env.bind
# The usual rule for processes that spend part of a request waiting: 2 x cores + 1.
workers = _env.workers or 2 * multiprocessing.cpu_count() + 1


def _worker_class():
    # The worker moved out of uvicorn into its own package (uvicorn-worker); interpreters
    # whose uvicorn line predates that still have uvicorn.workers.
    try:
        import uvicorn_worker as module

        name = "uvicorn_worker.UvicornWorker"
    except ImportError:
        import uvicorn.workers as module

        name = "uvicorn.workers.UvicornWorker"
    # Django's handler answers no ASGI lifespan events, which uvicorn would otherwise report on
    # every worker's start. Set on the class here, in the master: the workers are forked from it.
    # (A subclass would have to live in an importable module, and older gunicorns take the
    # worker class by name only.)
    module.UvicornWorker.CONFIG_KWARGS = dict(module.UvicornWorker.CONFIG_KWARGS, lifespan="off")
    return name


worker_class = _worker_class()

# A worker that stops answering its master for this long is replaced.
timeout = _env.worker_timeout
# How long HUP and TERM let requests in flight finish before the old workers are killed.
graceful_timeout = _env.graceful_timeout
# Idle keep-alive connections from the proxy stay open longer than the proxy keeps them
# (keepalive_timeout 60s in deploy/nginx/upstream.conf), so it is always the proxy that
# closes one, never a host while the proxy is sending a request on it.
keepalive = _env.keepalive
# The proxy's address: uvicorn takes the client address and scheme from its X-Forwarded-* headers.
forwarded_allow_ips = ",".join(_env.forwarded_allow_ips)

# The code is loaded by each worker, never by the master, so HUP brings in an upgraded package.
preload_app = False

pidfile = _env.pidfile
# Errors to stderr (the journal under systemd); no access log here, nginx keeps one.
errorlog = "-"
loglevel = _env.log_level.lower()
if _env.log_format == "json":
    # gunicorn's own lines (and its workers') as the application's: one JSON object per line.
    logconfig_dict = {
        "version": 1,
        "disable_existing_loggers": False,
        "formatters": {"json": {"()": _JSONFormatter}},
        "handlers": {"stderr": {"class": "logging.StreamHandler", "stream": "ext://sys.stderr", "formatter": "json"}},
        "root": {"handlers": ["stderr"], "level": _env.log_level},
        "loggers": {
            "gunicorn.error": {"handlers": ["stderr"], "level": _env.log_level, "propagate": False},
            # Still none: nginx keeps the access log.
            "gunicorn.access": {"handlers": [], "level": "CRITICAL", "propagate": False},
        },
    }
# Workers' heartbeat files on a memory file system where there is one.
worker_tmp_dir = "/dev/shm" if os.path.isdir("/dev/shm") else None
# gunicorn 24 and later open a control socket under $HOME by default; the service user has no
# home and the signals above are all a host needs.
control_socket_disable = True
