# The kit's systemd unit on a Debian 12 host that boots its own systemd (tests/deploy/booted.py),
# installed as an operator installs it: by the kit's playbooks (provision, ship, activate), run
# with Debian 12's own ansible-core (2.14; the fleet test runs pip's), which lay out the release
# under /srv/vorn/releases, the `current` link, /etc/vorn with the reload script, the unit and
# the site's drop-in allowing the balancer's address. Two other
# namespaces on the host's network: the balancer (allowed) and a client (not). What runs: start
# (returning once gunicorn listens), the sandbox in force while it serves, reload with a request
# in flight, the live exposure rating, stop; a refused configuration; the reload script's reasons.
# Skips with one line where hosts cannot boot (not root, no systemd-nspawn, no root made).
import json
import os
import re
import subprocess
import sys
import time
import unittest

from tests.deploy import booted, kit

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = "vorn.test"
PORT = 8000
WORKERS = 2
KEY = "booted-host-test-secret-key-0123456789-abcdefghijklmnopqrstuvwxyz"
HIGHEST_EXPOSURE = 2.0
# Run by the unit's own sandbox before gunicorn (a test drop-in's ExecStartPre), and once outside
# it for comparison: what the sandbox's directives take away, as a process there meets it.
PROBE = r"""import errno, json, mmap, os, socket, sys
def attempt(action):
    try:
        action()
        return "allowed"
    except socket.timeout:
        return "timed out"
    except OSError as err:
        return errno.errorcode.get(err.errno, str(err.errno))
def connect():
    with socket.create_connection((sys.argv[1], 22), timeout=3):
        pass
found = {
    "memory both writable and executable": attempt(lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)),
    "a lower priority (outside the system-call filter)": attempt(lambda: os.nice(1)),
    "every user id mapped": open("/proc/self/uid_map").read().split() == ["0", "0", "4294967295"],
    "PID 1 visible in /proc": os.path.exists("/proc/1"),
    "a connection to the client": attempt(connect),
}
with open(sys.argv[2], "w") as out:
    json.dump(found, out)
"""
SANDBOXED = {
    "memory both writable and executable": "EPERM",
    "a lower priority (outside the system-call filter)": "EPERM",
    "every user id mapped": False,
    "PID 1 visible in /proc": False,
    "a connection to the client": "timed out",  # dropped
}
UNCONFINED = {
    "memory both writable and executable": "allowed",
    "a lower priority (outside the system-call filter)": "allowed",
    "every user id mapped": True,
    "PID 1 visible in /proc": True,
    "a connection to the client": "ECONNREFUSED",  # reached, nothing listens there
}


def skip_reason():
    return booted.unavailable()


