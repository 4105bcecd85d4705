# Serves the vorn project through the native vorn.asgi module with uvicorn, daphne and hypercorn over loopback.
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from tests.support import serving

REPO_ROOT = Path(__file__).resolve().parents[2]
# The interpreter that serves, whatever python3 happens to run this file: Debian's by default,
# another (with the framework and servers where EXTRA_PATH says) when the build registers it.
PYTHON = os.environ.get("VORN_SERVER_PYTHON") or "/usr/bin/python3"
# Where that interpreter finds the framework and the servers, after the checkout (os.pathsep-separated).
EXTRA_PATH = os.environ.get("VORN_SERVER_PATH", "")
_interpreter_facts = None


def interpreter_facts():
    """EXT_SUFFIX and version of PYTHON, asked of it rather than of the running interpreter."""
    global _interpreter_facts
    if _interpreter_facts is None:
        out = subprocess.run(
            [PYTHON, "-c", "import json, platform, sysconfig; print(json.dumps("
             "[sysconfig.get_config_var('EXT_SUFFIX'), platform.python_version()]))"],
            capture_output=True, text=True, timeout=30, check=True,
        ).stdout
        _interpreter_facts = json.loads(out)
    return _interpreter_facts


def free_threaded_without_stable_abi_binding():
    probe = ("import sysconfig, cryptography.hazmat.bindings._rust as binding\n"
             "print(bool(sysconfig.get_config_var('Py_GIL_DISABLED')) and getattr(binding, '__file__', None) is None)")
    proc = subprocess.run([PYTHON, "-c", probe], env=clean_env(), capture_output=True, text=True, timeout=60)
    return proc.stdout.strip() == "True"


def native_module_path():
    return REPO_ROOT / "vorn" / ("asgi" + interpreter_facts()[0])


def require_native_module(test):
    path = native_module_path()
    if not path.is_file():
        test.fail(f"native module {path} not found for {PYTHON}: build it first: make")
    # A pure-Python vorn/asgi.py would make these tests measure the wrong thing.
    stray = REPO_ROOT / "vorn" / "asgi.py"
    if stray.exists():
        test.fail(f"{stray} must not exist: vorn.asgi is the native module")


def clean_env(**extra):
    env = dict(os.environ)
    # The module must set this itself; an inherited value would hide a missing setdefault.
    env.pop("DJANGO_SETTINGS_MODULE", None)
    env.pop("PYTHONHOME", None)
    env["PYTHONPATH"] = python_path(str(REPO_ROOT))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def python_path(*entries):
    return os.pathsep.join(list(entries) + ([EXTRA_PATH] if EXTRA_PATH else []))


class NativeModuleTests(unittest.TestCase):
    def test_native_module_is_built(self):
        require_native_module(self)

    def test_fresh_import_builds_django_asgi_handler(self):
        require_native_module(self)
        probe = (
            "import json, os, sys\n"
            "import vorn.asgi\n"
            "from django.core.handlers.asgi import ASGIHandler\n"
            "from django.conf import settings\n"
            "print(json.dumps({\n"
            "    'is_handler': isinstance(vorn.asgi.application, ASGIHandler),\n"
            "    'settings_module': os.environ.get('DJANGO_SETTINGS_MODULE'),\n"
            "    'loaded_settings': settings.SETTINGS_MODULE,\n"
            "    'file': vorn.asgi.__file__,\n"
            "    'test_attr': getattr(vorn.asgi, '__test__', None),\n"
            "}))\n"
        )
        with tempfile.TemporaryDirectory() as tmp:
            # A second settings module proves an already chosen one is kept, not overwritten.
            Path(tmp, "vorn_alt_settings.py").write_text("from vorn.settings import *  # noqa\n")
            cases = [
                ("unset", None, "vorn.settings"),
                ("preset", "vorn_alt_settings", "vorn_alt_settings"),
            ]
            for name, preset, expected in cases:
                with self.subTest(name):
                    env = clean_env(PYTHONPATH=python_path(str(REPO_ROOT), tmp))
                    if preset is not None:
                        env["DJANGO_SETTINGS_MODULE"] = preset
                    # Run from elsewhere so only PYTHONPATH can find the package.
                    proc = subprocess.run([PYTHON, "-c", probe], cwd=tmp, env=env,
                                          capture_output=True, text=True, timeout=60)
                    self.assertEqual(proc.returncode, 0, f"import vorn.asgi failed:\n{proc.stderr}")
                    facts = json.loads(proc.stdout.strip().splitlines()[-1])
                    self.assertTrue(facts["is_handler"], facts)
                    self.assertEqual(facts["settings_module"], expected)
                    self.assertEqual(facts["loaded_settings"], expected)
                    self.assertEqual(Path(facts["file"]).resolve(), native_module_path().resolve())
                    self.assertEqual(facts["test_attr"], {})


