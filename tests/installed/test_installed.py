# vorn as users get it: this interpreter's wheel from dist/ in a fresh venv with real Django, run from outside the checkout.
import json
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest
from pathlib import Path

from devtools import packaging
from tests.support import serving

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

PROBE = r'''
import json, sys, sysconfig
import vorn.asgi
import django
from django.core.handlers.asgi import ASGIHandler
print(json.dumps({
    "file": vorn.asgi.__file__,
    "site_packages": sysconfig.get_paths()["platlib"],
    "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX"),
    "handler": isinstance(vorn.asgi.application, ASGIHandler),
    "django": django.get_version(),
    "path": sys.path,
}))
'''

# Where the import system finds vorn.asgi, without running it (no Django needed).
ORIGIN_PROBE = r'''
import importlib.util, json, sysconfig
print(json.dumps({"file": importlib.util.find_spec("vorn.asgi").origin,
                  "site_packages": sysconfig.get_paths()["platlib"],
                  "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX")}))
'''

FAILING_PROBE = r'''
import json, traceback
try:
    import vorn.asgi
except BaseException as exc:
    print(json.dumps({"type": type(exc).__name__, "message": str(exc),
                      "entries": [[f[0], f[1], f[2]] for f in traceback.extract_tb(exc.__traceback__)]}))
else:
    print(json.dumps(None))
'''


class InstalledPackageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="vorn-installed-"))
        cls.python = packaging.fresh_venv(sys.executable, cls.work / "venv", extras=SERVERS)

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
