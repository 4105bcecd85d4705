# Settings from the environment, `check --deploy` and the views' disclosure, on every Django line
# present: each line runs in a venv of an interpreter that takes it, against the checkout's vorn.
import json
import os
import re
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
REFUSAL = ("vorn: VORN_SECRET_KEY is not set or is the public development key: with VORN_ALLOWED_HOSTS beyond "
           "loopback")

# The environment the README documents for production (behind deploy/nginx).
PRODUCTION = {
    "VORN_SECRET_KEY": KEY,
    "VORN_ALLOWED_HOSTS": "vorn.example.org",
    "VORN_CSRF_TRUSTED_ORIGINS": "https://vorn.example.org",
    "VORN_BEHIND_TLS_PROXY": "1",
}

# Runs each case's environment through vorn/settings.py and prints what it made of it: the
# settings, or the exit status and what the refusal wrote to stderr.
DRIVER = r"""
import io, json, os, runpy, sys
names = ["DEBUG", "ALLOWED_HOSTS", "SECRET_KEY", "CSRF_TRUSTED_ORIGINS", "SECURE_PROXY_SSL_HEADER",
         "SECURE_SSL_REDIRECT", "SESSION_COOKIE_SECURE", "CSRF_COOKIE_SECURE", "SECURE_HSTS_SECONDS",
         "SECURE_HSTS_INCLUDE_SUBDOMAINS", "SECURE_HSTS_PRELOAD", "SILENCED_SYSTEM_CHECKS"]
results = []
base = {k: v for k, v in os.environ.items() if not k.startswith(("VORN_", "_vorn"))}
base["VORN_ENV_FILE"] = ""
for env in json.loads(sys.argv[1]):
    os.environ.clear()
    os.environ.update(base)
    os.environ.update(env)
    real, sys.stderr = sys.stderr, io.StringIO()
    try:
        ns = runpy.run_path(sys.argv[2])
    except SystemExit as stop:
        results.append({"error": sys.stderr.getvalue(), "status": stop.code})
        continue
    finally:
        sys.stderr = real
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
# What a client does: GET /echo for the token (and its cookie), then POST with both.
r = client.get("/echo")
token = json.loads(r.content.decode())["csrf_token"]
out["echo_get"] = [r.status_code, sorted(json.loads(r.content.decode())), "csrftoken" in r.cookies]
r = client.post("/echo", data=b"hello", content_type="application/octet-stream", HTTP_X_CSRFTOKEN=token)
out["echo"] = [r.status_code, json.loads(r.content.decode()) if r.status_code == 200 else r.content.decode()]
r = client.put("/echo", data=b"hello", content_type="application/octet-stream", HTTP_X_CSRFTOKEN=token)
out["echo_put"] = r.status_code
print(json.dumps(out))
"""


def expect(**changes):
    """What settings.py makes of an environment: loopback development defaults, then changes."""
    base = {
        "DEBUG": False, "ALLOWED_HOSTS": LOOPBACK, "SECRET_KEY": DEV_KEY, "CSRF_TRUSTED_ORIGINS": [],
        "SECURE_PROXY_SSL_HEADER": None, "SECURE_SSL_REDIRECT": None, "SESSION_COOKIE_SECURE": None,
        "CSRF_COOKIE_SECURE": None, "SECURE_HSTS_SECONDS": None, "SECURE_HSTS_INCLUDE_SUBDOMAINS": None,
        "SECURE_HSTS_PRELOAD": None, "SILENCED_SYSTEM_CHECKS": [],
    }
    base.update(changes)
    return base


# Behind the TLS proxy: two years of HSTS for this host alone unless subdomains and preloading
# are opted into; each one left out is a deliberate choice, so its deployment warning is silenced.
TLS = dict(SECURE_SSL_REDIRECT=True,
           SESSION_COOKIE_SECURE=True, CSRF_COOKIE_SECURE=True, SECURE_HSTS_SECONDS=63072000,
           SECURE_HSTS_INCLUDE_SUBDOMAINS=False, SECURE_HSTS_PRELOAD=False,
           SILENCED_SYSTEM_CHECKS=["security.W005", "security.W021"])
TLS_SUBDOMAINS = dict(TLS, SECURE_HSTS_INCLUDE_SUBDOMAINS=True, SILENCED_SYSTEM_CHECKS=["security.W021"])
TLS_PRELOAD = dict(TLS, SECURE_HSTS_INCLUDE_SUBDOMAINS=True, SECURE_HSTS_PRELOAD=True, SILENCED_SYSTEM_CHECKS=[])
REFUSED = "refused"

