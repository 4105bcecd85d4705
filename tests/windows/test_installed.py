# vorn as a Windows user gets it: the win_amd64 wheel from dist/ in a fresh venv of the official
# Windows CPython (under Wine) with its Django line from the index, served on 127.0.0.1 and
# answered to a client here. The line comes from VORN_WINDOWS_LINE (e.g. 3.8).
import hashlib
import json
import os
import shutil
import tempfile
import unittest
import uuid
import zipfile
from pathlib import Path

from devtools import DIST, wine
from devtools.places import windows
from tests.support import serving
from tests.support.probes import FAILING_PROBE, PROBE

LINE = tuple(int(part) for part in os.environ.get("VORN_WINDOWS_LINE", "3.13").split("."))
TAG = "cp%d%d" % LINE
# uvicorn on every line; hypercorn too on the oldest and the newest (each server costs a minute
# of Wine start-ups).
SERVERS = ["uvicorn"] + (["hypercorn"] if LINE in (min(windows.PACKAGES), max(windows.PACKAGES)) else [])


def wheel():
    found = sorted(DIST.glob("vorn-*-%s-%s-win_amd64.whl" % (TAG, TAG)))
    return found[-1] if found else None


@unittest.skipIf(windows.missing_tools(), "Windows part: %s" % windows.missing_tools())
class WindowsInstalledPackageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wheel = wheel()
        if cls.wheel is None:
            raise AssertionError("no %s win_amd64 wheel in %s (make wheels)" % (TAG, DIST))
        cls.work = Path(tempfile.mkdtemp(prefix="vorn-windows-"))
        base = windows.interpreter_dir(LINE) / "python.exe"
        # Beside another Windows venv or pip install each slows past its timeout: they take turns.
        # Beside the other places' tests on two cores a venv alone has taken over five minutes.
        with wine.taking_turns("the %s venv" % TAG):
            cls.check(wine.run(base, ["-m", "venv", cls.work / "venv"], timeout=900))
        cls.python = cls.work / "venv" / "Scripts" / "python.exe"
        config = windows.pip_config()
        cls.pip_env = {"PIP_CONFIG_FILE": str(config)} if config else {}
        extras = ",".join(SERVERS)
        with wine.taking_turns("the %s pip install" % TAG):
            cls.check(wine.run(cls.python, ["-m", "pip", "install", "-q", "%s[%s]" % (cls.wheel, extras)],
                                  env=cls.pip_env, cwd=cls.work, timeout=900))
        cls.launcher = wine.launcher(cls.work / "python-wine", cls.python)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "work", None):
            wine.end_processes_under(cls.work)
            shutil.rmtree(str(cls.work), ignore_errors=True)

    @staticmethod
    def check(proc):
        if proc.returncode != 0:
            raise AssertionError("exit status %d:\n%s" % (proc.returncode, (proc.stdout + proc.stderr)[-3000:]))
        return proc

    def probe(self, source, **env):
        proc = self.check(wine.run(self.python, ["-c", source], env=serving.clean_env(**env), cwd=self.work,
                                      timeout=300))
        return json.loads(proc.stdout.strip().splitlines()[-1])

    def test_wheel_holds_a_module_that_needs_only_the_system_the_c_runtime_and_its_python(self):
        # (imports, exports) of the DLL inside the wheel, as Windows' loader reads them
        with zipfile.ZipFile(str(self.wheel)) as archive:
            (name,) = [n for n in archive.namelist() if n.startswith("vorn/asgi.")]
            self.assertEqual(name, "vorn/asgi.%s-win_amd64.pyd" % TAG)
            library = self.work / Path(name).name
            library.write_bytes(archive.read(name))
        imports, exports = windows.pe_facts(library)
        self.assertEqual(exports, ["PyInit_asgi"])
        self.assertEqual(sorted(i.lower() for i in imports), ["kernel32.dll", "msvcrt.dll", "python%d%d.dll" % LINE])

    def test_import_loads_the_native_module_from_site_packages(self):
        facts = self.probe(PROBE)
        module = Path(facts["file"].replace("\\", "/"))
        self.assertEqual(str(module.parent).lower(), (facts["site_packages"].replace("\\", "/") + "/vorn").lower())
        self.assertTrue(module.name.endswith(facts["ext_suffix"]), module.name)
        self.assertTrue(facts["handler"], "application is not Django's ASGI handler")

    def test_failed_import_names_the_windows_path_and_its_line(self):
        failure = self.probe(FAILING_PROBE, DJANGO_SETTINGS_MODULE="vorn_no_such_settings")
        self.assertIsNotNone(failure, "the import succeeded")
        self.assertEqual(failure["type"], "ModuleNotFoundError", failure)
        self.assertEqual([e for e in failure["entries"] if e[0] == "vorn\\asgi.py"],
                         [["vorn\\asgi.py", 16, "init vorn.asgi"]], failure)

    def test_servers_answer_every_route_to_a_client_here(self):
        token = uuid.uuid4().hex  # a CSRF secret of Django's length, as its cookie holds it
        body = b"sent from Linux to Windows\n" * 100
        for name in SERVERS:
            with self.subTest(server=name):
                # Under Wine a server's first start on a busy machine took over 30 s (hypercorn, 3.13).
                server = serving.Server(self.launcher, name, cwd=self.work, env=serving.clean_env(),
                                        start_timeout=90.0)
                try:
                    server.wait_ready()
                    for path, ctype in (("/", "text/html"), ("/health", "application/json"),
                                        ("/async", "application/json")):
                        status, headers, answer = serving.request(server.port, path)
                        self.assertEqual(status, 200, (path, answer[:300]))
                        self.assertTrue(headers.get("Content-Type", "").startswith(ctype), path)
                        if path == "/health":
                            self.assertTrue(json.loads(answer.decode())["native"], answer)
                    status, _, answer = serving.request(
                        server.port, "/echo", method="POST", data=body,
                        headers={"Cookie": "csrftoken=" + token, "X-CSRFToken": token,
                                 "Content-Type": "application/octet-stream"})
                    self.assertEqual(status, 200, answer[:300])
                    self.assertEqual(json.loads(answer.decode()),
                                     {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()})
                finally:
                    server.stop()
                    # hypercorn serves from a multiprocessing child, which outlives its parent
                    # under Wine: left, it would hold its port and a share of a core.
                    wine.end_processes_under(self.work / "venv")


if __name__ == "__main__":
    unittest.main()
