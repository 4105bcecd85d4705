# vorn started the ways its users start it (gunicorn with the repository's configuration,
# uvicorn, python -m vorn), from the installed wheel in a fresh venv, outside the checkout:
# a bad VORN_* value stops each with exactly one line and status 78, before anything is
# served; what a server writes to stderr shows a 500's traceback and a refused host; the
# gunicorn configuration reads its environment file; a client gets a CSRF token to POST with.
import http.client
import json
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from devtools import ROOT, packaging
from tests.support import serving

GUNICORN_CONF = ROOT / "deploy" / "gunicorn.conf.py"
FIXTURES = ROOT / "tests" / "fixtures" / "site"
KEY = "a-deployment-key-that-is-long-and-random-enough-0123456789-XYZ"
START_TIMEOUT = 40
MARKER = "raised by the failing view on purpose"

# One bad value of each class, in an environment that is otherwise fine for a public host.
PUBLIC = {"VORN_ALLOWED_HOSTS": "vorn.test", "VORN_SECRET_KEY": KEY}
BAD = [
    ("hosts separated by spaces", dict(PUBLIC, VORN_ALLOWED_HOSTS="vorn.test www.vorn.test"), "VORN_ALLOWED_HOSTS"),
    ("host given as a URL", dict(PUBLIC, VORN_ALLOWED_HOSTS="https://vorn.test/"), "VORN_ALLOWED_HOSTS"),
    ("origin without a scheme", dict(PUBLIC, VORN_CSRF_TRUSTED_ORIGINS="vorn.test"), "VORN_CSRF_TRUSTED_ORIGINS"),
    ("switch spelt otherwise", dict(PUBLIC, VORN_BEHIND_TLS_PROXY="enabled"), "VORN_BEHIND_TLS_PROXY"),
    ("worker count", dict(PUBLIC, VORN_WORKERS="four"), "VORN_WORKERS"),
    ("short key on a public host", dict(PUBLIC, VORN_SECRET_KEY="abc"), "VORN_SECRET_KEY"),
    ("no key on a public host", {"VORN_ALLOWED_HOSTS": "vorn.test"}, "VORN_SECRET_KEY"),
    ("log level", dict(PUBLIC, VORN_LOG_LEVEL="loud"), "VORN_LOG_LEVEL"),
    ("environment file missing", dict(PUBLIC, VORN_ENV_FILE="/nonexistent/vorn.env"), "VORN_ENV_FILE"),
]


