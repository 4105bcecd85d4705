# A host under hostile clients: bounded floods of idle connections, slow request heads and slow
# bodies, sent directly to one host (gunicorn with the kit's configuration, under the unit's
# open-file limit) and through the edge (nginx and HAProxy as the kit configures them), while a
# client of its own probes /health. Asserts availability: every probe answered 200 within its
# bound, no worker replaced, the host's log bounded. Prints the figures docs/reliability.rst gives.
# Also the host's and the edge's limits on request heads and framing.
#
#   attacker (198.18.0.2), prober (.3), edge (.4: nginx on 443 and 80, HAProxy on its 127.0.0.1:8080),
#   host (.5: gunicorn on 8000), all on the bridge of tests/deploy/booted.py's network (no booted hosts).
#
# Needs root; skips with the reason otherwise. Everything is made by the test and removed by it.
import json
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

from tests.deploy import booted, kit, nginx_site, support

REPO_ROOT = support.REPO_ROOT
DEPLOY = REPO_ROOT / "deploy"
HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
SITE = "vorn.test"
PORT = 8000
WORKERS = 2
KEY = "availability-test-secret-key-0123456789-abcdefghijklmnopqrstuvwxyz"
# Each flood's size and length: bounded, and long enough for the hosts' 10 s deadlines to act.
FLOODS = [("idle", 2200), ("slow-head", 600), ("slow-body", 600)]
FLOOD_SECONDS = float(os.environ.get("VORN_FLOOD_SECONDS", "25"))
# Liveness bounds, not figures: each probe has 5 s; the host may write a few lines per flood.
LOG_LINES_PER_FLOOD = 20
START_TIMEOUT = 60.0


# argv: the kit's gunicorn.conf.py, "1" to load it (else not), the python and flood.py to flood
# with. An asyncio server under an open-file limit of 64 while 300 connections arrive.
ACCEPT_ERRORS = r"""import asyncio, logging, resource, runpy, subprocess, sys
if sys.argv[2] == "1":
    runpy.run_path(sys.argv[1])
logging.basicConfig(stream=sys.stderr, format="%(name)s: %(message)s", level=logging.INFO, force=True)
async def main():
    server = await asyncio.get_running_loop().create_server(asyncio.Protocol, "127.0.0.1", 0, backlog=2048)
    port = server.sockets[0].getsockname()[1]
    client = await asyncio.create_subprocess_exec(sys.argv[3], sys.argv[4], "flood", "idle", "300", "3",
                                                  "127.0.0.1", str(port), stdout=subprocess.DEVNULL)
    await client.wait()
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
asyncio.run(main())
"""


def unit_open_files():
    """LimitNOFILE of deploy/systemd/vorn.service: the host runs under what the unit gives it."""
    found = re.findall(r"(?m)^LimitNOFILE=(\d+)$", (DEPLOY / "systemd" / "vorn.service").read_text())
    assert len(found) == 1, "deploy/systemd/vorn.service sets no single LimitNOFILE"
    return int(found[0])


def unavailable():
    if os.geteuid() != 0:
        return "needs root (network namespaces, nginx, HAProxy, switching the host to nobody)"
    for tool in ("ip", "nginx", "haproxy", "openssl", "setpriv", "prlimit", "ssh-keygen"):
        if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists():
            return "%s is missing: run scripts/setup.sh" % tool
    probe = subprocess.run(["ip", "netns", "add", "vorn-avail-probe-%d" % os.getpid()], capture_output=True, text=True)
    if probe.returncode != 0:
        return "network namespaces are unavailable: " + probe.stderr.strip()
    subprocess.run(["ip", "netns", "del", "vorn-avail-probe-%d" % os.getpid()], capture_output=True)
    return None


