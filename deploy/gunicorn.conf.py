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
import collections
import logging
import math
import multiprocessing
import os
import resource
import sys
import time

# Set in the master once it has started: gunicorn reruns this file on HUP, when the sockets are
# its own and the workers' code is the upgrade's to prove.
_STARTED = "_vorn_gunicorn_master"


def _checked_environment():
    before = set(sys.modules)
    try:
        from vorn import envfile, limits, logs, preflight
    except ImportError as err:
        sys.stderr.write("vorn: cannot import vorn (%s): run gunicorn with the python of the venv vorn is "
                         "installed in\n" % err)
        raise SystemExit(78)
    checked = envfile.checked(env_file=True, default=envfile.DEFAULT_ENV_FILE, announce=False)
    if os.environ.get(_STARTED) != str(os.getpid()):
        # The settings are imported in a child: nothing of Django or vorn enters the master.
        preflight.preflight(checked)
        os.environ[_STARTED] = str(os.getpid())
    envfile.say_env_file(checked, default=envfile.DEFAULT_ENV_FILE)
    logging = logs.server_config(checked.log_level, checked.log_format)
    # The workers import vorn themselves, after a HUP from the code installed by then: the
    # master keeps none of its modules for them to inherit.
    for name in set(sys.modules) - before:
        if name == "vorn" or name.startswith("vorn."):
            del sys.modules[name]
    return checked, logging, limits


_env, _logging, _limits = _checked_environment()

# vorn.asgi's application behind the guards of vorn/serve.py (request ids, header and body limits).
wsgi_app = "vorn.serve:application"

# Hosts sit behind deploy/nginx; bind to the address the proxy reaches (loopback by default).
bind = _env.bind
# The usual rule for processes that spend part of a request waiting: 2 x cores + 1.
workers = _env.workers or 2 * multiprocessing.cpu_count() + 1


# What a client can hold of a host, in each worker (uvicorn bounds none of it: it accepts every
# connection, waits for a request head and a body without a deadline, and parses a head of any
# size that arrives in one read). The edge's limits, so that nothing the edge passes is refused:
# a request head within 10 s of the connection or of its first byte, a body with no pause over
# 10 s (deploy/nginx/vorn.conf's client_header_timeout and client_body_timeout); a request line
# or header line up to 8 KiB and a head up to 32 KiB (large_client_header_buffers 4 8k), with
# room for the few headers the edge adds; above them, and for a request line of an HTTP version
# other than 1.0 and 1.1, 400 and the connection closed.
HEAD_TIMEOUT = 10.0
BODY_TIMEOUT = 10.0
LINE_LIMIT = _limits.MAX_FIELD_BYTES
HEAD_LIMIT = _limits.MAX_HEADER_BYTES + 2 * 1024
# Open files: the unit sets LimitNOFILE (deploy/systemd/vorn.service); started another way the
# soft limit is raised to the hard one, up to OPEN_FILES. Each worker keeps its connections below
# its limit by the listen backlog and a reserve for its own files: asyncio accepts up to a
# backlog's worth of connections at once before any is counted, and one over the cap is closed
# as soon as it is counted (see idle below), so accept() does not run out of descriptors. (Under
# a small limit, 1024 say, it still can in a burst; each worker then logs it once a minute.)
OPEN_FILES = 65536
CONNECTIONS_PER_WORKER = 10000
backlog = 2048
# Repeated events a client can cause (connections closed for the limits above, accept errors)
# are logged at most once a minute each, with how many there were.
LOG_INTERVAL = 60.0


