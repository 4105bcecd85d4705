# The booted hosts' harness (tests/deploy/booted.py) leaves nothing behind: not when the test
# inside fails, not when a host cannot boot, and what a run killed outright left is swept by the
# next. Skips with one line where hosts cannot boot.
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.deploy import booted


def leftovers(token):
    """What of the run called token still exists: namespaces, cgroups, its directory."""
    found = [line.split()[0] for line in subprocess.run(["ip", "netns", "list"], capture_output=True,
                                                        text=True).stdout.splitlines() if token in line]
    for tree in booted._hierarchies():
        if tree is not None:
            found += [str(p) for p in tree.glob("*%s*" % token)]
    found += [str(p) for p in Path(tempfile.gettempdir()).glob("*%s*" % token)]
    return found


def skip_reason():
    return booted.unavailable()


@unittest.skipIf(skip_reason(), "hosts cannot boot here: %s" % skip_reason())
class Harness(unittest.TestCase):
    def test_failure_inside_leaves_nothing(self):
        with self.assertRaisesRegex(RuntimeError, "the test failed"):
            with booted.Network(hosts=1, extra=("client",)) as net:
                token, host = net.token, net.hosts[0]
                pid1 = host.pid1
                self.assertEqual(host.run("systemctl is-system-running").stdout.strip(), "running")
                # The member namespace reaches the host as root over SSH with the test's keys.
                said = net.ns("client").run(["ssh"] + net.ssh_options() + ["root@" + host.address, "hostname"])
                self.assertEqual(said.stdout.strip(), "h1")
                # The overlay takes the host's writes; the cached root stays as it was.
                host.write("/etc/vorn-written", "x")
                self.assertFalse((net.root / "etc/vorn-written").exists())
                raise RuntimeError("the test failed")
        self.assertEqual(leftovers(token), [])
        self.assertFalse(Path("/proc", str(pid1)).exists())

    def test_boot_failure_is_one_line_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as empty:
            (Path(empty) / ".vorn-ready").write_text("")
            net = booted.Network(hosts=1, root=empty)
            with self.assertRaises(booted.BootError) as caught:
                with net:
                    pass
        first = str(caught.exception).splitlines()[0]
        self.assertRegex(first, r"^h1: systemd-nspawn exited with status \d+ before booting$")
        self.assertEqual(leftovers(net.token), [])

    def test_stale_runs_swept(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        made = {}
        for pid, kind in ((dead.pid, "dead"), (os.getpid(), "live")):
            token = "%d-%s" % (pid, kind)
            netns = "%s-%s-net" % (booted.PREFIX, token)
            subprocess.run(["ip", "netns", "add", netns], check=True)
            for tree in booted._hierarchies():
                if tree is not None:
                    (tree / ("%s-%s-h1" % (booted.PREFIX, token)) / "payload").mkdir(parents=True)
            Path(tempfile.mkdtemp(prefix="%s-%s-" % (booted.PREFIX, token)))
            made[kind] = token
        try:
            booted.sweep_stale()
            self.assertEqual(leftovers(made["dead"]), [])
            self.assertEqual(len([x for x in leftovers(made["live"]) if re.search("-net$", x)]), 1)
        finally:
            for item in leftovers(made["live"]) + leftovers(made["dead"]):
                if item.startswith("/sys/"):
                    booted._remove_cgroup(Path(item))
                elif item.startswith("/"):
                    subprocess.run(["rm", "-rf", item])
                else:
                    booted.Namespace.delete(item)


if __name__ == "__main__":
    unittest.main()
