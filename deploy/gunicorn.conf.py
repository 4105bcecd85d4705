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
# so this command and the unit start alike; the master says in one line which file it read. It
# checks every VORN_* value before it forks, then what only a start would find out: that it can
# listen where VORN_BIND says, write the pid file, and that the workers can import the settings.
# Each refusal is one line and exit status 78, which the unit does not restart on.
import multiprocessing
import os
import sys

# Set in the master once it has started: gunicorn reruns this file on HUP, when the sockets are
# its own and the workers' code is the upgrade's to prove.
_STARTED = "_vorn_gunicorn_master"


def _checked_environment():
    before = set(sys.modules)
    try:
        from vorn import config, logs
    except ImportError as err:
        sys.stderr.write("vorn: cannot import vorn (%s): run gunicorn with the python of the venv vorn is "
                         "installed in\n" % err)
        raise SystemExit(78)
    checked = config.checked(env_file=True, default=config.DEFAULT_ENV_FILE, announce=False)
    if os.environ.get(_STARTED) != str(os.getpid()):
        # The settings are imported in a child: nothing of Django or vorn enters the master.
        config.preflight(checked)
        os.environ[_STARTED] = str(os.getpid())
    config.say_env_file(checked, default=config.DEFAULT_ENV_FILE)
    logging = logs.server_config(checked.log_level, checked.log_format)
    # The workers import vorn themselves, after a HUP from the code installed by then: the
    # master keeps none of its modules for them to inherit.
    for name in set(sys.modules) - before:
        if name == "vorn" or name.startswith("vorn."):
            del sys.modules[name]
    return checked, logging


_env, _logging = _checked_environment()

# vorn.asgi's application behind the guards of vorn/serve.py (request ids, header and body limits).
wsgi_app = "vorn.serve:application"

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
# Errors to stderr (the journal under systemd); no access log here, nginx keeps one, with the
# request id the hosts' lines carry.
errorlog = "-"
loglevel = _env.log_level.lower()
# gunicorn's own lines (and its workers') in the application's format: one line each.
logconfig_dict = _logging
# Workers' heartbeat files on a memory file system where there is one.
worker_tmp_dir = "/dev/shm" if os.path.isdir("/dev/shm") else None
# gunicorn 24 and later open a control socket under $HOME by default; the service user has no
# home and the signals above are all a host needs.
control_socket_disable = True
