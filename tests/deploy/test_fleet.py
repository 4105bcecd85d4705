# The fleet as operators run it: three hosts booted under a real systemd, the balancer (nginx at
# the edge with TLS, HAProxy behind it) and a client in namespaces of the test's own network. The
# kit's Ansible playbooks, run on the balancer and reaching the hosts over SSH, provision the hosts,
# ship releases and activate and roll them back while the client sends keep-alive GETs and POSTs
# with bodies through the edge: no request may fail and no client connection may be closed under
# it. Then the bad inputs: each stops with one line and the site keeps every host it had.
#
# Each release is the same wheel, marked after it is installed: its views answer with an
# X-Vorn-Release header naming it, so every response says which release made it.
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from devtools import packaging
from tests.deploy import booted, nginx_site, support

REPO_ROOT = support.REPO_ROOT
KIT = REPO_ROOT / "deploy" / "ansible"
HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"  # Debian 12's, as on the hosts: its wheel is the one shipped
SITE = "vorn.test"
KEY = "fleet-test-secret-key-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789"
CONNECTIONS = 16
ROLLOUTS = ("activate", "rollback", "activate", "rollback", "activate")
PLAYBOOK_TIMEOUT = 600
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
        from devtools import ansible
        try:
            cls.ansible = ansible.ansible_bin()
            cls.wheel = packaging.find_wheel(PYTHON)
            cls.wheelhouse = packaging.project_wheelhouse(PYTHON)
        except ansible.Unavailable as exc:
            raise unittest.SkipTest("ansible: %s" % exc)
        cls.net = booted.Network(hosts=3, extra=("balancer", "client"))
        try:
            cls.net.__enter__()
        except booted.BootError as exc:
            raise unittest.SkipTest("hosts cannot boot here: %s" % str(exc).splitlines()[0])
        try:
            cls.work = cls.net.work
            cls.balancer = cls.net.ns("balancer")
            cls.client = cls.net.ns("client")
            cls.inventory = cls.write_inventory()
            cls.start_nginx()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            pid = cls.work / "nginx" / "nginx.pid"
            if pid.exists():
                subprocess.run(cls.nginx + ["-s", "stop"], capture_output=True, timeout=30)
        except Exception:
            pass
        cls.net.close()
        if FIGURES:
            sys.stderr.write("\n" + format_figures(FIGURES) + "\n")
            out = os.environ.get("VORN_FLEET_REPORT")
            if out:
                Path(out).write_text(json.dumps(FIGURES, indent=1) + "\n\n" + format_figures(FIGURES) + "\n")

    # --- the balancer -------------------------------------------------------------------

    @classmethod
    def write_inventory(cls):
        hosts = "".join("%s ansible_host=%s\n" % (h.name, h.address) for h in cls.net.hosts)
        ssh_args = " ".join(cls.net.ssh_options())
        path = cls.work / "inventory.ini"
        path.write_text(
            "[vorn_hosts]\n" + hosts
            + "\n[balancer]\nedge ansible_connection=local ansible_python_interpreter=%s ansible_remote_tmp=%s\n"
            % (PYTHON, cls.work / "ansible" / "remote")
            + "\n[vorn_hosts:vars]\nansible_user=root\nansible_ssh_common_args='%s'\n" % ssh_args
            + "\n[all:vars]\n"
            + "vorn_site=%s\nvorn_port=8000\nvorn_balancer_address=%s\nvorn_secret_key=%s\nvorn_workers=2\n"
            % (SITE, cls.balancer.address, KEY)
            + "vorn_lock=%s\n" % (cls.work / "rollout.lock")
            + "vorn_haproxy_socket=%s\n" % (cls.work / "haproxy.sock")
            + "vorn_haproxy_config=%s\n" % (cls.work / "haproxy.cfg")
            + "vorn_haproxy_user=''\n"
            # The balancer's HAProxy runs in the test's namespace: started by the first provision,
            # reloaded (its listening socket handed over) by any later one.
            + "vorn_haproxy_reload=\"sh -c 'if [ -s {pid} ]; then haproxy -W -D -p {pid} -f {cfg} -x {sock} -sf $(cat {pid}); "
              "else haproxy -W -D -p {pid} -f {cfg}; fi'\"\n".format(
                  pid=cls.work / "haproxy.pid", cfg=cls.work / "haproxy.cfg", sock=cls.work / "haproxy.sock"))
        return path

    @classmethod
    def start_nginx(cls):
        dest = cls.work / "nginx"
        dest.mkdir()
        cert, key = nginx_site.self_signed(cls.work, SITE, days=2)
        cls.cert = cert
        cls.nginx = nginx_site.render(dest, name=SITE, cert=cert, key=key, version=nginx_site.nginx_version(),
                                      servers=["127.0.0.1:8080"], ipv6=False)
        cls.balancer.run(cls.nginx + ["-t"])
        cls.balancer.run(cls.nginx)

    def rotation(self):
        """{host: HAProxy's status of it}."""
        out = self.balancer.run(["socat", "stdio", "UNIX-CONNECT:%s" % (self.work / "haproxy.sock")],
                                input="show stat\n").stdout
        return {row[1]: row[17] for row in (line.split(",") for line in out.splitlines())
                if row[0] == "vorn" and row[1] not in ("FRONTEND", "BACKEND")}

    def links(self):
        """{host: the release its current link points at}."""
        return {h.name: os.path.basename(os.readlink(str(h.path("/srv/vorn/current")))) for h in self.net.hosts}

    def assert_site_whole(self, release=None):
        self.assertEqual(self.rotation(), {h.name: "UP" for h in self.net.hosts})
        if release is not None:
            self.assertEqual(self.links(), {h.name: release for h in self.net.hosts})

    # --- Ansible ------------------------------------------------------------------------

    def playbook(self, name, *extra, background=False):
        env = {
            "PATH": "%s:/usr/sbin:/usr/bin:/sbin:/bin" % self.ansible,
            "LANG": "C.UTF-8",
            "HOME": str(self.work),
            "ANSIBLE_CONFIG": str(KIT / "ansible.cfg"),
            "ANSIBLE_HOME": str(self.work / "ansible"),
            "ANSIBLE_LOCAL_TEMP": str(self.work / "ansible" / "tmp"),
            "ANSIBLE_SSH_CONTROL_PATH_DIR": str(self.work / "ansible" / "cp"),
            # ssh's own name for a connection, so the test can close one (cut_ssh).
            "ANSIBLE_SSH_CONTROL_PATH": "%(directory)s/%%C",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
        }
        argv = ["env", "-i"] + ["%s=%s" % kv for kv in env.items()] + [
            str(self.ansible / "ansible-playbook"), "-i", str(self.inventory), str(KIT / name)]
        for item in extra:
            argv += ["-e", item]
        proc = self.balancer.popen(argv, cwd=str(KIT), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        if background:
            return proc
        return self.finish(proc)

    def finish(self, proc):
        try:
            out, _ = proc.communicate(timeout=PLAYBOOK_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            self.fail("ansible-playbook still running after %d s:\n%s" % (PLAYBOOK_TIMEOUT, out[-4000:]))
        return proc.returncode, out

    def ok(self, name, *extra):
        started = time.monotonic()
        code, out = self.playbook(name, *extra)
        self.assertEqual(code, 0, out[-6000:])
        return time.monotonic() - started

    def refused(self, name, *extra):
        """The one line a failed playbook ends with (the message of its last failure)."""
        code, out = self.playbook(name, *extra)
        self.assertNotEqual(code, 0, out[-4000:])
        failures = [line for line in out.splitlines() if "FAILED! =>" in line]
        self.assertTrue(failures, out[-4000:])
        said = re.search(r'"msg": "(.*?)"[,}]', failures[-1])
        self.assertTrue(said, failures[-1])
        return said.group(1).replace("\\n", " "), out

    # --- releases -----------------------------------------------------------------------

    def ship(self, release, *extra):
        self.ok("ship.yml", "vorn_release=" + release, "vorn_wheel=%s" % self.wheel,
                "vorn_wheelhouse=%s" % self.wheelhouse, *extra)
        for host in self.net.hosts:
            self.package_file(host, release, "views.py", MARK.format(name=release))

    def package_file(self, host, release, name, text):
        found = list(host.path("/srv/vorn/releases/%s/lib" % release).glob("python3*/site-packages/vorn/" + name))
        self.assertEqual(len(found), 1, found)
        with open(str(found[0]), "a") as f:
            f.write(text)

    # --- the client ---------------------------------------------------------------------

    def load(self):
        """keep-alive GETs and POSTs through the edge until stopped (SIGTERM)."""
        argv = [PYTHON, str(HERE / "load.py"), "--connect", "%s:443" % self.balancer.address, "--tls",
                "--sni", SITE, "--cafile", str(self.cert), "--host", SITE, "--connections", str(CONNECTIONS),
                "--duration", str(PLAYBOOK_TIMEOUT), "--post-every", "3", "--tally", "X-Vorn-Release"]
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

    # --- the test -----------------------------------------------------------------------

    def test_fleet(self):
        with self.subTest(step="provision, ship, first activation"):
            self.ok("provision.yml")
            self.ship("a")
            self.ok("activate.yml", "vorn_release=a")
            self.assert_site_whole("a")
        with self.subTest(step="a release installed but not active serves nothing"):
            self.inactive_release()
        with self.subTest(step="rollouts under load"):
            self.rollouts()
        with self.subTest(step="bad input"):
            self.bad_input()
        with self.subTest(step="old releases pruned"):
            self.pruned()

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
            self.assertEqual(result["failed"], 0, result)
            self.assertEqual(result["resets"], 0, result)
            self.assertEqual(set(result["tally"]) - {"a", "b"}, set(), result)
            self.assertGreater(result["by_method"]["POST"][0], 0, result)
            self.assert_site_whole(target)
            # Both releases stay on disk: the next rollback is a link away.
            for host in self.net.hosts:
                for release in ("a", "b"):
                    self.assertTrue(host.path("/srv/vorn/releases/%s/.vorn-release" % release).exists())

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
        before = self.links()
        # (what, how it is made and undone, the playbook and its arguments, the line it ends with)
        cases = [
            ("a release that does not exist", None, None, ("activate.yml", "vorn_release=9.9"),
             r"^vorn: release 9\.9 is not installed on h1 \(ship it with ship\.yml first\); "
             r"release 9\.9 is not installed on h2 .*; nothing changed$"),
            ("a host that cannot be reached", self.cut_ssh, lambda: self.net.hosts[2].run("systemctl start ssh.service"),
             ("activate.yml", "vorn_release=a"),
             r"^vorn: h3 cannot be reached: .*; nothing changed$"),
        ]
        for what, make, undo, args, line in cases:
            with self.subTest(bad=what):
                load = self.load()
                try:
                    if make:
                        make()
                    try:
                        said, out = self.refused(*args)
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

        with self.subTest(bad="a second rollout while one runs"):
            load = self.load()
            first = self.playbook("activate.yml", "vorn_release=b", background=True)
            deadline = time.monotonic() + 60
            # Once its holder is written: between the lock and that line the refusal says "holder unknown".
            while not (self.work / "rollout.lock" / "holder").exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            said, out = self.refused("activate.yml", "vorn_release=a")
            code, first_out = self.finish(first)
            result = self.stopped(load)
            FIGURES["bad input: a second rollout while one runs"] = dict(result, said=said)
            self.assertEqual(code, 0, first_out[-4000:])
            self.assertRegex(said, r"^vorn: another rollout is running \(activation of b started .*\); nothing changed\.")
            self.assertEqual(result["failed"], 0, result)
            self.assert_site_whole("b")

        with self.subTest(bad="a host whose new release refuses its configuration"):
            self.ship("c")
            self.package_file(self.net.hosts[1], "c", "config.py", REFUSE)
            load = self.load()
            said, out = self.refused("activate.yml", "vorn_release=c")
            result = self.stopped(load)
            FIGURES["bad input: h2 refuses release c"] = dict(result, said=said)
            self.assertRegex(said, r"^vorn: rollout stopped at h2: Started on the release failed: .*"
                                   r"\(vorn: VORN_FLEET_TEST: this release refuses the configuration of this host\); "
                                   r"h2 is back on b and in rotation; on c: h1; not switched: h3$")
            self.assertEqual(result["failed"], 0, result)
            self.assertEqual(self.links(), {"h1": "c", "h2": "b", "h3": "b"})
            self.assert_site_whole()
            # And the fleet goes back whole to b.
            self.ok("activate.yml", "vorn_release=b")
            self.assert_site_whole("b")

    def pruned(self):
        # Every host runs b; h1 went to c and back (its previous: c), h2 and h3 keep a as theirs.
        # Shipping d, keeping two: beyond the two newest (d, c) go the others but the active
        # release and the one before it.
        self.ship("d", "vorn_keep_releases=2")
        kept = {h.name: sorted(p.name for p in h.path("/srv/vorn/releases").iterdir()) for h in self.net.hosts}
        self.assertEqual(kept, {"h1": ["b", "c", "d"], "h2": ["a", "b", "c", "d"], "h3": ["a", "b", "c", "d"]})
        self.assert_site_whole("b")


def format_figures(figures):
    rows = ["| run | requests | failed | connections reset | GET ok / POST ok | by release | playbook s |",
            "| --- | --- | --- | --- | --- | --- | --- |"]
    for name, r in figures.items():
        rows.append("| %s | %d | %d | %d | %d / %d | %s | %s |" % (
            name, r["requests"], r["failed"], r["resets"], r["by_method"]["GET"][0], r["by_method"]["POST"][0],
            " ".join("%s: %d" % kv for kv in sorted(r["tally"].items())), r.get("playbook_seconds", "")))
    for name, r in figures.items():
        if r.get("said"):
            rows.append("%s: %s" % (name, r["said"]))
    return "\n".join(rows)


if __name__ == "__main__":
    unittest.main()
