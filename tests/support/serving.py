# Runs an ASGI server serving vorn.asgi:application on a loopback port, and talks to it.
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HOST = "127.0.0.1"
START_TIMEOUT = 30.0
REQUEST_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0

# How each server is told to serve vorn.asgi:application on HOST:port (arguments after `python`).
SERVERS = {
    "uvicorn": lambda port: ["-m", "uvicorn", "vorn.asgi:application", "--host", HOST, "--port", str(port)],
    "daphne": lambda port: ["-m", "daphne", "-b", HOST, "-p", str(port), "vorn.asgi:application"],
    "hypercorn": lambda port: ["-m", "hypercorn", "-b", "%s:%d" % (HOST, port), "vorn.asgi:application"],
}

# A proxy from the environment must never see these requests.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def request(port, path, method="GET", headers=None, data=None):
    """Returns (status, headers, body bytes), treating HTTP error statuses as answers."""
    req = urllib.request.Request("http://%s:%d%s" % (HOST, port, path), method=method, data=data,
                                 headers=headers or {})
    try:
        with _OPENER.open(req, timeout=REQUEST_TIMEOUT) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as err:
        with err:
            return err.code, err.headers, err.read()


class Server:
    """One server process; `start` returns once /health answers 200, `stop` ends it (also on failure)."""

    def __init__(self, python, name, cwd, env, start_timeout=START_TIMEOUT):
        self.start_timeout = start_timeout
        self.name = name
        self.port = free_port()
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([str(python)] + SERVERS[name](self.port), cwd=str(cwd), env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.started = time.monotonic()

    def wait_ready(self):
        """Seconds until /health answered 200; raises with the server's output when it never does."""
        deadline = self.started + self.start_timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("%s exited with %s before answering:\n%s"
                                     % (self.name, self.proc.returncode, self.output()))
            try:
                if request(self.port, "/health")[0] == 200:
                    return time.monotonic() - self.started
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("%s did not answer on port %d within %ss:\n%s"
                                     % (self.name, self.port, self.start_timeout, self.output()))
            time.sleep(0.1)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=STOP_TIMEOUT)
        self.log.close()


def clean_env(**extra):
    """The environment for a server or probe: no inherited Python path or settings module."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DJANGO_SETTINGS_MODULE", "PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env
