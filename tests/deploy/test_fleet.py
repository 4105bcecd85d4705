# The fleet as operators run it: three hosts booted under a real systemd, the balancer (nginx at
# the edge with TLS, HAProxy behind it) and a client in namespaces of the test's own network. The
# kit's Ansible playbooks (tests/deploy/kit.py), run on the balancer and reaching the hosts over
# SSH, provision the hosts and the balancer's nginx and HAProxy (the test supplies only the
# certificate), ship releases and activate and roll them back while the client sends
# keep-alive GETs and POSTs with bodies through the edge: no request may fail and no client
# connection may be closed under it. Then the recoveries, back to back under one load: a rollout
# killed during a host's turn, a host powered off during its turn, a setting vorn refuses, a
# --limit canary rollback followed by the fleet's, rollback run twice; each ends with the
# documented command rerun and the site whole. Then the bad inputs: each stops with one line and
# the site keeps every host it had; and a ship that runs out of space on one host.
#
# Each release is the same wheel, marked after it is installed: its views answer with an
# X-Vorn-Release header naming it, so every response says which release made it.
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from tests.deploy import booted, kit, nginx_site

HERE = Path(__file__).resolve().parent
PYTHON = kit.PYTHON
SITE = "vorn.test"
KEY = "fleet-test-secret-key-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789"
OTHER_KEY = "fleet-test-other-key-9876543210-zyxwvutsrqponmlkjihgfedcba-9876543210"
CONNECTIONS = 16
ROLLOUTS = ("activate", "rollback", "activate", "rollback", "activate")
MARK = '''

def _vorn_test_marked(view):
    def marked(request, *args, **kwargs):
        response = view(request, *args, **kwargs)
        response["X-Vorn-Release"] = {name!r}
        return response
    return marked


index = _vorn_test_marked(index)
health = _vorn_test_marked(health)
echo = _vorn_test_marked(echo)
'''
# Appended to a release's vorn/config.py on one host: that release refuses its configuration
# there, as a release that requires a setting the host lacks would.
REFUSE = '''
import sys as _sys
_sys.stderr.write("vorn: VORN_FLEET_TEST: this release refuses the configuration of this host\\n")
raise SystemExit(78)
'''
FIGURES = {}