# (label, environment, outcome: expected settings, REFUSED, or the start of an error)
CASES = [
    ("nothing set: loopback development", {}, expect()),
    ("debug on", {"VORN_DEBUG": "1"}, expect(DEBUG=True)),
    ("debug with spaces around", {"VORN_DEBUG": " 1 "}, expect(DEBUG=True)),
    ("debug off", {"VORN_DEBUG": "0"}, expect()),
    # One set of spellings for every switch, the words as well, in any case: anything else stops the start.
    ("debug as a word", {"VORN_DEBUG": " Yes "}, expect(DEBUG=True)),
    ("debug off as a word", {"VORN_DEBUG": "FALSE"}, expect()),
    ("debug spelled otherwise", {"VORN_DEBUG": "y"},
     "vorn: VORN_DEBUG='y': a switch takes 1/true/yes/on (on) or 0/false/no/off (off)"),
    ("debug unknown word", {"VORN_DEBUG": "maybe"}, "vorn: VORN_DEBUG='maybe': a switch takes"),
    ("loopback named explicitly needs no key", {"VORN_ALLOWED_HOSTS": "localhost, 127.0.0.1"},
     expect(ALLOWED_HOSTS=["localhost", "127.0.0.1"])),
    ("public hosts with a key", {"VORN_ALLOWED_HOSTS": "a.example, b.example", "VORN_SECRET_KEY": KEY},
     expect(ALLOWED_HOSTS=["a.example", "b.example"], SECRET_KEY=KEY)),
    ("hosts with an empty entry", {"VORN_ALLOWED_HOSTS": "a.example, b.example,,", "VORN_SECRET_KEY": KEY},
     "vorn: VORN_ALLOWED_HOSTS='a.example, b.example,,' has an empty entry"),
    ("hosts separated by spaces", {"VORN_ALLOWED_HOSTS": "a.example b.example", "VORN_SECRET_KEY": KEY},
     "vorn: VORN_ALLOWED_HOSTS: 'a.example b.example' holds a space"),
    ("public host, a short key", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "abc"},
     "vorn: VORN_SECRET_KEY is too weak"),
    ("public host, no key", {"VORN_ALLOWED_HOSTS": "vorn.example.org"}, REFUSED),
    ("public host, blank key", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "   "}, REFUSED),
    ("public host, the development key", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": DEV_KEY},
     REFUSED),
    ("public host, the earlier development key",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": OLD_DEV_KEY}, REFUSED),
    ("any host, no key", {"VORN_ALLOWED_HOSTS": "*"}, REFUSED),
    ("loopback plus one public host, no key", {"VORN_ALLOWED_HOSTS": "localhost,.example.org"}, REFUSED),
    # Debug pages to whoever reaches a public host: refused whatever the key, unless asked for by name.
    ("public host, no key, debug on", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_DEBUG": "1"},
     "vorn: VORN_DEBUG is on with VORN_ALLOWED_HOSTS beyond loopback (vorn.example.org)"),
    ("public host with a key, debug on", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": KEY,
                                          "VORN_DEBUG": "1"},
     "vorn: VORN_DEBUG is on with VORN_ALLOWED_HOSTS beyond loopback"),
    ("public host, debug exposed by name", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": KEY,
                                            "VORN_DEBUG": "1", "VORN_UNSAFE_DEBUG_ON_PUBLIC_HOST": "1"},
     expect(DEBUG=True, ALLOWED_HOSTS=["vorn.example.org"], SECRET_KEY=KEY)),
    ("behind a TLS proxy", {"VORN_BEHIND_TLS_PROXY": "1"}, expect(**TLS)),
    ("HSTS for subdomains too", {"VORN_BEHIND_TLS_PROXY": "1", "VORN_HSTS_INCLUDE_SUBDOMAINS": "1"},
     expect(**TLS_SUBDOMAINS)),
    ("HSTS preloaded", {"VORN_BEHIND_TLS_PROXY": "1", "VORN_HSTS_INCLUDE_SUBDOMAINS": "1", "VORN_HSTS_PRELOAD": "1"},
     expect(**TLS_PRELOAD)),
    ("HSTS preloaded without subdomains", {"VORN_BEHIND_TLS_PROXY": "1", "VORN_HSTS_PRELOAD": "1"},
     "vorn: VORN_HSTS_PRELOAD=1 needs VORN_HSTS_INCLUDE_SUBDOMAINS=1"),
    ("TLS proxy off", {"VORN_BEHIND_TLS_PROXY": "0"}, expect()),
    ("TLS proxy flag as a word", {"VORN_BEHIND_TLS_PROXY": "on"}, expect(**TLS)),
    ("TLS proxy flag spelled otherwise", {"VORN_BEHIND_TLS_PROXY": "enabled"},
     "vorn: VORN_BEHIND_TLS_PROXY='enabled': a switch"),
    ("TLS proxy flag mistyped", {"VORN_BEHIND_TLS_PROXY": "ture"}, "vorn: VORN_BEHIND_TLS_PROXY='ture': a switch"),
    ("CSRF origin without a scheme", {"VORN_CSRF_TRUSTED_ORIGINS": "vorn.example.org"},
     "vorn: VORN_CSRF_TRUSTED_ORIGINS: 'vorn.example.org' is not an origin"),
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
        full["VORN_ENV_FILE"] = ""  # no machine's /etc/vorn/vorn.env decides a test's outcome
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
                    if isinstance(outcome, str):
                        self.assertIn("error", got, got)
                        self.assertTrue(got["error"].startswith(REFUSAL if outcome == REFUSED else outcome), got)
                        # One line, and the exit status the unit does not restart on.
                        self.assertEqual(got["error"].count("\n"), 1, got["error"])
                        self.assertEqual(got["status"], 78)
                    else:
                        want = dict(outcome, CSRF_TRUSTED_ORIGINS=trusted_origins(line, outcome["CSRF_TRUSTED_ORIGINS"]))
                        self.assertEqual(got, want)

    def test_check_deploy(self):
        # (label, environment, exit status, what the output must hold, what it must not)
        cases = [
            ("documented production environment", PRODUCTION, 0, "System check identified no issues", "security."),
            # Subdomains and preloading opted into: the two warnings they silence otherwise stay quiet.
            ("HSTS for subdomains, preloaded",
             dict(PRODUCTION, VORN_HSTS_INCLUDE_SUBDOMAINS="1", VORN_HSTS_PRELOAD="1"), 0,
             "System check identified no issues (0 silenced)", "security."),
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
            ("python -m vorn check", ["-m", "vorn", "check"]),
            # The ASGI entry point a server imports: the module builds Django's application.
            ("import vorn.asgi", ["-c", "import vorn.asgi"]),
        ]
        for line, python in sorted(self.pythons.items()):
            for label, args in starts:
                with self.subTest(django=line, start=label):
                    proc = self.run_python(python, args, env)
                    self.assertEqual(proc.returncode, 78, proc.stdout + proc.stderr[-2000:])
                    lines = proc.stderr.splitlines()
                    self.assertEqual(len(lines), 1, proc.stderr[-2000:])
                    self.assertTrue(lines[0].startswith(REFUSAL), lines[0])
                    self.assertIn("set VORN_SECRET_KEY", lines[0])

    def test_commands_that_apply_to_this_site(self):
        version = re.search(r'__version__ = "([^"]+)"', (REPO_ROOT / "vorn" / "__init__.py").read_text()).group(1)
        database = ["migrate", "makemigrations", "dbshell", "flush", "showmigrations", "loaddata", "dumpdata",
                    "inspectdb", "sqlflush", "createcachetable", "testserver"]
        for line, python in sorted(self.pythons.items()):
            with self.subTest(django=line, command="--version"):
                proc = self.run_python(python, ["-m", "vorn", "--version"])
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertRegex(proc.stdout, r"^vorn %s \(Django %s\.\d+\)\n$" % (re.escape(version), re.escape(line)))
            with self.subTest(django=line, command="help"):
                proc = self.run_python(python, ["-m", "vorn", "help", "--commands"])
                self.assertEqual(proc.returncode, 0, proc.stderr)
                listed = proc.stdout.split()
                self.assertEqual(set(listed) & set(database), set(), listed)
                self.assertTrue({"check", "runserver", "shell", "deploykit"} <= set(listed), listed)
            for start in (["-m", "vorn"], ["manage.py"]):
                for command in database:
                    with self.subTest(django=line, start=start[-1], command=command):
                        proc = self.run_python(python, start + [command])
                        self.assertEqual(proc.returncode, 2, proc.stderr)
                        self.assertEqual(proc.stderr, "vorn: %s does not apply: this site has no database (no models, "
                                                      "DATABASES is empty)\n" % command)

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
                    self.assertEqual(out["echo_get"], [200, ["csrf_token", "header"], True])
                    self.assertEqual(out["echo_put"], 405)


if __name__ == "__main__":
    unittest.main()
