# The cache two checkouts share: an entry made by two runs at once is made once and whole, a
# half-made one is never used; and Wine is stopped by the last run that used it, never earlier.
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from devtools import ROOT, cache, wine

# Makes the entry ARGV[2] under the cache's rules, slowly and in several files, counting each making.
MAKER = """
import sys, time
from pathlib import Path
from devtools import cache
count, entry, fail = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3] == "fail"
def make(path):
    with open(str(count), "a") as out:
        out.write("made\\n")
    path.mkdir()
    for part in range(5):
        (path / ("part%d" % part)).write_text("x" * 1000)
        time.sleep(0.2)
        if fail:
            raise RuntimeError("killed half-way")
print(sorted(p.name for p in cache.ensure(entry, make).iterdir()))
"""

# The build venv of an interpreter from a wheelhouse holding only pip: what two wheel builds of
# one interpreter share.
BUILD_VENV = """
import sys
from pathlib import Path
from devtools import packaging
python = packaging.build_venv(sys.argv[1], Path(sys.argv[2]))
print(python)
"""

# Drives the Windows place's hold on Wine from stdin: start (hold it, run a Windows program), stop.
WINE_USER = """
import sys
from devtools import wine
for line in sys.stdin:
    if line.strip() == "start":
        wine.hold()
        print("ran", wine.run("cmd", ["/c", "exit 0"], timeout=600).returncode, flush=True)
    elif line.strip() == "stop":
        print("stopped" if wine.stop_if_last() else "left", flush=True)
"""


