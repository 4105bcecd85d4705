# gunicorn configuration of a vorn host: gunicorn manages uvicorn workers serving vorn.asgi.
#
#   python -m gunicorn -c /etc/vorn/gunicorn.conf.py
#
# Run it as an unprivileged user who cannot write the installed package (deploy/systemd/vorn.service
# does). Signals to the master: HUP starts new workers on the installed code and stops the old
# ones gracefully; TERM stops gracefully: both let requests in flight finish (up to
# graceful_timeout) before a worker exits. Every value below can be set from the environment.
import multiprocessing
import os

wsgi_app = "vorn.asgi:application"

# Hosts sit behind deploy/nginx; bind to the address the proxy reaches (loopback by default).
bind = [os.environ.get("VORN_BIND", "127.0.0.1:8000")]
# The usual rule for processes that spend part of a request waiting: 2 x cores + 1.
workers = int(os.environ.get("VORN_WORKERS") or 2 * multiprocessing.cpu_count() + 1)


def _worker_class():
    # The worker moved out of uvicorn into its own package (uvicorn-worker); interpreters
    # whose uvicorn line predates that still have uvicorn.workers.
    try:
        import uvicorn_worker  # noqa: F401

        return "uvicorn_worker.UvicornWorker"
    except ImportError:
        return "uvicorn.workers.UvicornWorker"


worker_class = _worker_class()

# A worker that stops answering its master for this long is replaced.
timeout = int(os.environ.get("VORN_WORKER_TIMEOUT", "30"))
# How long HUP and TERM let requests in flight finish before the old workers are killed.
graceful_timeout = int(os.environ.get("VORN_GRACEFUL_TIMEOUT", "30"))
# Idle keep-alive connections from the proxy stay open longer than the proxy keeps them
# (keepalive_timeout 60s in deploy/nginx/vorn-upstream.conf), so it is always the proxy that
# closes one, never a host while the proxy is sending a request on it.
keepalive = int(os.environ.get("VORN_KEEPALIVE", "75"))
# The proxy's address: uvicorn takes the client address and scheme from its X-Forwarded-* headers.
forwarded_allow_ips = os.environ.get("VORN_FORWARDED_ALLOW_IPS", "127.0.0.1")

# The code is loaded by each worker, never by the master, so HUP brings in an upgraded package.
preload_app = False

pidfile = os.environ.get("VORN_PIDFILE") or None
# Errors to stderr (the journal under systemd); no access log here, nginx keeps one.
errorlog = "-"
loglevel = os.environ.get("VORN_LOG_LEVEL", "info")
# Workers' heartbeat files on a memory file system where there is one.
worker_tmp_dir = "/dev/shm" if os.path.isdir("/dev/shm") else None
# gunicorn 24 and later open a control socket under $HOME by default; the service user has no
# home and the signals above are all a host needs.
control_socket_disable = True