class ServerTests(unittest.TestCase):
    def setUp(self):
        require_native_module(self)

    def start(self, name):
        """Starts server `name` on a free loopback port; returns the port once it answers."""
        server = serving.Server(PYTHON, name, cwd=REPO_ROOT, env=clean_env())
        self.addCleanup(server.stop)
        self.server = server
        try:
            server.wait_ready()
        except AssertionError as err:
            self.fail(str(err))
        return server.port

    def check_json(self, body):
        return json.loads(body.decode("utf-8"))

    def exercise(self, name):
        port = self.start(name)

        def front_page(headers, body):
            text = body.decode("utf-8")
            self.assertIn("<title>vorn</title>", text)
            self.assertIn("served by", text)
            self.assertIn("vorn.asgi", text)

        def health(headers, body):
            # With DEBUG off it says only what a probe needs: no versions, no paths (which
            # module file is imported is checked by test_fresh_import_builds_django_asgi_handler).
            self.assertEqual(self.check_json(body), {"status": "ok", "native": True},
                             f"{name} served a non-native vorn.asgi or said more than it should")

        def async_view(headers, body):
            self.assertEqual(self.check_json(body), {"async": True})

        def empty(headers, body):
            self.assertEqual(body, b"")

        def allows_get(headers, body):
            self.assertIn("GET", headers.get("Allow", ""))

        def csrf_refused(headers, body):
            self.assertIn(b"CSRF verification failed", body)

        def not_found(headers, body):
            self.assertIn(b"Not Found", body)
            # DEBUG is off by default: no URL pattern listing may leak.
            self.assertNotIn(b"vorn.urls", body)

        # (label, method, path, extra headers, status, content type prefix, body check)
        cases = [
            ("front page", "GET", "/", {}, 200, "text/html", front_page),
            ("health", "GET", "/health", {}, 200, "application/json", health),
            ("async view", "GET", "/async", {}, 200, "application/json", async_view),
            ("HEAD has no body", "HEAD", "/health", {}, 200, "application/json", empty),
            # OPTIONS passes the CSRF check, so the view's own method check answers.
            ("OPTIONS refused", "OPTIONS", "/health", {}, 405, None, allows_get),
            ("OPTIONS refused by async view", "OPTIONS", "/async", {}, 405, None, allows_get),
            ("POST without CSRF token refused", "POST", "/async", {}, 403, "text/html", csrf_refused),
            ("missing path", "GET", "/no-such-page", {}, 404, "text/html", not_found),
            ("query string ignored", "GET", "/async?x=1&y=%20", {}, 200, "application/json", async_view),
            ("localhost allowed", "GET", "/health", {"Host": f"localhost:{port}"}, 200, "application/json", health),
            ("foreign host refused", "GET", "/health", {"Host": "example.com"}, 400, None, None),
        ]
        for label, method, path, headers, status, ctype, check in cases:
            with self.subTest(server=name, case=label):
                data = b"x=1" if method == "POST" else None
                got_status, got_headers, body = serving.request(port, path, method=method, headers=headers, data=data)
                self.assertEqual(got_status, status, f"{method} {path}: {body[:500]!r}")
                if ctype is not None:
                    self.assertTrue(got_headers.get("Content-Type", "").startswith(ctype),
                                    got_headers.get("Content-Type"))
                if check is not None:
                    check(got_headers, body)

        with self.subTest(server=name, case="concurrent async requests"):
            # Several requests in flight at once must each get their own correct answer.
            with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
                results = list(pool.map(lambda _: serving.request(port, "/async"), range(32)))
            for status, _, body in results:
                self.assertEqual(status, 200)
                self.assertEqual(self.check_json(body), {"async": True})

        sys.stderr.write(f"[{name}: {time.monotonic() - self.server.started:.2f}s] ")

    def test_uvicorn(self):
        self.exercise("uvicorn")

    def test_daphne(self):
        # daphne imports cryptography's compiled binding, which Debian ships for the stable ABI
        # only; no free-threaded interpreter loads it (only a stub directory of that name imports).
        if free_threaded_without_stable_abi_binding():
            self.skipTest("daphne needs cryptography's stable-ABI binding, which this free-threaded interpreter cannot load")
        self.exercise("daphne")

    def test_hypercorn(self):
        self.exercise("hypercorn")


if __name__ == "__main__":
    unittest.main()