def fetch(port, path, method="GET", headers=None, data=None):
    """(status, headers, body) of one request, redirects included as answers."""
    conn = http.client.HTTPConnection(serving.HOST, port, timeout=serving.REQUEST_TIMEOUT)
    try:
        conn.request(method, path, body=data, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def base_env(**extra):
    """The environment of a start: nothing of this machine's VORN_* or Python settings."""
    env = {k: v for k, v in serving.clean_env().items() if not k.startswith(("VORN_", "_vorn"))}
    # No machine's /etc/vorn/vorn.env decides a test's outcome.
    env["VORN_ENV_FILE"] = ""
    env.update(extra)
    return env


class Process:
    """A server started in the background whose stderr is kept apart from its stdout."""

    def __init__(self, argv, env, cwd):
        self.out = tempfile.TemporaryFile(mode="w+")
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([str(a) for a in argv], env=env, cwd=str(cwd), stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)

    def wait_ready(self, port, host="127.0.0.1"):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
            try:
                if fetch(port, "/health", headers={"Host": host})[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("no answer on port %d within %ss:\n%s" % (port, START_TIMEOUT, self.stderr()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def stderr(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def close(self):
        self.stop()
        self.out.close()
        self.err.close()


class StartsAndLogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="vorn-start-"))
        cls.python = packaging.fresh_venv(sys.executable, cls.work / "venv", extras=("gunicorn", "uvicorn"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(str(cls.work), ignore_errors=True)

    def serve(self, env, port, host="127.0.0.1"):
        server = Process([self.python, "-m", "gunicorn", "-c", GUNICORN_CONF], env, self.work)
        self.addCleanup(server.close)
        server.wait_ready(port, host)
        return server

    def test_bad_value_stops_every_start_with_one_line(self):
        port = serving.free_port()
        starts = [
            # Several workers: the refusal must come from the master, once, before any fork.
            ("gunicorn", [self.python, "-m", "gunicorn", "-c", GUNICORN_CONF], {"VORN_BIND": "127.0.0.1:%d" % port}),
            ("uvicorn", [self.python, "-m", "uvicorn", "vorn.asgi:application", "--port", port], {}),
            ("python -m vorn", [self.python, "-m", "vorn", "check"], {}),
        ]
        for label, env, variable in BAD:
            for start, argv, more in starts:
                with self.subTest(value=label, start=start):
                    env_ = base_env(**dict({"VORN_WORKERS": "3"} if variable != "VORN_WORKERS" else {}, **more))
                    env_.update(env)
                    proc = subprocess.run([str(a) for a in argv], env=env_, cwd=str(self.work), timeout=60,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          universal_newlines=True)
                    self.assertEqual(proc.returncode, 78, proc.stdout + proc.stderr)
                    self.assertEqual(proc.stdout, "")
                    lines = proc.stderr.splitlines()
                    self.assertEqual(len(lines), 1, proc.stderr)
                    self.assertTrue(lines[0].startswith("vorn: " + variable), lines[0])

    def test_stderr_shows_a_500s_traceback_and_a_refused_host(self):
        for fmt in ("text", "json"):
            with self.subTest(format=fmt):
                port = serving.free_port()
                env = base_env(VORN_BIND="127.0.0.1:%d" % port, VORN_WORKERS="2", VORN_LOG_FORMAT=fmt,
                               DJANGO_SETTINGS_MODULE="failing_site", PYTHONPATH=str(FIXTURES))
                server = self.serve(env, port)
                self.assertEqual(fetch(port, "/fail")[0], 500)
                self.assertEqual(fetch(port, "/health", headers={"Host": "refused.example"})[0], 400)
                server.stop()
                err = server.stderr()
                self.assertNotIn("lifespan", err)
                if fmt == "text":
                    # One format for every line: time, level, process, request id (made on the
                    # host for a request that came without one), logger, message.
                    self.assertRegex(err, r"(?m)^\S+Z ERROR \[\d+\] \[[0-9a-f]{32}\] django\.request: Internal Server Error: "
                                          r"/fail\nTraceback \(most recent call last\)")
                    self.assertRegex(err, r"(?m)^\S+Z INFO \[\d+\] \[-\] gunicorn\.error: Booting worker")
                    self.assertIn("FixtureFailure: " + MARKER, err)
                    refused = [line for line in err.splitlines() if "refused.example" in line]
                    self.assertEqual(len(refused), 1, err)
                    self.assertIn("django.security.DisallowedHost", refused[0])
                    # The refusal is one line: Django's own stack is the same every time.
                    self.assertEqual(err.count("Traceback (most recent call last)"), 1, err)
                else:
                    records = [json.loads(line) for line in err.splitlines() if line.strip()]
                    failed = [r for r in records if r["logger"] == "django.request" and r.get("status") == 500]
                    self.assertEqual(len(failed), 1, err)
                    self.assertEqual(failed[0]["path"], "/fail")
                    self.assertIn("FixtureFailure: " + MARKER, failed[0]["exception"])
                    refused = [r for r in records if "refused.example" in r["message"]]
                    self.assertEqual([(r["logger"], "exception" in r) for r in refused],
                                     [("django.security.DisallowedHost", False)], err)
                    # gunicorn's own lines are records of the same shape.
                    self.assertTrue(any(r["logger"] == "gunicorn.error" for r in records), err)

    def test_environment_file_hsts_and_csrf_token(self):
        port = serving.free_port()
        env_file = self.work / "vorn.env"
        env_file.write_text("# as /etc/vorn/vorn.env\nVORN_SECRET_KEY=%s\nVORN_ALLOWED_HOSTS=vorn.test\n"
                            "VORN_CSRF_TRUSTED_ORIGINS=https://vorn.test\nVORN_BEHIND_TLS_PROXY=1\n"
                            "VORN_BIND=127.0.0.1:%d\nVORN_WORKERS=1\n" % (KEY, port))
        self.serve(base_env(VORN_ENV_FILE=str(env_file)), port, host="vorn.test")
        https = {"Host": "vorn.test", "X-Forwarded-Proto": "https"}
        # The file's hosts and TLS switch are in force: plain HTTP is sent to HTTPS...
        status, headers, _ = fetch(port, "/", headers={"Host": "vorn.test"})
        self.assertEqual((status, headers.get("Location")), (301, "https://vorn.test/"))
        # ...and HTTPS gets two years of HSTS for this host alone.
        status, headers, _ = fetch(port, "/", headers=https)
        self.assertEqual((status, headers.get("Strict-Transport-Security")), (200, "max-age=63072000"))
        # The POST's token: from GET /echo, as the answer's field and the cookie beside it.
        status, headers, body = fetch(port, "/echo", headers=https)
        self.assertEqual(status, 200, body)
        token = json.loads(body.decode())["csrf_token"]
        cookie = headers.get("Set-Cookie", "").split(";")[0]
        self.assertTrue(cookie.startswith("csrftoken="), headers)
        self.assertIn("Secure", headers.get("Set-Cookie"))
        post = dict(https, Cookie=cookie, Referer="https://vorn.test/", **{"Content-Type": "application/octet-stream"})
        cases = [
            ("token and cookie", dict(post, **{"X-CSRFToken": token}), 200),
            ("cookie without the token", post, 403),
            ("token from elsewhere", dict(post, **{"X-CSRFToken": "x" * len(token)}), 403),
        ]
        for label, headers_, want in cases:
            with self.subTest(label):
                status, _, body = fetch(port, "/echo", method="POST", headers=headers_, data=b"hello")
                self.assertEqual(status, want, body[:300])
                if want == 200:
                    self.assertEqual(json.loads(body.decode())["sha256"],
                                     "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")


if __name__ == "__main__":
    unittest.main()
