"""The README's quick start, run as a newcomer pastes it: its shell block, line by line, in a
fresh copy of the checkout, must end in a server whose /health answers 200 from the compiled
module. pip is kept offline (the wheelhouse `make wheels` filled), and the server's port is
a free one instead of 8000; nothing else of the block is changed."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from devtools import packaging
from tests.support import serving

ROOT = Path(__file__).resolve().parents[2]
# Making the venv, compiling the module and installing Django on a busy 2-core machine.
READY_TIMEOUT = 420


def quick_start_block(readme):
    """The lines of the first sh block under the README's "Quick start" heading."""
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", readme, re.M | re.S)
    if not section:
        raise AssertionError("README.md has no '## Quick start' section")
    block = re.search(r"^```sh\n(.*?)^```", section.group(1), re.M | re.S)
    if not block:
        raise AssertionError("README.md's quick start has no ```sh block")
    return [line for line in block.group(1).splitlines() if line.strip()]


def fresh_copy(dest):
    """What a fresh clone holds (plus files not yet committed, but nothing git ignores)."""
    proc = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise unittest.SkipTest("not a git checkout: no fresh clone to make")
    for name in proc.stdout.decode().split("\0"):
        source = ROOT / name
        if name and source.is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(str(source), str(dest / name))


class QuickStart(unittest.TestCase):
    def test_pasted_quick_start_serves_health(self):
        lines = quick_start_block((ROOT / "README.md").read_text())
        server = lines[-1]
        self.assertTrue(server.startswith("uvicorn ") and "--port 8000" in server,
                        "the quick start should end by starting uvicorn on port 8000: %r" % server)
        port = serving.free_port()
        script = "set -e\n" + "\n".join(lines[:-1]) + "\nexec " + server.replace("--port 8000", "--port %d" % port)

        with tempfile.TemporaryDirectory() as scratch:
            checkout = Path(scratch) / "vorn"
            fresh_copy(checkout)
            env = serving.clean_env()
            for name in [k for k in env if k.startswith("PIP_") or k == "VIRTUAL_ENV"]:
                del env[name]
            python3 = subprocess.run(["python3", "-c", "import sys; print(sys.executable)"], env=env,
                                     cwd=str(checkout), stdout=subprocess.PIPE, universal_newlines=True)
            if python3.returncode != 0:
                self.skipTest("no python3 on PATH")
            python3 = python3.stdout.strip()
            try:
                house = packaging.project_wheelhouse(python3)
            except FileNotFoundError:
                house = packaging.ensure_wheelhouse(python3)
            env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_FIND_LINKS=str(house),
                       PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")

            log = tempfile.TemporaryFile(mode="w+")
            # A session of its own, so that whatever the script is running when the test ends goes with it.
            proc = subprocess.Popen(["bash", "-c", script], cwd=str(checkout), env=env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

            def output():
                log.flush()
                log.seek(0)
                return log.read()[-6000:]

            try:
                deadline = time.monotonic() + READY_TIMEOUT
                answer = None
                while answer is None:
                    if proc.poll() is not None:
                        self.fail("the quick start stopped (exit %s) before serving:\n%s" % (proc.returncode, output()))
                    if time.monotonic() > deadline:
                        self.fail("the quick start served nothing within %ds:\n%s" % (READY_TIMEOUT, output()))
                    try:
                        answer = serving.request(port, "/health")
                    except OSError:
                        time.sleep(0.5)
                status, _, body = answer
                self.assertEqual((status, json.loads(body.decode())), (200, {"status": "ok", "native": True}),
                                 output())
                self.assertEqual(serving.request(port, "/")[0], 200, output())
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGTERM)
                    try:
                        proc.wait(timeout=15)
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()
                log.close()


if __name__ == "__main__":
    unittest.main()
