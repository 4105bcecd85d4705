# Settings from the environment, `check --deploy` and the views' disclosure, on every Django line
# present: each line runs in a venv of an interpreter that takes it, against the checkout's vorn.
import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.deploy import support

REPO_ROOT = support.REPO_ROOT
KEY = "a-deployment-key-that-is-long-and-random-enough-0123456789-XYZ"
DEV_KEY = "django-insecure-vorn-development-key-do-not-use-in-production"
OLD_DEV_KEY = "vorn-insecure-development-key-do-not-use-in-production"
LOOPBACK = ["127.0.0.1", "localhost", "[::1]"]
REFUSAL = ("django.core.exceptions.ImproperlyConfigured: VORN_SECRET_KEY is not set or is the public "
           "development key: with VORN_DEBUG off and VORN_ALLOWED_HOSTS beyond loopback")

# The environment the README documents for production (behind deploy/nginx).
PRODUCTION = {
    "VORN_SECRET_KEY": KEY,
    "VORN_ALLOWED_HOSTS": "vorn.example.org",
    "VORN_CSRF_TRUSTED_ORIGINS": "https://vorn.example.org",
    "VORN_BEHIND_TLS_PROXY": "1",
}

# Runs each case's environment through vorn/settings.py and prints what it made of it.
DRIVER = r"""
import json, os, runpy, sys
names = ["DEBUG", "ALLOWED_HOSTS", "SECRET_KEY", "CSRF_TRUSTED_ORIGINS", "SECURE_PROXY_SSL_HEADER",
         "SECURE_SSL_REDIRECT", "SESSION_COOKIE_SECURE", "CSRF_COOKIE_SECURE", "SECURE_HSTS_SECONDS",
         "SECURE_HSTS_INCLUDE_SUBDOMAINS", "SECURE_HSTS_PRELOAD"]
results = []
base = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
for env in json.loads(sys.argv[1]):
    os.environ.clear()
    os.environ.update(base)
    os.environ.update(env)
    try:
        ns = runpy.run_path(sys.argv[2])
    except Exception as exc:
        results.append({"error": "%s: %s" % (type(exc).__name__, exc)})
        continue
    got = {}
    for name in names:
        value = ns.get(name)
        got[name] = list(value) if isinstance(value, (list, tuple)) else value
    results.append(got)
print(json.dumps(results))
"""

# Requests through Django's test client, DEBUG as the environment says.
VIEWS_DRIVER = r"""
import json, os, sys
import django
django.setup()
from django.test import Client
from django.test.utils import setup_test_environment
setup_test_environment()  # lets the test client's host in, as Django's test runner does
out = {}
client = Client(enforce_csrf_checks=True)
r = client.get("/health")
out["health"] = json.loads(r.content.decode())
r = client.get("/")
out["index"] = r.content.decode()
r = client.post("/echo", data=b"hello", content_type="application/octet-stream")
out["csrf_refused"] = [r.status_code, r.content.decode()]
token = "abcdefghijklmnopqrstuvwxyz012345"
client.cookies["csrftoken"] = token
r = client.post("/echo", data=b"hello", content_type="application/octet-stream", HTTP_X_CSRFTOKEN=token)
out["echo"] = [r.status_code, json.loads(r.content.decode()) if r.status_code == 200 else r.content.decode()]
r = client.get("/echo")
out["echo_get"] = r.status_code
print(json.dumps(out))
"""


def expect(**changes):
    """What settings.py makes of an environment: loopback development defaults, then changes."""
    base = {
        "DEBUG": False, "ALLOWED_HOSTS": LOOPBACK, "SECRET_KEY": DEV_KEY, "CSRF_TRUSTED_ORIGINS": [],
        "SECURE_PROXY_SSL_HEADER": None, "SECURE_SSL_REDIRECT": None, "SESSION_COOKIE_SECURE": None,
        "CSRF_COOKIE_SECURE": None, "SECURE_HSTS_SECONDS": None, "SECURE_HSTS_INCLUDE_SUBDOMAINS": None,
        "SECURE_HSTS_PRELOAD": None,
    }
    base.update(changes)
    return base