@unittest.skipIf(skip_reason(), "hosts cannot boot here: %s" % skip_reason())
class UnitOnBootedHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        t0 = time.monotonic()
        cls.net = booted.Network(hosts=1, extra=("balancer", "client")).__enter__()
        try:
            cls.host = cls.net.hosts[0]
            cls.balancer = cls.net.ns("balancer")
            cls.client = cls.net.ns("client")
            say("boot: %.1f s" % (time.monotonic() - t0))
            try:
                # Debian's own ansible-core here; the fleet test runs the one pip installs.
                cls.kit = kit.Kit(cls.net, cls.balancer, SITE, KEY, workers=WORKERS,
                                  environment={"VORN_GRACEFUL_TIMEOUT": "20"}, ansible=kit.debian_ansible())
            except kit.Unavailable as exc:
                raise unittest.SkipTest(str(exc))
            say(cls.kit.version())
            for step in (("provision.yml",), ("ship.yml",), ("activate.yml", "vorn_release=a")):
                t1 = time.monotonic()
                if step[0] == "ship.yml":
                    cls.kit.ship("a")
                else:
                    cls.kit.ok(*step)
                say("%s: %.1f s" % (step[0], time.monotonic() - t1))
            # The settings as the playbooks wrote them, for the cases that change them.
            cls.env = cls.host.path("/etc/vorn/vorn.env").read_text()
            # The test's own addition: the probe, run by the unit's sandbox before gunicorn starts.
            cls.host.write("/etc/vorn/probe.py", PROBE)
            cls.host.write("/etc/systemd/system/vorn.service.d/probe.conf",
                           "[Service]\nExecStartPre=/srv/vorn/current/bin/python /etc/vorn/probe.py %s "
                           "/run/vorn/sandbox.json\n" % cls.client.address)
            cls.host.run("systemctl daemon-reload")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "kit", None):
            cls.kit.stop_haproxy()
        cls.net.close()

    def setUp(self):
        self.host.run("systemctl stop vorn; systemctl reset-failed vorn; true")
        self.write_env(self.env)

    # -- helpers ------------------------------------------------------------------------
    def write_env(self, text):
        """The environment file replaced by hand, past the playbooks' check: what the unit does
        with a value vorn refuses (a later line wins, as in systemd's EnvironmentFile=)."""
        self.host.write("/etc/vorn/vorn.env", text, mode=0o640)
        self.host.run("chgrp vorn /etc/vorn/vorn.env")

    def health(self, ns, timeout=10):
        """The status /health answers ns (0: no answer within timeout)."""
        out = ns.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
                      "-H", "Host: " + SITE, "-H", "X-Forwarded-Proto: https",
                      "http://%s:%d/health" % (self.host.address, PORT)], check=False, timeout=timeout + 10)
        return int(out.stdout or 0)

    def show(self, *props):
        out = self.host.run(["systemctl", "show", "vorn", "-p", ",".join(props)]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def workers(self, master):
        out = self.host.run(["ps", "-o", "pid=", "--ppid", str(master)], check=False).stdout
        return set(out.split())

    def journal(self):
        return self.host.journal("vorn", lines=30)

    def start(self):
        t0 = time.monotonic()
        started = self.host.run(["systemctl", "start", "vorn"], check=False, timeout=120)
        return started, time.monotonic() - t0

    # -- the scenarios ------------------------------------------------------------------
    def test_serve_reload_stop(self):
        started, seconds = self.start()
        self.assertEqual(started.returncode, 0, started.stderr + self.journal())
        say("start: %.1f s" % seconds)
        # Type=notify: start returned once gunicorn listened, so the first request is answered.
        self.assertEqual(self.health(self.balancer), 200, self.journal())
        master = int(self.show("MainPID")["MainPID"])

        with self.subTest("addresses"):
            # The balancer is served; the client is not, though it reaches the host (ssh).
            self.assertEqual(self.health(self.client, timeout=3), 0)
            self.client.run(["ssh"] + self.net.ssh_options() + ["root@" + self.host.address, "true"])

        with self.subTest("sandbox in force"):
            inside = json.loads(self.host.path("/run/vorn/sandbox.json").read_text())
            self.assertEqual(inside, SANDBOXED)
            # The same probe outside the sandbox: each of these is the directive's doing.
            self.host.run(["python3", "/etc/vorn/probe.py", self.client.address, "/root/unconfined.json"])
            self.assertEqual(json.loads(self.host.path("/root/unconfined.json").read_text()), UNCONFINED)
            status = self.host.path("/proc/%d/status" % master).read_text()
            self.assertRegex(status, r"(?m)^Seccomp:\s+2$")
            self.assertRegex(status, r"(?m)^NoNewPrivs:\s+1$")

        with self.subTest("reload with a request in flight"):
            old = self.workers(master)
            self.assertEqual(len(old), WORKERS)
            post = self.balancer.popen([sys.executable, os.path.join(HERE, "slowpost.py"),
                                        "%s:%d" % (self.host.address, PORT), SITE],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       universal_newlines=True)
            self.addCleanup(lambda: post.poll() is None and post.kill())
            self.assertEqual(post.stdout.readline().strip(), "sent")
            time.sleep(0.5)  # the worker takes the request up (its headers are all there)
            t0 = time.monotonic()
            reload = subprocess.Popen(self.host.command(["systemctl", "reload", "vorn"]), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, universal_newlines=True)
            time.sleep(2)
            self.assertIsNone(reload.poll(), "the reload returned while a request was still in flight")
            out, err = post.communicate("go\n", timeout=60)
            got = json.loads(out)
            self.assertEqual((got["status"], got["body"] and json.loads(got["body"])), (200, got["expected"]), err)
            said, _ = reload.communicate(timeout=60)
            self.assertEqual(reload.returncode, 0, said + self.journal())
            say("reload with a request in flight: %.1f s" % (time.monotonic() - t0))
            self.assertEqual(int(self.show("MainPID")["MainPID"]), master)
            new = self.workers(master)
            self.assertEqual(len(new), WORKERS)
            self.assertFalse(old & new, "workers not replaced")
            self.assertEqual(self.health(self.balancer), 200)

        with self.subTest("live exposure rating"):
            rated = self.host.run(["systemd-analyze", "security", "--no-pager", "vorn"], check=False)
            level = re.search(r"Overall exposure level for vorn\.service: (\d+\.\d+)", rated.stdout)
            self.assertIsNotNone(level, rated.stdout + rated.stderr)
            say("live exposure rating: %s" % level.group(1))
            self.assertLessEqual(float(level.group(1)), HIGHEST_EXPOSURE, rated.stdout)

        t0 = time.monotonic()
        self.host.run(["systemctl", "stop", "vorn"], timeout=90)
        say("stop: %.1f s" % (time.monotonic() - t0))
        self.assertEqual(self.show("ActiveState")["ActiveState"], "inactive")
        self.assertEqual(self.host.run(["pgrep", "-u", "vorn"], check=False).stdout, "")
        self.assertEqual(self.health(self.balancer, timeout=3), 0)

    def rotation(self):
        out = self.balancer.run(["socat", "stdio", "UNIX-CONNECT:%s" % (self.net.work / "haproxy.sock")],
                                input="show stat\n").stdout
        return [row[17] for row in (line.split(",") for line in out.splitlines()) if row[:2] == ["vorn", "h1"]][0]

    def haproxy(self, command):
        self.balancer.run(["socat", "stdio", "UNIX-CONNECT:%s" % (self.net.work / "haproxy.sock")], input=command + "\n")

    def test_recover(self):
        # As a rollout that stopped mid-turn leaves it: the service stopped, the host in
        # maintenance, the lock of a run on another machine still there. recover.yml refuses
        # that lock until told to break it, then restarts the host, checks it and puts it back.
        self.haproxy("set server vorn/h1 state maint")
        lock = self.net.work / "rollout.lock"
        lock.mkdir()
        (lock / "holder").write_text("activation of a started earlier by someone on elsewhere\nrun: elsewhere 4242\n")
        said, _ = self.kit.refused("recover.yml")
        self.assertRegex(said, r"^vorn: another rollout is running \(activation of a started earlier by someone on "
                               r"elsewhere; .*\); nothing changed\. If it does not, on elsewhere: ansible-playbook "
                               r"recover.yml -e vorn_break_lock=true$")
        self.assertEqual(self.rotation(), "MAINT")
        self.kit.ok("recover.yml", "vorn_break_lock=true")
        self.assertEqual((self.rotation(), self.show("ActiveState")["ActiveState"]), ("UP", "active"))
        self.assertEqual(self.health(self.balancer), 200)
        self.assertFalse(lock.exists())
        # Once back, nothing left to do.
        _, out = self.kit.ok("recover.yml")
        self.assertEqual(kit.recap(out)["h1"]["changed"], 0, out[-3000:])

    def test_refused_configuration(self):
        # start fails, the master's status is 78, and systemd does not start it again.
        for name, value in (("VORN_SECRET_KEY", "too-short"), ("VORN_BIND", "nowhere"),
                            ("VORN_WORKERS", "many")):
            with self.subTest(name):
                self.host.run("systemctl reset-failed vorn; true")
                self.write_env(self.env + "%s=%s\n" % (name, value))
                started, _ = self.start()
                self.assertNotEqual(started.returncode, 0, "systemctl start reported success")
                time.sleep(1.5)  # well past RestartSec: a restart would have come by now
                state = self.show("ActiveState", "ExecMainStatus", "NRestarts")
                self.assertEqual(state, {"ActiveState": "failed", "ExecMainStatus": "78", "NRestarts": "0"},
                                 self.journal())
                self.assertIn(name, self.journal())
        self.write_env(self.env)
        self.host.run("systemctl reset-failed vorn")
        started, _ = self.start()
        self.assertEqual(started.returncode, 0, self.journal())

    def test_reload_script_says_why(self):
        started, _ = self.start()
        self.assertEqual(started.returncode, 0, self.journal())
        master = self.show("MainPID")["MainPID"]
        lonely = self.host.run("sleep 60 >/dev/null 2>&1 & echo $!").stdout.strip()
        # Inside a sandbox like the unit's, the master's workers are hidden: the fault the unit's
        # "+" on ExecReload avoids; the script must say so rather than fail without a word.
        sandboxed = ["systemd-run", "--quiet", "--wait", "--pipe", "-p", "User=vorn", "-p", "PrivateUsers=yes",
                     "-p", "ProtectProc=invisible", "/etc/vorn/reload-host.sh"]
        cases = [
            ("a process without workers", ["/etc/vorn/reload-host.sh", lonely], "has no workers to replace"),
            ("no such process", ["/etc/vorn/reload-host.sh", "999999"], "no process 999999"),
            ("inside the sandbox", sandboxed + [master], "cannot see the master's processes"),
        ]
        for name, argv, said in cases:
            with self.subTest(name):
                out = self.host.run(argv, check=False)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(said, out.stderr + out.stdout)
        # Nothing was signalled: the master keeps its workers.
        self.assertEqual(len(self.workers(int(master))), WORKERS)


def say(line):
    print("booted unit: " + line, file=sys.stderr, flush=True)


if __name__ == "__main__":
    unittest.main()
