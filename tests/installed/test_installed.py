# vorn as users get it: this interpreter's wheel from dist/ in a fresh venv with real Django, run from outside the checkout.
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import unittest
from pathlib import Path

from devtools import ROOT, packaging
from tests.support import serving
from tests.support.probes import FAILING_PROBE, PROBE

# The servers run on this interpreter's Django line: every line through uvicorn, the newest
# through daphne and hypercorn as well.
LINE = packaging.django_line(sys.version_info[:2])
SERVERS = ["uvicorn"] + (["daphne", "hypercorn"] if LINE == packaging.newest_django_line() else [])
# Unless a server's requirements do not install on this interpreter at all (make wheels found
# and recorded that); the test says which it left out.
UNAVAILABLE = {}
try:
    UNAVAILABLE = {name: why for name, why in packaging.missing_extras(packaging.project_wheelhouse(sys.executable)).items()
                   if name in SERVERS}
except FileNotFoundError:  # setUpClass fails, saying to run make wheels
    pass
SERVERS = [name for name in SERVERS if name not in UNAVAILABLE]
KEY = "a-deployment-key-that-is-long-and-random-enough-0123456789-XYZ"
# The production environment the documentation gives (behind nginx, which terminates TLS).
PRODUCTION = {
    "VORN_SECRET_KEY": KEY,
    "VORN_ALLOWED_HOSTS": "vorn.example.org",
    "VORN_CSRF_TRUSTED_ORIGINS": "https://vorn.example.org",
    "VORN_BEHIND_TLS_PROXY": "1",
    # No machine's /etc/vorn/vorn.env decides a test's outcome.
    "VORN_ENV_FILE": "",
}


# Where the import system finds vorn.asgi, without running it (no Django needed).
ORIGIN_PROBE = r'''
import importlib.util, json, sysconfig
print(json.dumps({"file": importlib.util.find_spec("vorn.asgi").origin,
                  "site_packages": sysconfig.get_paths()["platlib"],
                  "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX")}))
'''


class InstalledPackageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="vorn-installed-"))
        # gunicorn too: the production command is started from the deployment kit below.
        cls.python = packaging.fresh_venv(sys.executable, cls.work / "venv", extras=SERVERS + ["gunicorn"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(str(cls.work), ignore_errors=True)

    def probe(self, source, python=None, **env):
        """Runs source in the venv from a directory outside the checkout; returns its JSON line."""
        proc = subprocess.run([str(python or self.python), "-c", source], cwd=str(self.work), env=serving.clean_env(**env),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout.strip().splitlines()[-1])

    def assert_native_in_site_packages(self, facts):
        module = Path(facts["file"])
        self.assertEqual(module.parent, Path(facts["site_packages"]) / "vorn")
        self.assertTrue(module.name.endswith(facts["ext_suffix"]), module.name)

    def test_import_loads_the_native_library_from_site_packages(self):
        facts = self.probe(PROBE)
        self.assert_native_in_site_packages(facts)
        self.assertTrue(facts["handler"], "application is not Django's ASGI handler")
        self.assertTrue(facts["django"].startswith(LINE + "."), facts["django"])
        root = str(packaging.ROOT)
        self.assertFalse([p for p in facts["path"] if p.startswith(root)], "the checkout is on sys.path")

    def test_installed_library_needs_only_libc_and_exports_only_its_entry_point(self):
        # The wheel's library is linked by setup.py, not by the checkout's CMake build: what a
        # manylinux tag promises (nothing but glibc, no C++ runtime) is checked on what pip installed.
        library = self.probe(ORIGIN_PROBE)["file"]

        def tool(*args):
            try:
                return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True, check=True).stdout
            except FileNotFoundError:
                self.skipTest("binutils' %s is not installed" % args[0])

        exported = [line.split()[-1] for line in tool("nm", "-D", "--defined-only", library).splitlines() if line.strip()]
        self.assertEqual(["PyInit_asgi"], exported)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", tool("readelf", "-d", library))
        self.assertEqual(["libc.so.6"], needed)

    def test_pip_installs_the_source_tree(self):
        # With the venv's own pip, as a user would: on 3.6 that is the bundled 18.1.
        house = packaging.project_wheelhouse(sys.executable)
        python = packaging.make_venv(sys.executable, self.work / "from-source")
        packaging.run([python, "-m", "pip", "install", "--no-deps"] + packaging.offline(house) + [packaging.ROOT],
                  cwd=str(self.work))
        self.assert_native_in_site_packages(self.probe(ORIGIN_PROBE, python=python))

    def test_failed_import_names_its_statement(self):
        stand_in = self.work / "stand_in"
        (stand_in / "django" / "core").mkdir(parents=True, exist_ok=True)
        for init in ("django/__init__.py", "django/core/__init__.py", "django/core/asgi.py"):
            (stand_in / init).write_text("")
        # (label, environment, exception type, line of vorn\asgi.py the entry names)
        cases = [
            ("settings module missing", {"DJANGO_SETTINGS_MODULE": "vorn_no_such_settings"},
             "ModuleNotFoundError", 16),
            ("factory missing", {"PYTHONPATH": str(stand_in)}, "ImportError", 12),
        ]
        for label, env, error, line in cases:
            with self.subTest(label):
                failure = self.probe(FAILING_PROBE, **env)
                self.assertIsNotNone(failure, "the import succeeded")
                self.assertEqual(failure["type"], error, failure)
                entries = [e for e in failure["entries"] if e[0] == "vorn\\asgi.py"]
                self.assertEqual(entries, [["vorn\\asgi.py", line, "init vorn.asgi"]], failure)

    def vorn(self, *args, **env):
        return subprocess.run([str(self.python), "-m", "vorn"] + list(args), cwd=str(self.work),
                              env=serving.clean_env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=120)

    def test_version_is_the_distributions(self):
        facts = self.probe("import json, vorn, sysconfig; print(json.dumps([vorn.__version__, "
                           "sysconfig.get_paths()['purelib']]))")
        version, site = facts
        self.assertEqual([p.name for p in Path(site).glob("vorn-*.dist-info")], ["vorn-%s.dist-info" % version])
        self.assertEqual(packaging.find_wheel(sys.executable).name.split("-")[1], version)

    def test_production_check_deploy_kit_and_command(self):
        proc = self.vorn("check", "--deploy", "--fail-level", "WARNING", **PRODUCTION)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("System check identified no issues", proc.stdout)

        kit = self.work / "kit"
        proc = self.vorn("deploykit", str(kit))
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        deploy = ROOT / "deploy"
        wanted = sorted(str(p.relative_to(deploy)) for p in deploy.rglob("*")
                        if p.is_file() and "__pycache__" not in p.parts)
        written = sorted(str(p.relative_to(kit)) for p in kit.rglob("*") if p.is_file())
        self.assertEqual(written, wanted)
        for name in wanted:
            with self.subTest(kit_file=name):
                self.assertEqual((kit / name).read_bytes(), (deploy / name).read_bytes())
                self.assertEqual(os.access(str(kit / name), os.X_OK), name.endswith(".sh"))
        # A second run does not overwrite what an operator may have edited.
        again = self.vorn("deploykit", str(kit))
        self.assertNotEqual(again.returncode, 0)
        self.assertEqual(len(again.stderr.strip().splitlines()), 1, again.stderr)
        self.assertIn("--force", again.stderr)

        # The production command with the kit's configuration.
        port = serving.free_port()
        env = serving.clean_env(VORN_BIND="127.0.0.1:%d" % port, VORN_WORKERS="2", **PRODUCTION)
        log = tempfile.TemporaryFile(mode="w+")
        master = subprocess.Popen([str(self.python), "-m", "gunicorn", "-c", str(kit / "gunicorn.conf.py")],
                                  cwd=str(self.work), env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            # gunicorn checks the settings in a child before its workers start: under emulation
            # beside other places' tests that took longer than a server's usual bound.
            deadline = time.monotonic() + 4 * serving.START_TIMEOUT
            status = None
            while status != 200 and master.poll() is None and time.monotonic() < deadline:
                time.sleep(0.2)
                conn = http.client.HTTPConnection(serving.HOST, port, timeout=serving.REQUEST_TIMEOUT)
                try:
                    conn.request("GET", "/health", headers={"Host": "vorn.example.org"})
                    status = conn.getresponse().status
                except OSError:
                    pass
                finally:
                    conn.close()
            log.seek(0)
            self.assertEqual(status, 200, log.read()[-4000:])
        finally:
            if master.poll() is None:
                master.terminate()
                master.wait(timeout=30)
            log.close()

    def test_servers_answer_every_route(self):
        for name, why in sorted(UNAVAILABLE.items()):
            sys.stderr.write("[%s left out: its requirements do not install here: %s] " % (name, why))
        for name in SERVERS:
            with self.subTest(server=name):
                server = serving.Server(self.python, name, cwd=self.work, env=serving.clean_env())
                try:
                    ready = server.wait_ready()
                    for path, ctype in (("/", "text/html"), ("/health", "application/json"),
                                        ("/async", "application/json")):
                        status, headers, body = serving.request(server.port, path)
                        self.assertEqual(status, 200, (path, body[:300]))
                        self.assertTrue(headers.get("Content-Type", "").startswith(ctype), path)
                        if path == "/health":
                            self.assertTrue(json.loads(body.decode())["native"], body)
                    sys.stderr.write("[%s: Django %s, %s ready in %.2fs] "
                                     % (sysconfig.get_config_var("EXT_SUFFIX"), LINE, name, ready))
                finally:
                    server.stop()


if __name__ == "__main__":
    unittest.main()