def unavailable():
    reason = booted.unavailable()
    if reason:
        return "hosts cannot boot here: " + reason
    for tool in ("nginx", "haproxy", "socat", "openssl"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            return "%s is missing: run scripts/setup.sh" % tool
    return None


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        try:
            kit.ansible_bin()
            kit.debian_wheel()
        except kit.Unavailable as exc:
            raise unittest.SkipTest(str(exc) if str(exc).startswith("ansible: ") else "ansible: %s" % exc)
        cls.kit = None
        cls.net = booted.Network(hosts=3, extra=("balancer", "client"))
        try:
            cls.net.__enter__()
        except booted.BootError as exc:
            raise unittest.SkipTest("hosts cannot boot here: %s" % str(exc).splitlines()[0])
        try:
            cls.work = cls.net.work
            cls.balancer = cls.net.ns("balancer")
            cls.client = cls.net.ns("client")
            # The certificate is the operator's to supply: the role installs the rest of the edge.
            cls.cert, key = nginx_site.self_signed(cls.work, SITE, days=2)
            cls.kit = kit.Kit(cls.net, cls.balancer, SITE, KEY, workers=2, nginx=(cls.cert, key))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.kit is not None:
            try:
                cls.kit.stop_nginx()
            finally:
                cls.kit.stop_haproxy()
        cls.net.close()
        if FIGURES:
            sys.stderr.write("\n" + format_figures(FIGURES) + "\n")
            out = os.environ.get("VORN_FLEET_REPORT")
            if out:
                Path(out).write_text(json.dumps(FIGURES, indent=1) + "\n\n" + format_figures(FIGURES) + "\n")

    # --- the balancer ---------------------------------------------------------------------

    def rotation(self):
        """{host: HAProxy's status of it}."""
        out = self.balancer.run(["socat", "stdio", "UNIX-CONNECT:%s" % (self.work / "haproxy.sock")],
                                input="show stat\n").stdout
        return {row[1]: row[17] for row in (line.split(",") for line in out.splitlines())
                if row[0] == "vorn" and row[1] not in ("FRONTEND", "BACKEND")}

    def links(self, name="current"):
        """{host: the release its current (or previous) link points at}."""
        return {h.name: os.path.basename(os.readlink(str(h.path("/srv/vorn/" + name)))) for h in self.net.hosts}

    def assert_site_whole(self, release=None):
        self.assertEqual(self.rotation(), {h.name: "UP" for h in self.net.hosts})
        if release is not None:
            self.assertEqual(self.links(), {h.name: release for h in self.net.hosts})
        self.assertFalse((self.work / "rollout.lock").exists(), "the rollout lock was left behind")

    # --- Ansible ------------------------------------------------------------------------

    def ok(self, name, *extra, options=()):
        seconds, out = self.kit.ok(name, *extra, options=options)
        return seconds

    def unchanged(self, name, *extra, options=()):
        """Runs a playbook that must find nothing to do: every host changed=0 and failed=0."""
        _, out = self.kit.ok(name, *extra, options=options)
        counts = kit.recap(out)
        self.assertTrue(counts, out[-3000:])
        self.assertEqual({h: (c.get("changed"), c.get("failed")) for h, c in counts.items()},
                         {h: (0, 0) for h in counts}, out[-6000:])
        return out

    # --- releases -----------------------------------------------------------------------

    def ship(self, release, *extra):
        self.kit.ship(release, *extra)
        for host in self.net.hosts:
            self.package_file(host, release, "views.py", MARK.format(name=release))

    def package_file(self, host, release, name, text):
        found = list(host.path("/srv/vorn/releases/%s/lib" % release).glob("python3*/site-packages/vorn/" + name))
        self.assertEqual(len(found), 1, found)
        with open(str(found[0]), "a") as f:
            f.write(text)

    # --- the client ---------------------------------------------------------------------

    def load(self, duration=kit.PLAYBOOK_TIMEOUT):
        """keep-alive GETs and POSTs through the edge until stopped (SIGTERM)."""
        # At a lower priority: the client asks as fast as the fleet answers, and with the hosts
        # serving it, it took most of both cores for the test's 20-odd minutes, starving the
        # other places' tests beside it past their bounds (a 3-second import waited a minute).
        # Alone on the machine it runs as fast as before; beside others, only fewer requests.
        argv = ["nice", "-n", "10", PYTHON, str(HERE / "load.py"), "--connect", "%s:443" % self.balancer.address, "--tls",
                "--sni", SITE, "--cafile", str(self.cert), "--host", SITE, "--connections", str(CONNECTIONS),
                "--duration", str(duration), "--max-requests", "2000000", "--post-every", "3",
                "--tally", "X-Vorn-Release"]
        proc = self.client.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Whatever ends the step, the client stops with it.
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        time.sleep(1)
        self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
        return proc

    def stopped(self, proc):
        time.sleep(1)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err[-3000:])
        result = json.loads(out)
        # Connections the site closed or reset under the client: a reused connection closed before
        # its response (resent once, counted apart), or a failure on the connection itself.
        result["resets"] = result["stale_retries"] + sum(
            n for kind, n in result["failures"].items()
            if kind in ("closed_before_response", "io", "cut_in_header", "cut_in_body"))
        return result

    def assert_clean(self, result):
        self.assertEqual(result["failed"], 0, result)
        self.assertEqual(result["resets"], 0, result)

    # --- the test -----------------------------------------------------------------------

    def test_fleet(self):
        with self.subTest(step="provision, ship, first activation"):
            self.ok("provision.yml")
            # The edge is the role's: Debian's default site gone, nginx running on the kit's site.
            self.assertEqual(sorted(p.name for p in (self.work / "nginx" / "sites").iterdir()), ["vorn.conf"])
            self.assertTrue((self.work / "nginx" / "nginx.pid").exists())
            self.ship("a")
            self.ok("activate.yml", "vorn_release=a")
            self.assert_site_whole("a")
        with self.subTest(step="provision twice, check mode and diff on an up-to-date fleet"):
            self.up_to_date()
        with self.subTest(step="a release installed but not active serves nothing"):
            self.inactive_release()
        with self.subTest(step="rollouts under load"):
            self.rollouts()
        with self.subTest(step="recoveries under load"):
            self.recoveries()
        with self.subTest(step="bad input"):
            self.bad_input()
        with self.subTest(step="a ship that runs out of space"):
            self.out_of_space()
        with self.subTest(step="old releases pruned"):
            self.pruned()

    def up_to_date(self):
        # Provision again finds nothing to do; so do check mode with a diff, the activation of the
        # active release and the ship of an installed one, all without a false verdict.
        self.unchanged("provision.yml")
        out = self.unchanged("provision.yml", options=["--check", "--diff"])
        self.assertNotIn("+++ after", out)
        self.unchanged("activate.yml", "vorn_release=a", options=["--check", "--diff"])
        self.unchanged("activate.yml", "vorn_release=a")
        self.unchanged("ship.yml", "vorn_release=a", "vorn_wheel=%s" % self.kit.wheel,
                       "vorn_wheelhouse=%s" % self.kit.wheelhouse, options=["--check"])
        # A release not shipped yet: said to change, and nothing made.
        code, out = self.kit.playbook("ship.yml", "vorn_release=z", "vorn_wheel=%s" % self.kit.wheel,
                                      "vorn_wheelhouse=%s" % self.kit.wheelhouse, options=["--check"])
        self.assertEqual(code, 0, out[-4000:])
        self.assertTrue(all(c["changed"] > 0 for h, c in kit.recap(out).items() if h != "localhost"), out[-4000:])
        for host in self.net.hosts:
            self.assertEqual(sorted(p.name for p in host.path("/srv/vorn/releases").iterdir()), ["a"])
        # A changed key is said to change, and shown to no one.
        code, out = self.kit.playbook("provision.yml", "vorn_secret_key=" + OTHER_KEY, options=["--check", "--diff", "-v"])
        self.assertEqual(code, 0, out[-4000:])
        self.assertEqual({h: c["changed"] for h, c in kit.recap(out).items() if h != "edge"},
                         {h.name: 1 for h in self.net.hosts}, out[-4000:])
        self.assertNotIn(KEY, out)
        self.assertNotIn(OTHER_KEY, out)
        self.assert_site_whole("a")

    def inactive_release(self):
        # Release b installed and changed (marked) while a serves; meanwhile every host's workers
        # are replaced, each by a new one the master forks from what is on disk: all of a.
        load = self.load()
        self.ship("b")
        killed = 0
        for host in self.net.hosts:
            workers = host.run("ps -o pid= --ppid $(systemctl show -p MainPID --value vorn)").stdout.split()
            host.run("kill -TERM " + " ".join(workers))
            killed += len(workers)
        time.sleep(4)
        result = self.stopped(load)
        FIGURES["b installed, workers replaced"] = result
        # Every answer the site gave came from a; none from b.
        answered = {release for release in result["tally"] if release != "None"}
        self.assertEqual(answered, {"a"}, result)
        # A worker told to stop may close a connection whose request it had not yet read, and a
        # POST sent on it cannot be resent (502): at most one such request per worker stopped at
        # once, and nothing else fails. Rollouts never stop a worker that has requests to read.
        self.assertLessEqual(result["failed"], killed, result)
        self.assertEqual(set(result["failures"]) - {"status_502"}, set(), result)
        self.assert_site_whole("a")

    def rollouts(self):
        for number, kind in enumerate(ROLLOUTS, 1):
            target = "b" if kind == "activate" else "a"
            load = self.load()
            if kind == "activate":
                seconds = self.ok("activate.yml", "vorn_release=b")
            else:
                seconds = self.ok("rollback.yml")
            result = self.stopped(load)
            result["playbook_seconds"] = round(seconds, 1)
            FIGURES["%d. %s %s" % (number, "activate" if kind == "activate" else "roll back to", target)] = result
            self.assert_clean(result)
            self.assertEqual(set(result["tally"]) - {"a", "b"}, set(), result)
            self.assertGreater(result["by_method"]["POST"][0], 0, result)
            self.assert_site_whole(target)
            # Both releases stay on disk: the next rollback is a link away.
            for host in self.net.hosts:
                for release in ("a", "b"):
                    self.assertTrue(host.path("/srv/vorn/releases/%s/.vorn-release" % release).exists())

    # --- recoveries ---------------------------------------------------------------------

    def during_turn_of(self, proc, host, states=("MAINT",)):
        """Waits until the run in proc has taken host out of rotation (HAProxy shows one of states)."""
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if self.rotation().get(host) in states:
                return
            if proc.poll() is not None:
                self.fail("the run ended before %s's turn:\n%s" % (host, proc.stdout.read()[-4000:]))
            time.sleep(0.1)
        self.fail("%s never went %s" % (host, " or ".join(states)))

    def recoveries(self):
        # The fleet runs b (previous: a). Each case leaves the fleet whole and ends with the
        # documented command converging; all of them under one load.
        load = self.load(duration=1800)
        steps = {}
        try:
            for name, case in (("canary rollback, then the fleet's, then again", self.canary_then_fleet),
                               ("rollout killed during h2's turn", self.killed_rollout),
                               ("h2 powered off during its turn", self.powered_off),
                               ("a setting vorn refuses", self.refused_setting)):
                started = time.monotonic()
                case()
                steps[name] = round(time.monotonic() - started, 1)
        finally:
            result = self.stopped(load)
            FIGURES["recoveries (%s)" % "; ".join("%s: %s s" % kv for kv in steps.items())] = result
        self.assert_clean(result)
        self.assertGreater(result["by_method"]["POST"][0], 0, result)

    def canary_then_fleet(self):
        # Check mode says each host would go back, and moves none.
        code, out = self.kit.playbook("rollback.yml", options=["--check"])
        self.assertEqual(code, 0, out[-4000:])
        self.assertEqual({h: c["changed"] > 0 for h, c in kit.recap(out).items()}, {h.name: True for h in self.net.hosts})
        self.assert_site_whole("b")
        self.ok("rollback.yml", options=["--limit", "h1"])
        self.assertEqual(self.links(), {"h1": "a", "h2": "b", "h3": "b"})
        self.ok("rollback.yml")
        self.assert_site_whole("a")
        # Once more: nothing left to do, nothing changed.
        self.unchanged("rollback.yml")
        self.assert_site_whole("a")
        self.assertEqual(self.links("previous"), {h.name: "a" for h in self.net.hosts})

    def killed_rollout(self):
        run = self.kit.playbook("activate.yml", "vorn_release=b", background=True)
        self.during_turn_of(run, "h2", states=("DRAIN", "MAINT"))
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate(timeout=60)
        self.assertTrue((self.work / "rollout.lock").exists())
        # The documented way on: the same command again.
        _, out = self.kit.ok("activate.yml", "vorn_release=b")
        self.assertIn("is gone", out)
        self.assert_site_whole("b")

    def powered_off(self):
        run = self.kit.playbook("rollback.yml", background=True)
        self.during_turn_of(run, "h2")
        host = self.net.hosts[1]
        host.stop()
        code, out = self.kit.finish(run)
        self.assertNotEqual(code, 0, out[-4000:])
        host.boot_again()
        self.ok("rollback.yml")
        self.assert_site_whole("a")

    def refused_setting(self):
        before = {h.name: h.path("/etc/vorn/vorn.env").read_text() for h in self.net.hosts}
        said, out = self.kit.refused("provision.yml", "vorn_workers=many")
        # Named as the file it was to replace, not as the copy Ansible had vorn check.
        self.assertRegex(said, r"^vorn: h\d: /etc/vorn/vorn\.env kept as it was: VORN_WORKERS='many': .*"
                               r"\(environment file /etc/vorn/vorn\.env\)$")
        self.assertEqual({h.name: h.path("/etc/vorn/vorn.env").read_text() for h in self.net.hosts}, before)
        self.assertNotIn(KEY, out)
        # Nothing landed: provision as the inventory says finds nothing to do, nor does a rollout.
        self.unchanged("provision.yml")
        self.unchanged("activate.yml", "vorn_release=a")
        self.assert_site_whole("a")

    # --- bad input ----------------------------------------------------------------------

    def cut_ssh(self):
        """h3 no longer answers SSH (its daemon stopped, and Ansible's open connection to it closed);
        it still serves."""
        host = self.net.hosts[2]
        host.run("systemctl stop ssh.socket ssh.service")
        self.balancer.run(["ssh"] + self.net.ssh_options() + [
            "-o", "ControlPath=%s/%%C" % (self.work / "ansible" / "cp"), "-O", "exit", "root@" + host.address],
            check=False)
        probe = self.balancer.run(["ssh"] + self.net.ssh_options() + ["root@" + host.address, "true"], check=False)
        self.assertNotEqual(probe.returncode, 0, "h3 still answers SSH")

    def bad_input(self):
        # The fleet runs a (previous: a on every host, after the recoveries).
        before = self.links()
        # (what, how it is made and undone, the playbook and its arguments, the line it ends with)
        cases = [
            ("a release that does not exist", None, None, ("activate.yml", "vorn_release=9.9"),
             r"^vorn: release 9\.9 is not installed on h1 \(ship it with ship\.yml first\); "
             r"release 9\.9 is not installed on h2 .*; nothing changed$"),
            ("a host that cannot be reached", self.cut_ssh, lambda: self.net.hosts[2].run("systemctl start ssh.service"),
             ("activate.yml", "vorn_release=b"),
             r"^vorn: h3 cannot be reached: .*; nothing changed$"),
        ]
        for what, make, undo, args, line in cases:
            with self.subTest(bad=what):
                load = self.load()
                try:
                    if make:
                        make()
                    try:
                        said, out = self.kit.refused(*args)
                    finally:
                        if undo:
                            undo()
                finally:
                    result = self.stopped(load)
                    # A lock left behind would refuse every later case: say so once, here.
                    left = (self.work / "rollout.lock").exists()
                    if left:
                        shutil.rmtree(str(self.work / "rollout.lock"))
                FIGURES["bad input: " + what] = dict(result, said=said)
                self.assertFalse(left, "the lock was left behind")
                self.assertRegex(said, line)
                self.assertEqual(result["failed"], 0, result)
                self.assertEqual(self.links(), before)
                self.assert_site_whole()

        with self.subTest(bad="a site nginx refuses"):
            site = self.work / "nginx" / "sites" / "vorn.conf"
            files = {p: p.read_text() for p in [site] + sorted((self.work / "nginx" / "vorn").iterdir())}
            load = self.load()
            said, out = self.kit.refused("provision.yml", "vorn_nginx_access_log=/nonexistent/access.log",
                                         options=["--limit", "edge"])
            result = self.stopped(load)
            FIGURES["bad input: a site nginx refuses"] = dict(result, said=said)
            self.assertRegex(said, r"^vorn: edge: nginx's configuration not replaced: nginx -t refused it \(nginx: \[emerg\] "
                                   r"open\(\) \\?\"/nonexistent/access\.log\\?\" failed .*\); its files put back as they were, "
                                   r"nginx not reloaded$")
            self.assertEqual({p: p.read_text() for p in files}, files)
            self.assert_clean(result)
            self.assert_site_whole()
            self.unchanged("provision.yml")

        with self.subTest(bad="a second rollout while one runs, limited to one host"):
            load = self.load()
            first = self.kit.playbook("activate.yml", "vorn_release=b", background=True)
            deadline = time.monotonic() + 60
            # Once its holder is written: between the lock and that line the refusal says "holder unknown".
            while not (self.work / "rollout.lock" / "holder").exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            said, out = self.kit.refused("activate.yml", "vorn_release=a", options=["--limit", "h3"])
            code, first_out = self.kit.finish(first)
            result = self.stopped(load)
            FIGURES["bad input: a second rollout (--limit h3) while one runs"] = dict(result, said=said)
            self.assertEqual(code, 0, first_out[-4000:])
            self.assertRegex(said, r"^vorn: another rollout is running \(activation of b started .* by tester on .*\); "
                                   r"nothing changed\.")
            self.assertEqual(result["failed"], 0, result)
            self.assert_site_whole("b")

        with self.subTest(bad="a host whose new release refuses its configuration"):
            self.ship("c")
            self.package_file(self.net.hosts[1], "c", "config.py", REFUSE)
            load = self.load()
            said, out = self.kit.refused("activate.yml", "vorn_release=c")
            result = self.stopped(load)
            FIGURES["bad input: h2 refuses release c"] = dict(result, said=said)
            self.assertRegex(said, r"^vorn: rollout stopped at h2: Started on the release failed: .*"
                                   r"\(vorn: VORN_FLEET_TEST: this release refuses the configuration of this host\); "
                                   r"h2 is back on b and in rotation; on c: h1; not switched: h3$")
            self.assertEqual(result["failed"], 0, result)
            self.assertEqual(self.links(), {"h1": "c", "h2": "b", "h3": "b"})
            self.assertEqual(self.links("previous"), {"h1": "b", "h2": "a", "h3": "a"})
            self.assert_site_whole()
            # The hosts came to their releases from different ones: a rollback asks which.
            said, out = self.kit.refused("rollback.yml")
            self.assertRegex(said, r"^vorn: the hosts had different releases before \(.*\): name the one to go back to")
            # And the fleet goes back whole to b.
            self.ok("activate.yml", "vorn_release=b")
            self.assert_site_whole("b")

    def out_of_space(self):
        # h3's releases on a file system of 40 MB (the releases it has still there, bind-mounted):
        # less than a release and its wheels take.
        host = self.net.hosts[2]
        releases = host.path("/srv/vorn/releases")
        listing = sorted(os.listdir(str(releases)))
        links = (self.links(), self.links("previous"))
        host.run("set -e; mkdir -p /run/small; mount -t tmpfs -o size=40m small /run/small; "
                 "for r in /srv/vorn/releases/*/; do n=$(basename $r); mkdir /run/small/$n; mount --bind $r /run/small/$n; done; "
                 "mount --rbind /run/small /srv/vorn/releases")
        small = True
        try:
            self.assertEqual(sorted(os.listdir(str(releases))), listing)
            ship = ("ship.yml", "vorn_release=d", "vorn_wheel=%s" % self.kit.wheel, "vorn_wheelhouse=%s" % self.kit.wheelhouse)
            # Checked before anything is made.
            said, _ = self.kit.refused(*ship, options=["--limit", "h3"])
            FIGURES["ship, h3 out of space: checked first"] = {"said": said}
            self.assertRegex(said, r"^vorn: h3: not enough space for release d on /srv/vorn/releases: it needs about \d+ MB "
                                   r"\(the release \d+ MB, its wheels \d+ MB\), \d+ MB are free; .*nothing shipped$")
            self.assertEqual(sorted(os.listdir(str(releases))), listing)
            # The release said to be small: the space runs out while it is made.
            said, _ = self.kit.refused(*ship + ("vorn_release_mb=1",), options=["--limit", "h3"])
            FIGURES["ship, h3 out of space: ran out"] = {"said": said}
            self.assertRegex(said, r"^vorn: h3: release d not installed: space ran out on /srv/vorn/releases at \\?\"[^\"\\]+\\?\": "
                                   r"the release needs about \d+ MB, \d+ MB are free \(the unfinished release removed\); "
                                   r".*; nothing else changed$")
            # Nothing half-made left, nothing pruned, the links as they were.
            self.assertEqual(sorted(os.listdir(str(releases))), listing)
            self.assertEqual((self.links(), self.links("previous")), links)
            self.assertLess(int(host.run("df --output=used -m /srv/vorn/releases | tail -1").stdout), 2)
            # Room made: the same command again installs it.
            host.run("umount -R -l /srv/vorn/releases && umount -R -l /run/small")
            small = False
            self.kit.ok(*ship)
            self.assertTrue(host.path("/srv/vorn/releases/d/.vorn-release").exists())
            self.assertEqual(sorted(p for p in os.listdir(str(releases)) if p.startswith(".")), [])
        finally:
            if small:
                host.run("umount -R -l /srv/vorn/releases; umount -R -l /run/small", check=False)
        self.assertEqual((self.links(), self.links("previous")), links)
        self.assert_site_whole("b")

    def pruned(self):
        # Shipping d, keeping two: beyond the two newest (d, c) go the others but the active
        # release and the one rollback.yml goes to.
        pinned = {h.name: {self.links()[h.name], self.links("previous")[h.name]} for h in self.net.hosts}
        self.ship("d", "vorn_keep_releases=2")
        kept = {h.name: sorted(p.name for p in h.path("/srv/vorn/releases").iterdir()) for h in self.net.hosts}
        self.assertEqual(kept, {h: sorted({"c", "d"} | pinned[h]) for h in pinned})
        self.assert_site_whole("b")


def format_figures(figures):
    rows = ["| run | requests | failed | connections reset | GET ok / POST ok | by release | playbook s |",
            "| --- | --- | --- | --- | --- | --- | --- |"]
    for name, r in figures.items():
        if "requests" not in r:
            continue  # a step without load: its line alone, below
        rows.append("| %s | %d | %d | %d | %d / %d | %s | %s |" % (
            name, r["requests"], r["failed"], r["resets"], r["by_method"]["GET"][0], r["by_method"]["POST"][0],
            " ".join("%s: %d" % kv for kv in sorted(r["tally"].items())), r.get("playbook_seconds", "")))
    for name, r in figures.items():
        if r.get("said"):
            rows.append("%s: %s" % (name, r["said"]))
    return "\n".join(rows)


if __name__ == "__main__":
    unittest.main()