class Site:
    """The host's gunicorn, HAProxy and nginx in the network's namespaces."""

    def __init__(self, net, work, venv):
        self.net, self.work, self.venv = net, work, venv
        self.host = net.ns("host")
        self.edge = net.ns("edge")
        self.log_path = work / "host.log"
        self.gunicorn = None

    def host_env(self, port):
        return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1",
                "VORN_SECRET_KEY": KEY, "VORN_ALLOWED_HOSTS": SITE, "VORN_CSRF_TRUSTED_ORIGINS": "https://" + SITE,
                "VORN_BEHIND_TLS_PROXY": "1", "VORN_BIND": "%s:%d" % (self.host.address, port),
                "VORN_FORWARDED_ALLOW_IPS": self.edge.address, "VORN_WORKERS": str(WORKERS),
                "VORN_PIDFILE": str(self.work / "run" / ("gunicorn-%d.pid" % port)), "VORN_ENV_FILE": ""}

    def start_host(self, port, limit, log):
        """gunicorn with the kit's configuration as nobody, under an open-file limit of limit."""
        nobody = pwd.getpwnam("nobody")
        return self.host.popen(
            ["prlimit", "--nofile=%d:%d" % (limit, limit), "--", "setpriv", "--reuid=%d" % nobody.pw_uid,
             "--regid=%d" % nobody.pw_gid, "--clear-groups", "--no-new-privs", "--",
             str(self.venv), "-m", "gunicorn", "-c", str(self.work / "gunicorn.conf.py")],
            cwd="/", env=self.host_env(port), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)

    def wait_host(self, proc, port, log_path):
        deadline = time.monotonic() + START_TIMEOUT
        while self.direct_health(port) != 200:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the host did not start:\n" + log_path.read_text(errors="replace")[-3000:])
            time.sleep(0.3)

    def start(self):
        nobody = pwd.getpwnam("nobody")
        run_dir = self.work / "run"
        run_dir.mkdir()
        os.chown(str(run_dir), nobody.pw_uid, nobody.pw_gid)
        shutil.copy(str(DEPLOY / "gunicorn.conf.py"), str(self.work / "gunicorn.conf.py"))
        # The unit's limit, or this machine's hard limit where that is lower (a container's).
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.open_files = unit_open_files() if hard == resource.RLIM_INFINITY else min(unit_open_files(), hard)
        self.log = open(str(self.log_path), "ab")
        self.gunicorn = self.start_host(PORT, self.open_files, self.log)
        cert, key = nginx_site.self_signed(self.work, SITE)
        self.nginx = nginx_site.render(self.work / "nginx", name=SITE, cert=cert, key=key,
                                       version=nginx_site.nginx_version(), ipv6=False)
        cfg = kit.render_haproxy(self.work, [("h1", self.host.address, PORT)], vorn_site=SITE)
        self.edge.run(["haproxy", "-c", "-q", "-f", str(cfg)])
        self.edge.run(["haproxy", "-D", "-p", str(self.work / "haproxy.pid"), "-f", str(cfg)])
        self.edge.run(self.nginx)
        self.wait_host(self.gunicorn, PORT, self.log_path)
        deadline = time.monotonic() + START_TIMEOUT
        while self.edge.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                             "--resolve", "%s:443:127.0.0.1" % SITE, "https://%s/health" % SITE],
                            check=False).stdout != "200":
            if time.monotonic() > deadline:
                raise AssertionError("the edge does not reach the host")
            time.sleep(0.3)

    def direct_health(self, port=PORT):
        out = self.edge.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3", "-H",
                             "Host: " + SITE, "http://%s:%d/health" % (self.host.address, port)], check=False)
        return int(out.stdout or 0)

    def workers(self, proc=None):
        proc = proc or self.gunicorn
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(proc.pid)], capture_output=True, text=True)
        return sorted(int(p) for p in out.stdout.split())

    def log_text(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        for pidfile in (self.work / "nginx" / "nginx.pid", self.work / "haproxy.pid"):
            try:
                os.kill(int(pidfile.read_text().split()[0]), signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass
        if self.gunicorn is not None and self.gunicorn.poll() is None:
            self.gunicorn.send_signal(signal.SIGTERM)
            try:
                self.gunicorn.wait(timeout=40)
            except subprocess.TimeoutExpired:
                os.killpg(self.gunicorn.pid, signal.SIGKILL)
                self.gunicorn.wait(timeout=10)
        if self.gunicorn is not None:
            self.log.close()


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] if ordered else None


class Availability(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.net = booted.Network(hosts=0, extra=("attacker", "prober", "edge", "host"))
        cls.net.__enter__()
        cls.site = None
        try:
            os.chmod(str(cls.net.work), 0o755)
            venv = support.venv_with_vorn(PYTHON, cls.net.work / "venv", extras=("gunicorn",))
            cls.site = Site(cls.net, cls.net.work, venv)
            cls.site.start()
        except kit.Unavailable as exc:
            cls.tearDownClass()
            raise unittest.SkipTest(str(exc))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.site is not None:
                cls.site.stop()
        finally:
            cls.net.__exit__(None, None, None)

    def flood(self, kind, count, target, port=PORT):
        """One flood from the attacker while the prober probes; (flood's figures, probes)."""
        if target == "direct":
            where, tls, probe_tls = [self.site.host.address, str(port)], [], []
        else:
            where, tls, probe_tls = [self.site.edge.address, "443"], ["--tls", SITE], ["--tls"]
        script = str(HERE / "flood.py")
        attacker = self.net.ns("attacker").popen(
            [PYTHON, script, "flood", kind, str(count), str(FLOOD_SECONDS)] + where + tls,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2.0)  # the flood under way before the first probe
        prober = self.net.ns("prober").popen(
            [PYTHON, script, "probe", str(FLOOD_SECONDS - 4)] + where + [SITE] + probe_tls,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            probes, perr = prober.communicate(timeout=FLOOD_SECONDS + 60)
            figures, ferr = attacker.communicate(timeout=FLOOD_SECONDS + 60)
        finally:
            for proc in (prober, attacker):
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertEqual(attacker.returncode, 0, ferr[-2000:])
        self.assertEqual(prober.returncode, 0, perr[-2000:])
        return json.loads(figures), json.loads(probes)

    def test_floods_leave_the_site_available(self):
        workers = self.site.workers()
        self.assertEqual(len(workers), WORKERS)
        report = []
        for target in ("direct", "edge"):
            for kind, count in FLOODS:
                with self.subTest(target=target, flood=kind):
                    lines_before = len(self.site.log_text().splitlines())
                    figures, probes = self.flood(kind, count, target)
                    new_lines = self.site.log_text().splitlines()[lines_before:]
                    seconds = [s for status, s in probes if status == 200]
                    report.append("%s %s x%d: %s; probes %d, answered %d, within 1 s %d, p99 %.3f s, "
                                  "max %.3f s; host log +%d lines"
                                  % (target, kind, count, json.dumps(figures), len(probes), len(seconds),
                                     sum(1 for s in seconds if s <= 1.0), p99(seconds) or -1,
                                     max(seconds or [-1]), len(new_lines)))
                    self.assertGreater(figures["most_open"], count // 2, "the flood did not get under way")
                    failed = [(status, s) for status, s in probes if status != 200]
                    self.assertEqual(failed, [], "probes not answered 200 within 5 s")
                    self.assertEqual(self.site.workers(), workers, "a worker was replaced:\n" + "\n".join(new_lines[-20:]))
                    self.assertLessEqual(len(new_lines), LOG_LINES_PER_FLOOD, "\n".join(new_lines[-20:]))
        print("\n" + "\n".join(report), flush=True)

    def test_connections_beyond_the_cap(self):
        # Under the open-file limit systemd gives a unit by default (1024), as the unit had it:
        # each worker keeps its connections below it (512), the oldest idle one giving way to a
        # new one. A flood of more idle connections than that, reopening each one closed, kills
        # no worker and writes a bounded log (accept errors in a burst at most once a minute per
        # worker); the host answers once it ends. (Probes meanwhile compete with thousands of
        # new connections a second: their figures are printed, not asserted.)
        port = PORT + 1
        log_path = self.site.work / "host-1024.log"
        with open(str(log_path), "ab") as log:
            proc = self.site.start_host(port, 1024, log)
            try:
                self.site.wait_host(proc, port, log_path)
                workers = self.site.workers(proc)
                lines_before = len(log_path.read_text(errors="replace").splitlines())
                figures, probes = self.flood("idle", 2200, "direct", port=port)
                new_lines = log_path.read_text(errors="replace").splitlines()[lines_before:]
                print("\nidle x2200 beyond the cap (1024 open files): %s; probes %d, answered %d, within 1 s %d; "
                      "host log +%d lines" % (json.dumps(figures), len(probes), sum(1 for st, _ in probes if st == 200),
                                              sum(1 for st, sec in probes if st == 200 and sec <= 1.0),
                                              len(new_lines)), flush=True)
                self.assertGreater(figures["most_open"], 1100, "the flood did not get under way")
                self.assertEqual(self.site.workers(proc), workers, "\n".join(new_lines[-20:]))
                self.assertLessEqual(len(new_lines), LOG_LINES_PER_FLOOD, "\n".join(new_lines[-20:]))
                self.assertLessEqual(len([line for line in new_lines if "socket.accept()" in line]), WORKERS)
                self.assertEqual(self.site.direct_health(port), 200)
            finally:
                support.stop_process(proc, grace=40)

    def test_accept_errors_logged_once_a_minute(self):
        # asyncio's own server (the one uvicorn's workers run) at its open-file limit, with the
        # kit's gunicorn.conf.py loaded: a second of accept errors is one line, not a traceback
        # per attempt. The same without the configuration shows the flood it prevents.
        counts = {}
        for case, load in (("kit", "1"), ("without", "0")):
            env = dict(self.site.host_env(8099), VORN_PIDFILE=str(self.site.work / "accept.pid"))
            out = self.site.host.run([str(self.site.venv), "-c", ACCEPT_ERRORS, str(self.site.work / "gunicorn.conf.py"),
                                      load, PYTHON, str(HERE / "flood.py")], env=env, check=False, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr[-3000:])
            counts[case] = (out.stderr.count("socket.accept() out of system resource"), len(out.stderr.splitlines()))
        print("\naccept errors in 3 s at the open-file limit (lines naming them, lines): %s" % counts, flush=True)
        self.assertGreater(counts["without"][0], 10, "no accept errors to throttle: the check proves nothing")
        self.assertEqual(counts["kit"][0], 1)
        self.assertLessEqual(counts["kit"][1], 3)

    def exchange(self, ns, address, port, data, tls=False, timeout=15.0):
        """Sends data on a new connection from inside ns; (status or "closed", seconds)."""
        script = ("import socket, ssl, sys, time\n"
                  "t = time.monotonic(); s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=%r)\n"
                  "if sys.argv[3] == '1':\n"
                  "    c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
                  "    s = c.wrap_socket(s, server_hostname=%r)\n"
                  "s.sendall(bytes.fromhex(sys.argv[4])); d = b''\n"
                  "try:\n"
                  "    while b'\\r\\n' not in d:\n"
                  "        g = s.recv(4096)\n"
                  "        if not g: break\n"
                  "        d += g\n"
                  "except OSError: pass\n"
                  "print(d.split()[1].decode() if d.startswith(b'HTTP/') else 'closed', round(time.monotonic() - t, 2))\n"
                  % (timeout, SITE))
        out = ns.run([PYTHON, "-c", script, address, str(port), "1" if tls else "0", data.hex()],
                     timeout=timeout + 15).stdout.split()
        return out[0], float(out[1])

    def test_limits_on_request_heads(self):
        host = "Host: %s\r\n" % SITE
        get = "GET /health HTTP/1.1\r\n" + host
        cases = [
            # (case, bytes, statuses accepted directly, through the edge)
            ("head of 30 KiB in short lines", get + "".join("X-H%d: %s\r\n" % (i, "a" * 990) for i in range(30))
             + "Connection: close\r\n\r\n", {"200"}, {"200"}),
            ("one header line of 9 KiB", get + "X-Big: " + "b" * 9216 + "\r\n\r\n", {"400"}, {"400"}),
            ("head of 64 KiB in one read", get + "".join("X-H%d: %s\r\n" % (i, "c" * 1000) for i in range(64))
             + "\r\n", {"400"}, {"400"}),
            ("request line of 9 KiB", "GET /" + "d" * 9216 + " HTTP/1.1\r\n" + host + "\r\n", {"400"}, {"414"}),
            ("Transfer-Encoding: gzip, chunked", "POST /echo HTTP/1.1\r\n" + host
             + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {"400"}, {"400"}),
            ("request line of HTTP/2.0", "GET /health HTTP/2.0\r\n" + host + "\r\n", {"400"}, {"400", "closed"}),
        ]
        prober = self.net.ns("prober")
        for case, data, direct, edge in cases:
            for target, accepted, port, tls in (("direct", direct, PORT, False), ("edge TLS", edge, 443, True),
                                                ("edge plain", edge, 80, False)):
                address = self.site.host.address if target == "direct" else self.site.edge.address
                if target == "edge plain" and case.startswith("head of 30"):
                    accepted = {"301"}
                with self.subTest(case=case, target=target):
                    status, _ = self.exchange(prober, address, port, data.encode(), tls=tls)
                    self.assertIn(status, accepted)
        # A client that connects and sends nothing or half a head is closed after the head's
        # 10 s, one whose body stops after 10 s of silence; each without a line in the log but
        # the one a minute that counts them.
        body = ("POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/octet-stream\r\n"
                "Content-Length: 1000\r\n\r\n" + "x" * 10).encode()
        lines_before = len(self.site.log_text().splitlines())
        for case, data in (("nothing", b""), ("half a head", get.encode()), ("a body that stops", body)):
            with self.subTest(case="sends " + case, target="direct"):
                status, seconds = self.exchange(prober, self.site.host.address, PORT, data, timeout=30)
                self.assertEqual(status, "closed")
                self.assertLess(seconds, 25)
        new_lines = self.site.log_text().splitlines()[lines_before:]
        self.assertLessEqual(len(new_lines), WORKERS, "\n".join(new_lines))


if __name__ == "__main__":
    unittest.main()