def environment(cache):
    env = dict(os.environ, VORN_CACHE=str(cache), PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    return env


def start(script, cache, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-c", script] + [str(a) for a in args], cwd=str(ROOT),
                            env=environment(cache), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, **kwargs)


def bundled_pip():
    """A pip wheel this machine already has (the interpreter's ensurepip, Debian's wheel directory)."""
    import ensurepip
    places = [Path(ensurepip.__file__).parent / "_bundled", Path("/usr/share/python-wheels")]
    found = [wheel for place in places if place.is_dir() for wheel in sorted(place.glob("pip-*.whl"))]
    return found[0] if found else None


def newer_pip(wheel, house, version="99.0"):
    """The pip of wheel as a version newer than any venv has, so that making a build venv really
    replaces its pip (the step two runs once did at the same time in one venv)."""
    import zipfile
    old = wheel.name.split("-")[1]
    target = house / ("pip-%s-py3-none-any.whl" % version)
    with zipfile.ZipFile(str(wheel)) as source, zipfile.ZipFile(str(target), "w") as out:
        for info in source.infolist():
            data = source.read(info)
            name = info.filename.replace("pip-%s.dist-info" % old, "pip-%s.dist-info" % version)
            if name.endswith(".dist-info/METADATA"):
                data = data.replace(("\nVersion: %s" % old).encode(), ("\nVersion: %s" % version).encode(), 1)
            elif name.endswith(".dist-info/RECORD"):
                data = data.replace(("pip-%s.dist-info" % old).encode(), ("pip-%s.dist-info" % version).encode())
            out.writestr(name, data)
    return version


class SharedEntryTests(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="vorn-cache-"))
        self.addCleanup(shutil.rmtree, str(self.work), True)

    def run_makers(self, entry, modes):
        """Starts a maker per mode at once; (their outputs, exit statuses, how often the entry was made)."""
        count = self.work / (entry.name + ".count")
        procs = [start(MAKER, self.work, count, entry, mode) for mode in modes]
        outs = [proc.communicate(timeout=120)[0] for proc in procs]
        made = len(count.read_text().splitlines()) if count.exists() else 0
        return outs, [proc.returncode for proc in procs], made

    def test_entry_made_by_two_runs_at_once(self):
        entry = self.work / "entries" / "one"
        outs, codes, made = self.run_makers(entry, ["ok", "ok"])
        whole = "['.complete', 'part0', 'part1', 'part2', 'part3', 'part4']"
        self.assertEqual(codes, [0, 0], outs)
        # The listing last; before it, at most the one line of a run that waited.
        self.assertEqual([out.splitlines()[-1] for out in outs], [whole, whole])
        self.assertLessEqual(sum(len(out.splitlines()) for out in outs), 3, outs)
        self.assertEqual(made, 1)

    def test_a_run_that_waits_says_so_once(self):
        # A run waiting for another's entry (a root, a venv) must not look stuck.
        entry = self.work / "entries" / "held"
        with cache.locked(cache.lock_of(entry)):
            proc = start(MAKER, self.work, self.work / "held.count", entry, "ok")
            self.addCleanup(proc.kill)
            # A maker waiting without a word would block the read: bounded.
            self.assertTrue(select.select([proc.stdout], [], [], 60)[0], "the waiting run said nothing in 60 s")
            first = proc.stdout.readline()
            self.assertEqual(first.strip(), "cache: waiting for %s: another build holds it" % entry)
        rest = proc.communicate(timeout=120)[0]
        self.assertEqual(proc.returncode, 0, rest)
        self.assertEqual(rest.strip(), "['.complete', 'part0', 'part1', 'part2', 'part3', 'part4']")

    def test_half_made_entry_is_made_anew(self):
        cases = [  # (what lies there before, makers and their exit statuses, makings)
            ("a killed maker's files", ["ok"], [0], 1),
            ("nothing", ["fail", "ok"], [1, 0], 2),
        ]
        for label, modes, codes, makings in cases:
            with self.subTest(label):
                entry = self.work / label.replace(" ", "-")
                if label != "nothing":
                    entry.mkdir()
                    (entry / "part0").write_text("half")
                    (entry / "stale").write_text("from the killed run")
                outs, got, made = [], [], 0
                for mode in modes:  # one after the other: the failing one first
                    out, code, made = self.run_makers(entry, [mode])
                    outs += out
                    got += code
                self.assertEqual(got, codes, outs)
                self.assertEqual(made, makings)
                self.assertFalse((entry / "stale").exists())
                self.assertEqual((entry / "part0").read_text(), "x" * 1000)

    @unittest.skipUnless(bundled_pip(), "no pip wheel on this machine to fill a wheelhouse with")
    def test_build_venv_made_by_two_runs_at_once(self):
        house = self.work / "house"
        house.mkdir()
        version = newer_pip(bundled_pip(), house)
        procs = [start(BUILD_VENV, self.work, sys.executable, house) for _ in range(2)]
        outs = [proc.communicate(timeout=600)[0] for proc in procs]
        self.assertEqual([proc.returncode for proc in procs], [0, 0], outs)
        pythons = {out.strip().splitlines()[-1] for out in outs}
        self.assertEqual(len(pythons), 1, outs)
        python = Path(pythons.pop())
        self.assertTrue((python.parents[1] / ".complete").is_file())
        # Whole: pip imports with what it vendors, and it is the wheelhouse's.
        shown = subprocess.run([str(python), "-c", "import importlib.metadata as m, pip._vendor.packaging; "
                                "print(m.version('pip'))"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True, env=environment(self.work)).stdout
        self.assertEqual(shown.strip(), version)


def wine_processes(prefix):
    """Processes of this machine running with WINEPREFIX=prefix."""
    marker = ("WINEPREFIX=%s\0" % prefix).encode()
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if marker in (entry / "environ").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


@unittest.skipUnless(wine.wine_binary() and wine.wineserver_binary(), "Wine is not installed")
class WineStopTests(unittest.TestCase):
    def test_last_user_stops_wine(self):
        work = Path(tempfile.mkdtemp(prefix="vorn-wine-"))
        self.addCleanup(shutil.rmtree, str(work), True)
        prefix = work / "windows" / "prefix"
        users = [start(WINE_USER, work, stdin=subprocess.PIPE) for _ in range(2)]

        def say(user, word):
            user.stdin.write(word + "\n")
            user.stdin.flush()
            return user.stdout.readline().strip()

        def stop_all():
            for user in users:
                user.stdin.close()
                user.wait(timeout=120)
                user.stdout.close()
            subprocess.run([wine.wineserver_binary(), "-k"], env=dict(os.environ, WINEPREFIX=str(prefix)),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_all)

        self.assertEqual([say(user, "start") for user in users], ["ran 0", "ran 0"])
        self.assertEqual(say(users[0], "stop"), "left")
        self.assertTrue(wine_processes(prefix), "Wine ended while a run still held it")
        self.assertEqual(say(users[1], "stop"), "stopped")
        deadline = time.monotonic() + 30
        while wine_processes(prefix) and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(wine_processes(prefix), [])


if __name__ == "__main__":
    unittest.main()