TLS = dict(SECURE_PROXY_SSL_HEADER=["HTTP_X_FORWARDED_PROTO", "https"], SECURE_SSL_REDIRECT=True,
           SESSION_COOKIE_SECURE=True, CSRF_COOKIE_SECURE=True, SECURE_HSTS_SECONDS=31536000,
           SECURE_HSTS_INCLUDE_SUBDOMAINS=True, SECURE_HSTS_PRELOAD=True)
REFUSED = "refused"

# (label, environment, outcome: expected settings, REFUSED, or the start of an error)
CASES = [
    ("nothing set: loopback development", {}, expect()),
    ("debug on", {"VORN_DEBUG": "1"}, expect(DEBUG=True)),
    ("debug spelled otherwise", {"VORN_DEBUG": " Yes "}, expect(DEBUG=True)),
    ("debug unknown word stays off", {"VORN_DEBUG": "maybe"}, expect()),
    ("loopback named explicitly needs no key", {"VORN_ALLOWED_HOSTS": "localhost, 127.0.0.1"},
     expect(ALLOWED_HOSTS=["localhost", "127.0.0.1"])),
    ("public host with a key", {"VORN_ALLOWED_HOSTS": "a.example, b.example,,", "VORN_SECRET_KEY": KEY},
     expect(ALLOWED_HOSTS=["a.example", "b.example"], SECRET_KEY=KEY)),
    ("public host, no key", {"VORN_ALLOWED_HOSTS": "vorn.example.org"}, REFUSED),
    ("public host, blank key", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "   "}, REFUSED),
    ("public host, the development key", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": DEV_KEY},
     REFUSED),
    ("public host, the earlier development key",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": OLD_DEV_KEY}, REFUSED),
    ("any host, no key", {"VORN_ALLOWED_HOSTS": "*"}, REFUSED),
    ("loopback plus one public host, no key", {"VORN_ALLOWED_HOSTS": "localhost,.example.org"}, REFUSED),
    ("public host, no key, debug on", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_DEBUG": "true"},
     expect(DEBUG=True, ALLOWED_HOSTS=["vorn.example.org"])),
    ("behind a TLS proxy", {"VORN_BEHIND_TLS_PROXY": "on"}, expect(**TLS)),
    ("TLS proxy off", {"VORN_BEHIND_TLS_PROXY": "0"}, expect()),
    ("TLS proxy flag mistyped", {"VORN_BEHIND_TLS_PROXY": "ture"},
     "ImproperlyConfigured: VORN_BEHIND_TLS_PROXY must be one of"),
    ("CSRF origin without a scheme", {"VORN_CSRF_TRUSTED_ORIGINS": "vorn.example.org"},
     "ImproperlyConfigured: VORN_CSRF_TRUSTED_ORIGINS takes origins such as https://vorn.example.org"),
    ("the documented production environment", PRODUCTION,
     expect(ALLOWED_HOSTS=["vorn.example.org"], SECRET_KEY=KEY, CSRF_TRUSTED_ORIGINS=["https://vorn.example.org"],
            **TLS)),
]


def trusted_origins(line, origins):
    # Django 3.2 compares bare hosts; 4.0 and later want the scheme.
    if line == "3.2":
        return [o.split("://", 1)[1] for o in origins]
    return origins


class SettingsOnEveryDjangoLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vorn-settings-")
        cls.pythons = {}
        for line, (tag, python) in sorted(support.one_interpreter_per_line().items()):
            dest = Path(cls.tmp.name) / ("venv-" + tag)
            cls.pythons[line] = str(support.venv_with_vorn(python, dest))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_python(self, python, args, env=None, cwd=REPO_ROOT):
        full = {k: v for k, v in os.environ.items()
                if not k.startswith("VORN_") and k not in ("DJANGO_SETTINGS_MODULE", "PYTHONPATH")}
        full["PYTHONDONTWRITEBYTECODE"] = "1"
        full.update(env or {})
        return subprocess.run([python] + args, cwd=str(cwd), env=full, capture_output=True, text=True, timeout=120)

    def test_every_line_is_present(self):
        # 3.2 needs 3.6 or 3.7, 6.1 needs 3.12 or later: a machine without them tests fewer lines.
        missing = {"3.2", "4.2", "5.2", "6.1"} - set(self.pythons)
        if missing:
            self.skipTest("no interpreter here takes Django " + ", ".join(sorted(missing)))

    def test_environment_table(self):
        for line, python in sorted(self.pythons.items()):
            envs = [env for _, env, _ in CASES]
            proc = self.run_python(python, ["-c", DRIVER, json.dumps(envs), str(REPO_ROOT / "vorn" / "settings.py")])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            results = json.loads(proc.stdout)
            for (label, env, outcome), got in zip(CASES, results):
                with self.subTest(django=line, case=label):
                    if outcome == REFUSED:
                        self.assertIn("error", got, got)
                        self.assertTrue(("django.core.exceptions." + got["error"]).startswith(REFUSAL), got["error"])
                        self.assertNotIn("\n", got["error"])
                    elif isinstance(outcome, str):
                        self.assertTrue(got.get("error", "").startswith(outcome), got)
                    else:
                        want = dict(outcome, CSRF_TRUSTED_ORIGINS=trusted_origins(line, outcome["CSRF_TRUSTED_ORIGINS"]))
                        self.assertEqual(got, want)

    def test_check_deploy(self):
        # (label, environment, exit status, what the output must hold, what it must not)
        cases = [
            ("documented production environment", PRODUCTION, 0, "System check identified no issues", "security."),
            # On loopback the development key starts, and the deployment check names it.
            ("loopback development", {}, 1, "security.W009", None),
            ("plain HTTP without the proxy flag", dict(PRODUCTION, VORN_BEHIND_TLS_PROXY="0"), 1, "security.W008", None),
        ]
        for line, python in sorted(self.pythons.items()):
            for label, env, status, present, absent in cases:
                with self.subTest(django=line, case=label):
                    proc = self.run_python(python, ["manage.py", "check", "--deploy", "--fail-level", "WARNING"], env)
                    output = proc.stdout + proc.stderr
                    self.assertEqual(proc.returncode, status, output)
                    self.assertIn(present, output)
                    if absent:
                        self.assertNotIn(absent, output)

    def test_start_refused_with_one_line(self):
        env = {"VORN_ALLOWED_HOSTS": "vorn.example.org"}
        starts = [
            ("manage.py check", ["manage.py", "check"]),
            # The ASGI entry point a server imports: the module builds Django's application.
            ("import vorn.asgi", ["-c", "import vorn.asgi"]),
        ]
        for line, python in sorted(self.pythons.items()):
            for label, args in starts:
                with self.subTest(django=line, start=label):
                    proc = self.run_python(python, args, env)
                    self.assertNotEqual(proc.returncode, 0, proc.stdout)
                    last = proc.stderr.strip().splitlines()[-1]
                    self.assertTrue(last.startswith(REFUSAL), proc.stderr[-2000:])
                    self.assertIn("set VORN_SECRET_KEY", last)

    def test_views_say_what_debug_allows(self):
        for line, python in sorted(self.pythons.items()):
            for debug in (False, True):
                with self.subTest(django=line, debug=debug):
                    env = {"DJANGO_SETTINGS_MODULE": "vorn.settings", "VORN_DEBUG": "1" if debug else "0"}
                    proc = self.run_python(python, ["-c", VIEWS_DRIVER], env)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    out = json.loads(proc.stdout.strip().splitlines()[-1])
                    health = out["health"]
                    self.assertEqual(health["status"], "ok")
                    # The checkout's module is built for every interpreter it tests.
                    self.assertIs(health["native"], True)
                    if debug:
                        self.assertEqual(set(health), {"status", "native", "python", "python_executable", "django",
                                                       "asgi_module"})
                        self.assertTrue(health["django"].startswith(line), health)
                    else:
                        self.assertEqual(set(health), {"status", "native"})
                        self.assertNotIn("Python 3", out["index"])
                        self.assertNotIn(line + ".", out["index"])
                    status, body = out["csrf_refused"]
                    self.assertEqual(status, 403)
                    self.assertIn("CSRF verification failed", body)
                    if not debug:
                        self.assertNotIn("DEBUG", body)
                    self.assertEqual(out["echo"], [200, {
                        "bytes": 5, "sha256": "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}])
                    self.assertEqual(out["echo_get"], 405)


if __name__ == "__main__":
    unittest.main()