def _open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = OPEN_FILES if hard == resource.RLIM_INFINITY else min(hard, OPEN_FILES)
    if soft != resource.RLIM_INFINITY and soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            soft = want
        except (ValueError, OSError):
            pass
    if soft == resource.RLIM_INFINITY:
        soft = OPEN_FILES
    room = soft - backlog - 1024
    return min(CONNECTIONS_PER_WORKER, room) if room >= 1024 else max(16, soft // 2)


_max_connections = _open_files()


class _Throttled:
    """One kind of repeated event, logged at most once per LOG_INTERVAL."""

    def __init__(self):
        self.last, self.count = -math.inf, 0

    def due(self):
        """How many events to report now (this one and those since the last line), or 0."""
        self.count += 1
        now = time.monotonic()
        if now - self.last < LOG_INTERVAL:
            return 0
        self.last, count, self.count = now, self.count, 0
        return count


_ONCE_A_MINUTE = " (%d since the last such line; at most one a minute)"


class _AcceptErrors(logging.Filter):
    """asyncio logs a traceback for every accept() that fails for want of a descriptor or of
    memory, as many times as the listen backlog (2048) each time the socket is ready: one line
    a minute instead."""

    vorn_accept_errors = True

    def __init__(self):
        super().__init__()
        self.throttle = _Throttled()

    def filter(self, record):
        if not str(record.msg).startswith("socket.accept() out of system resource"):
            return True
        count = self.throttle.due()
        if not count:
            return False
        error = record.exc_info[1] if record.exc_info else None
        record.msg = "socket.accept() out of system resource: %s" + _ONCE_A_MINUTE
        record.args = (error, count)
        record.exc_info = record.exc_text = None
        return True


def _throttle_accept_errors():
    log = logging.getLogger("asyncio")
    for item in list(log.filters):
        if getattr(item, "vorn_accept_errors", False):  # from before a HUP
            log.removeFilter(item)
    log.addFilter(_AcceptErrors())


_throttle_accept_errors()


def _guarded(base):
    """uvicorn's h11 protocol with the limits above."""
    import h11

    server_log = logging.getLogger("uvicorn.error")
    over_cap, too_slow = _Throttled(), _Throttled()
    # The worker's connections that hold no request (a head not complete yet, or idle between
    # requests), oldest first: at the cap the oldest of them gives way to a new connection, as
    # nginx frees its idle ones when it runs out, so connections left idle do not keep out a
    # client that sends its request at once. With none to give way, the new one is closed.
    idle = collections.OrderedDict()

    class Head(h11.Connection):
        # h11 refuses an incomplete head over its limit but parses one of any size that arrives
        # at once: the sizes are checked on the parsed request too. It also takes any HTTP/x.y
        # request line as HTTP/1.1.
        def next_event(self):
            event = super().next_event()
            if type(event) is h11.Request:
                if event.http_version not in (b"1.0", b"1.1"):
                    raise h11.RemoteProtocolError("unsupported HTTP version", error_status_hint=505)
                lines = [len(event.method) + len(event.target) + 10]
                lines += [len(name) + len(value) + 4 for name, value in event.headers.raw_items()]
                if max(lines) > LINE_LIMIT or sum(lines) > HEAD_LIMIT:
                    raise h11.RemoteProtocolError("request head too large", error_status_hint=431)
            return event

    class GuardedH11Protocol(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.conn = Head(h11.SERVER, HEAD_LIMIT)
            self._vorn_timer = None

        def connection_made(self, transport):
            if len(self.connections) >= _max_connections:
                count = over_cap.due()
                if count:
                    server_log.warning("connection closed: %d connections open in this worker"
                                       + _ONCE_A_MINUTE, _max_connections, count)
                if not idle:
                    self.transport = transport
                    transport.abort()
                    return
                idle.popitem(last=False)[0].transport.abort()
            super().connection_made(transport)
            idle[self] = None
            self._vorn_arm(HEAD_TIMEOUT)

        def data_received(self, data):
            super().data_received(data)
            state = self.conn.their_state
            if self.transport.is_closing():
                self._vorn_cancel()
            elif state is h11.IDLE:
                # A head in progress: one deadline for all of it, from its first byte.
                if self._vorn_timer is None:
                    self._vorn_arm(HEAD_TIMEOUT)
            elif state is h11.SEND_BODY:
                self._vorn_arm(BODY_TIMEOUT)
            else:
                self._vorn_cancel()
            if state is not h11.IDLE:
                idle.pop(self, None)

        def on_response_complete(self):
            super().on_response_complete()
            if not self.transport.is_closing() and self.conn.their_state is h11.IDLE:
                idle[self] = None

        def connection_lost(self, exc):
            idle.pop(self, None)
            self._vorn_cancel()
            super().connection_lost(exc)

        def _vorn_arm(self, seconds):
            self._vorn_cancel()
            self._vorn_timer = self.loop.call_later(seconds, self._vorn_expired)

        def _vorn_cancel(self):
            if self._vorn_timer is not None:
                self._vorn_timer.cancel()
                self._vorn_timer = None

        def _vorn_expired(self):
            self._vorn_timer = None
            if self.transport.is_closing() or self.conn.their_state not in (h11.IDLE, h11.SEND_BODY):
                return
            if self.conn.their_state is h11.SEND_BODY and self.flow.read_paused:
                # Not the client's pause: the application has not taken what came.
                self._vorn_arm(BODY_TIMEOUT)
                return
            count = too_slow.due()
            if count:
                server_log.warning("connection closed: no complete request head within %g s or a body "
                                   "paused over %g s" + _ONCE_A_MINUTE, HEAD_TIMEOUT, BODY_TIMEOUT, count)
            self.transport.abort()

    return GuardedH11Protocol


def _worker_class():
    # The worker moved out of uvicorn into its own package (uvicorn-worker); interpreters
    # whose uvicorn line predates that still have uvicorn.workers.
    try:
        import uvicorn_worker as module

        name = "uvicorn_worker.UvicornWorker"
    except ImportError:
        import uvicorn.workers as module

        name = "uvicorn.workers.UvicornWorker"
    from uvicorn.protocols.http.h11_impl import H11Protocol

    # Django's handler answers no ASGI lifespan events, which uvicorn would otherwise report on
    # every worker's start. Set on the class here, in the master: the workers are forked from it.
    # (A subclass would have to live in an importable module, and older gunicorns take the
    # worker class by name only.) The same holds for the guarded protocol.
    module.UvicornWorker.CONFIG_KWARGS = dict(module.UvicornWorker.CONFIG_KWARGS, lifespan="off",
                                              http=_guarded(H11Protocol))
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
