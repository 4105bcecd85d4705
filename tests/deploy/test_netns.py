# Three vorn hosts in network namespaces of this test's own behind the kit's edge (nginx with the
# repository's configuration, HAProxy from the role's template), under bounded load: steady, one
# host killed and restarted, bad input and the security headers at the edge, a graceful reload and
# stop; once with the installed native module, once with the plain-Python asgi.py in its place.
# With the module also TLS session resumption and a testssl.sh scan of the edge. (Rollouts across
# hosts are the fleet test's: test_fleet.py.)
# The namespaces, the network and their removal, also on failure or after a run killed outright,
# are the deployment tests' one harness's (tests/deploy/booted.py's Network, without booted hosts):
#
#   edge namespace: nginx (TLS on 443, plain 80) passing every request to HAProxy on its
#     127.0.0.1:8080 (deploy/nginx/upstream.conf as shipped), HAProxy balancing over the hosts
#     and checking them; the load generator, the probes
#   app1 .. app3: gunicorn + uvicorn workers; every namespace on the network's bridge
#
# The hosts run as the unprivileged user nobody, from a venv owned by root that nobody can read
# but not write, inside what the test can rebuild of the systemd unit's sandbox. Needs root and
# network namespaces; skips with the reason otherwise.
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

from tests.deploy import booted, kit, nginx_site, support

REPO_ROOT = support.REPO_ROOT
DEPLOY = REPO_ROOT / "deploy"
HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"  # Debian's: the hosts' venv, the load generator, the probes
SITE = "vorn.test"
HOSTS = 3
PORT = 8000
WORKERS = 2  # per host, as in the stock Debian measurement the figures are compared with
CONNECTIONS = 32
STEADY_SECONDS = float(os.environ.get("VORN_DEPLOY_SECONDS", "8"))
KILL_SECONDS = 12.0
START_TIMEOUT = 30.0
# The site's name, for curl in the edge's namespace: its own nginx.
RESOLVE = f"{SITE}:443:127.0.0.1"
KEY = "deployment-test-secret-key-0123456789-abcdefghijklmnopqrstuvwxyz"
# One request in HAProxy's log (option httplog): the host that answered, its termination state
# (4 characters: "--" = ended normally; S = the server ended it, H = before the response's head,
# D = during its body), and the retries (a + when sent to another host).
HAPROXY_REQUEST = re.compile(r" vorn vorn/(?P<server>\S+) \S+ (?P<status>-?\d+) \S+ \S+ \S+ (?P<state>\S{4}) "
                             r"\S+/\S+/\S+/\S+/(?P<retries>\+?\d+) ")
PLAIN_ASGI = '''import os
from django.core.asgi import get_asgi_application
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "vorn.settings")
application = get_asgi_application()
__test__ = {}
'''
NOBODY = pwd.getpwnam("nobody")
# Two TLS 1.2 connections to the site, the second resuming the first's session: whether the first
# got a session ticket, and whether the second was resumed. argv: the CA file, the site's name.
RESUME = r"""import json, socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[1])
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
def connect(session=None):
    with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=sys.argv[2], session=session) as tls:
            tls.sendall(b"HEAD /health HTTP/1.1\r\nHost: " + sys.argv[2].encode() + b"\r\nConnection: close\r\n\r\n")
            tls.recv(4096)
            return tls.session, tls.session_reused
first, _ = connect()
_, reused = connect(first)
print(json.dumps({"ticket": first.has_ticket, "reused": reused}))
"""

# The parts of the unit's sandbox a test can rebuild without systemd, in a mount namespace of the
# host's own: every file system read-only but the run directory (ProtectSystem=strict), /proc/sys
# too (ProtectKernelTunables), a /tmp of its own holding only the test's tree (PrivateTmp), empty
# /home and /root (ProtectHome), umask 027; then setpriv drops every capability for good
# (CapabilityBoundingSet=, NoNewPrivileges). $1: the test's tree (venvs, configuration), $2: the
# run directory; the rest is the command.
SANDBOX = r"""set -eu
tree=$1 rundir=$2; shift 2
mount --bind "$tree" /mnt
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p "$tree"
mount --bind /mnt "$tree"
umount -l /mnt
mount --bind "$rundir" "$rundir"
mount --bind /proc/sys /proc/sys
for dir in /home /root; do [ -d "$dir" ] && mount -t tmpfs -o mode=755 tmpfs "$dir"; done
for m in $(awk '{ print $2 }' /proc/self/mounts); do
    case "$m" in /proc | /proc/[!s]* | /dev | /dev/* | /sys | /sys/* | /tmp) continue ;; esac
    # Mounts of the host's own /tmp are hidden now and cannot be remounted.
    mount -o remount,bind,ro "$m" 2>/dev/null || true
done
mount -o remount,bind,rw "$rundir"
for dir in / "$tree" /proc/sys; do
    if touch "$dir/.vorn-sandbox" 2>/dev/null; then echo "sandbox: $dir is writable" >&2; exit 1; fi
done
umask 027
exec "$@"
"""


def run(*cmd, check=True, ns=None, timeout=30, **kw):
    if ns is not None:
        cmd = ("ip", "netns", "exec", ns) + cmd
    return subprocess.run(cmd, check=check, timeout=timeout, capture_output=True, text=True, **kw)


def unavailable():
    """Why this test cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, nginx, HAProxy, switching the hosts to nobody)"
    for tool in ("ip", "nginx", "haproxy", "openssl", "setpriv", "curl"):
        if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists():
            return f"{tool} is missing: run scripts/setup.sh"
    name = f"vorn-probe-{os.getpid()}"
    probe = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if probe.returncode != 0:
        return "network namespaces are unavailable: " + probe.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return None


class Topology:
    """The test's names for the namespaces of a booted.Network (which makes and removes them):
    the edge's and each host's, with their addresses on the network's bridge."""

    def __init__(self, net):
        self.net = net
        self.edge = net.ns("edge").netns
        self.hosts = [net.ns("app%d" % n).netns for n in range(1, HOSTS + 1)]

    def address(self, n, side):  # side 1: the edge (what host n sees HAProxy come from), 2: host n
        return self.net.ns("edge").address if side == 1 else self.net.ns("app%d" % n).address


class Deployment:
    """The venvs, nginx, HAProxy and the hosts' processes inside a Topology."""

    def __init__(self, topo, work):
        self.topo = topo
        self.work = work
        self.run_dir = work / "run"
        self.hosts = {}  # n -> Popen of its gunicorn master
        self.logs = {}
        self.venv = None
        self.haproxy = None  # Popen of HAProxy, in the foreground, its log to haproxy.log

    # --- files -------------------------------------------------------------------------

    def prepare(self, venv_python):
        w = self.work
        self.run_dir.mkdir()
        os.chown(self.run_dir, NOBODY.pw_uid, NOBODY.pw_gid)
        shutil.copy(DEPLOY / "gunicorn.conf.py", w / "gunicorn.conf.py")
        # The certificate nginx presents for the test's site, and the one clients trust.
        # 90 days, as a public CA's: a scanner reads a shorter life as a certificate about to expire.
        cert, key = nginx_site.self_signed(w, SITE, days=90)
        self.nginx = nginx_site.render(
            self.nginx_dir, name=SITE, cert=cert, key=key, version=nginx_site.nginx_version(),
            ipv6=Path("/proc/net/if_inet6").exists())
        # HAProxy as provision.yml writes it for these hosts; its log (each request with the host
        # that answered it, and each host it takes out of rotation or back) to its standard error.
        self.haproxy_cfg = kit.render_haproxy(
            w, [("app%d" % n, self.topo.address(n, 2), PORT) for n in range(1, HOSTS + 1)],
            log="stderr format raw", vorn_site=SITE)

    @property
    def nginx_dir(self):
        return self.work / "nginx"

    def start_edge(self):
        run("haproxy", "-c", "-q", "-f", str(self.haproxy_cfg), ns=self.topo.edge)
        with open(self.work / "haproxy.log", "ab") as log:
            self.haproxy = subprocess.Popen(
                ["ip", "netns", "exec", self.topo.edge, "haproxy", "-f", str(self.haproxy_cfg)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        run(*self.nginx, "-t", ns=self.topo.edge)
        run(*self.nginx, ns=self.topo.edge)

    def stop_haproxy(self):
        proc, self.haproxy = self.haproxy, None
        if proc is None or proc.poll() is not None:
            return
        support.stop_process(proc)

    def haproxy_log(self):
        path = self.work / "haproxy.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def rotation(self):
        """{host: HAProxy's status of it ("UP", "DOWN", ...)}, from its admin socket."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(5)
            sock.connect(str(self.work / "haproxy.sock"))
            sock.sendall(b"show stat\n")
            out = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                out += chunk
        rows = [line.split(",") for line in out.decode().splitlines() if not line.startswith("#")]
        return {row[1]: row[17] for row in rows if len(row) > 17 and row[0] == "vorn"
                and row[1] not in ("FRONTEND", "BACKEND")}

    def wait_rotation(self, timeout=START_TIMEOUT):
        """Until HAProxy has every host in rotation (its checks: 2 in a row, 1 s apart)."""
        want = {"app%d" % n: "UP" for n in range(1, HOSTS + 1)}
        deadline = time.monotonic() + timeout
        while True:
            got = self.rotation()
            if got == want:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"HAProxy's rotation after {timeout}s: {got}\n{self.haproxy_log()[-3000:]}")
            time.sleep(0.2)

    def stop_nginx(self):
        try:
            master = int((self.nginx_dir / "nginx.pid").read_text())
        except (OSError, ValueError):
            return
        subprocess.run(self.nginx + ["-s", "stop"], capture_output=True)
        deadline = time.monotonic() + 10
        while Path("/proc", str(master)).exists() and time.monotonic() < deadline:
            time.sleep(0.05)

    # --- hosts -------------------------------------------------------------------------

    def host_env(self, n):
        return {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "PYTHONDONTWRITEBYTECODE": "1",
            "VORN_SECRET_KEY": KEY,
            "VORN_ALLOWED_HOSTS": SITE,
            "VORN_CSRF_TRUSTED_ORIGINS": f"https://{SITE}",
            "VORN_BEHIND_TLS_PROXY": "1",
            "VORN_BIND": f"{self.topo.address(n, 2)}:{PORT}",
            "VORN_FORWARDED_ALLOW_IPS": self.topo.address(n, 1),
            "VORN_WORKERS": str(WORKERS),
            "VORN_PIDFILE": str(self.pidfile(n)),
            "VORN_GRACEFUL_TIMEOUT": "20",
            # A machine's own /etc/vorn/vorn.env never reaches the test's hosts.
            "VORN_ENV_FILE": "",
        }

    def pidfile(self, n):
        return self.run_dir / f"{self.topo.address(n, 2)}:{PORT}.pid"

    def start_host(self, n):
        if n in self.logs:
            self.logs.pop(n).close()
        log = open(self.work / f"host{n}.log", "ab")
        self.logs[n] = log
        # The production command, as the unprivileged user, in the host's namespace, inside what
        # this test can rebuild of deploy/systemd/vorn.service's sandbox.
        cmd = ["ip", "netns", "exec", self.topo.hosts[n - 1], "unshare", "--mount", "--propagation", "private", "--",
               "sh", "-c", SANDBOX, "sandbox", str(self.work.parent), str(self.run_dir),
               "setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOBODY.pw_gid}", "--clear-groups",
               "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--",
               str(self.venv), "-m", "gunicorn", "-c", str(self.work / "gunicorn.conf.py")]
        self.hosts[n] = subprocess.Popen(cmd, cwd="/", env=self.host_env(n), stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def wait_host(self, n, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            proc = self.hosts[n]
            if proc.poll() is not None:
                raise AssertionError(f"host {n} exited with {proc.returncode}:\n{self.host_log(n)}")
            if self.health(n) == 200:
                return
            time.sleep(0.2)
        raise AssertionError(f"host {n} did not answer within {timeout}s:\n{self.host_log(n)}")

    def health(self, n):
        out = run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "-H", f"Host: {SITE}",
                  f"http://{self.topo.address(n, 2)}:{PORT}/health", check=False, ns=self.topo.edge)
        return int(out.stdout or 0)

    def host_log(self, n):
        return (self.work / f"host{n}.log").read_text(errors="replace")[-3000:]

    def workers(self, n):
        """pids of host n's gunicorn workers (the master's children)."""
        master = self.master_pid(n)
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(master)], capture_output=True, text=True).stdout
        return sorted(int(p) for p in out.split())

    def master_pid(self, n):
        # setpriv and ip netns exec replace themselves with the next program: Popen's pid is gunicorn's.
        return self.hosts[n].pid

    def kill_host(self, n):
        os.killpg(self.hosts[n].pid, signal.SIGKILL)
        self.hosts[n].wait(timeout=10)

    def stop_host(self, n, timeout=30):
        proc = self.hosts.pop(n, None)
        if proc is None:
            return None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        self.logs.pop(n).close()
        return proc.returncode

    def stop_all(self):
        for n in list(self.hosts):
            try:
                self.stop_host(n)
            except Exception:
                pass

    # --- clients (inside the edge namespace) --------------------------------------------

    def load(self, *, direct=None, seconds, post_every=0, connections=CONNECTIONS, background=False):
        if direct is None:
            target = ["--connect", "127.0.0.1:443", "--tls", "--sni", SITE, "--cafile", str(self.work / "cert.pem")]
        else:
            # One host directly, with the header nginx would add.
            target = ["--connect", f"{self.topo.address(direct, 2)}:{PORT}", "--header", "X-Forwarded-Proto: https"]
        cmd = ["ip", "netns", "exec", self.topo.edge, PYTHON, str(HERE / "load.py"), "--host", SITE,
               "--duration", str(seconds), "--connections", str(connections), "--post-every", str(post_every)] + target
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if background:
            return proc
        return self.load_result(proc, seconds)

    @staticmethod
    def load_result(proc, seconds):
        out, err = proc.communicate(timeout=seconds + 60)
        if proc.returncode != 0:
            raise AssertionError(f"load generator failed ({proc.returncode}):\n{err[-3000:]}")
        return json.loads(out)


VARIANTS = ("module", "plain")
FIGURES = {}


class NetnsCase(unittest.TestCase):
    """Namespaces, venvs and deployments of this process's own; removed whatever ends it."""

    # The variants a subclass deploys.
    variants = VARIANTS

    @classmethod
    def setUpClass(cls):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        try:
            kit.ansible_bin()  # whose Jinja2 renders HAProxy's configuration
        except kit.Unavailable as exc:
            raise unittest.SkipTest(str(exc))
        cls.net = booted.Network(hosts=0, extra=["edge"] + ["app%d" % n for n in range(1, HOSTS + 1)])
        cls.net.__enter__()
        try:
            # The hosts' user reads the venvs and the configuration below it.
            cls.tmp = cls.net.work
            os.chmod(cls.tmp, 0o755)
            cls.topo = Topology(cls.net)
            cls.venvs = cls.make_venvs()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def make_venvs(cls):
        module = support.venv_with_vorn(PYTHON, cls.tmp / "venv-module", extras=("gunicorn",))
        if "plain" not in cls.variants:
            return {"module": module}
        # The same venv with the plain-Python file in place of the module.
        shutil.copytree(cls.tmp / "venv-module", cls.tmp / "venv-plain", symlinks=True)
        plain = cls.tmp / "venv-plain" / module.relative_to(cls.tmp / "venv-module")
        package = Path(run(str(plain), "-c", "import vorn, os; print(os.path.dirname(vorn.__file__))",
                           cwd="/").stdout.strip())
        assert str(package).startswith(str(cls.tmp / "venv-plain")), package
        for so in package.glob("asgi*.so"):
            so.unlink()
        (package / "asgi.py").write_text(PLAIN_ASGI)
        return {"module": module, "plain": plain}

    @classmethod
    def tearDownClass(cls):
        cls.net.close()
        if FIGURES:
            report = format_figures(FIGURES)
            sys.stderr.write("\n" + report + "\n")
            out = os.environ.get("VORN_DEPLOY_REPORT")
            if out:
                Path(out).write_text(json.dumps(FIGURES, indent=1) + "\n\n" + report + "\n")

    def deployment(self, variant):
        work = self.tmp / variant
        work.mkdir()
        dep = Deployment(self.topo, work)
        dep.venv = self.venvs[variant]
        dep.prepare(dep.venv)

        def stop():
            dep.stop_all()
            dep.stop_nginx()
            dep.stop_haproxy()

        self.addCleanup(stop)
        dep.start_edge()
        for n in range(1, HOSTS + 1):
            dep.start_host(n)
        for n in range(1, HOSTS + 1):
            dep.wait_host(n)
        dep.wait_rotation()
        return dep


class NetnsDeployment(NetnsCase):
    """The deployment under load; alone on the machine (its figures are load figures)."""

    def test_module(self):
        self.exercise("module")

    def test_plain(self):
        self.exercise("plain")

    def exercise(self, variant):
        dep = self.deployment(variant)
        figures = FIGURES.setdefault(variant, {})
        self.check_installation(dep, variant)
        with self.subTest(variant=variant, run="steady"):
            figures["steady through the edge"] = through = dep.load(seconds=STEADY_SECONDS)
            figures["steady one host directly"] = direct = dep.load(direct=1, seconds=STEADY_SECONDS)
            for result in (through, direct):
                self.assertEqual(result["failed"], 0, result)
                self.assertGreater(result["ok"], 0, result)
        with self.subTest(variant=variant, run="host killed"):
            figures["one host killed"] = self.killed_host(dep)
        with self.subTest(variant=variant, run="security headers"):
            self.security_headers(dep)
        with self.subTest(variant=variant, run="bad input"):
            self.bad_input(dep)
        with self.subTest(variant=variant, run="graceful reload and stop"):
            self.graceful_reload_and_stop(dep)

    def check_installation(self, dep, variant):
        # The served vorn.asgi is the installed one (the native library or the plain file), and
        # the hosts' user can read the package but not write it.
        probe = ("import importlib.util, json, os, vorn; spec = importlib.util.find_spec('vorn.asgi');"
                 "d = os.path.dirname(vorn.__file__);"
                 "print(json.dumps([spec.origin, os.access(d, os.W_OK), os.access(spec.origin, os.W_OK)]))")
        out = run("setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOBODY.pw_gid}", "--clear-groups", "--",
                  str(dep.venv), "-c", probe, cwd="/")
        origin, dir_writable, file_writable = json.loads(out.stdout)
        self.assertIn("site-packages", origin)
        self.assertTrue(origin.endswith(".so") if variant == "module" else origin.endswith("asgi.py"), origin)
        self.assertFalse(dir_writable or file_writable, "the hosts' user can write the installed package")
        # The processes serving run as nobody.
        for n in range(1, HOSTS + 1):
            for pid in [dep.master_pid(n)] + dep.workers(n):
                status = Path("/proc", str(pid), "status").read_text()
                uids = re.search(r"(?m)^Uid:\s+(.*)$", status).group(1).split()
                self.assertEqual(set(uids), {str(NOBODY.pw_uid)}, f"host {n} process {pid}")
        health = run("curl", "-s", "--max-time", "5", "--resolve", RESOLVE, "--cacert", str(dep.work / "cert.pem"),
                     f"https://{SITE}/health", ns=self.topo.edge)
        self.assertEqual(json.loads(health.stdout), {"status": "ok", "native": variant == "module"})

    def killed_host(self, dep):
        # GETs only, through the edge, while host 2 is killed and started again. HAProxy notices:
        # a connection to the dead host refused goes to another host (retries, option redispatch),
        # its checks take the host out of rotation and put it back once it answers. What it had
        # already passed to the host is lost with it (never sent twice): a 502, or a response cut.
        before = len(dep.haproxy_log())
        proc = dep.load(seconds=KILL_SECONDS, background=True)
        time.sleep(KILL_SECONDS / 3)
        dep.kill_host(2)
        time.sleep(KILL_SECONDS / 3)
        dep.start_host(2)
        result = dep.load_result(proc, KILL_SECONDS)
        dep.wait_host(2)
        dep.wait_rotation()
        log = dep.haproxy_log()[before:]
        requests = [HAPROXY_REQUEST.search(line) for line in log.splitlines()]
        requests = [m for m in requests if m]
        # On host 2 when it died: ended by the server (termination state S...) before or during
        # the response.
        lost = [m.group(0) for m in requests if m.group("server") == "app2" and m.group("state").startswith("S")]
        # Sent to another host after a failed connection (to the dead host, before its checks
        # noticed): HAProxy marks a retry on another host with a +.
        retried = [m.group(0) for m in requests if m.group("retries").startswith("+")]
        result["haproxy_lost"] = len(lost)
        result["haproxy_retried"] = len(retried)
        result["haproxy_lost_lines"] = lost[:10]
        result["haproxy_retried_lines"] = retried[:3]
        self.assertLessEqual(result["failed"], len(lost),
                             f"failures beyond the requests on the host when it died: {result}\n{log[-3000:]}")
        self.assertEqual(set(result["failures"]) - {"status_502", "cut_in_body", "closed_before_response"},
                         set(), result)
        self.assertGreater(result["ok"], 0)
        # The killed host was really hit, and HAProxy took it out of rotation and back.
        self.assertGreater(len(retried) + len(lost), 0, log[-3000:])
        self.assertRegex(log, r"Server vorn/app2 is DOWN")
        self.assertRegex(log, r"Server vorn/app2 is UP")
        return result

    def security_headers(self, dep):
        # Each once, on a page of Django's and on an answer nginx makes itself (413: a body over
        # the limit), with HSTS for two years where nginx sets it.
        big = dep.work / "big.bin"
        big.write_bytes(b"x" * (2 << 20))
        requests = [
            ("a page of the site", 200, ["--cacert", str(dep.work / "cert.pem"), f"https://{SITE}/"]),
            ("nginx's own 413", 413, ["--cacert", str(dep.work / "cert.pem"), "-H", "Expect:",
                                      "--data-binary", f"@{big}", f"https://{SITE}/echo"]),
        ]
        names = ["strict-transport-security", "content-security-policy", "x-content-type-options",
                 "x-frame-options", "referrer-policy"]
        for what, status, args in requests:
            with self.subTest(response=what):
                out = run("curl", "-s", "-o", "/dev/null", "-D", "-", "--max-time", "10", "--resolve", RESOLVE, *args,
                          ns=self.topo.edge, check=False)
                lines = out.stdout.splitlines()
                self.assertIn(f" {status}", lines[0] if lines else "", out.stdout)
                headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
                for name in names:
                    values = [v.strip() for k, v in headers if k.strip().lower() == name]
                    self.assertEqual(len(values), 1, f"{name}: {values}\n{out.stdout}")
                if status == 413:
                    hsts = [v.strip() for k, v in headers if k.strip().lower() == names[0]]
                    self.assertEqual(hsts, ["max-age=63072000"])

    def bad_input(self, dep):
        out = run(PYTHON, str(HERE / "probes.py"), "--site", SITE, "--cafile", str(dep.work / "cert.pem"),
                  ns=self.topo.edge, timeout=120)
        results = json.loads(out.stdout)
        for probe in results:
            with self.subTest(probe=probe["name"]):
                self.assertTrue(probe["ok"], probe)
        # The hosts kept serving.
        for n in range(1, HOSTS + 1):
            self.assertEqual(dep.health(n), 200)

    def slow_post(self, dep, n):
        """Starts a POST to host n directly whose body is only half sent; returns a function
        that sends the rest and returns (status, decoded body, expected body)."""
        proc = subprocess.Popen(["ip", "netns", "exec", self.topo.edge, PYTHON, str(HERE / "slowpost.py"),
                                 f"{self.topo.address(n, 2)}:{PORT}", SITE],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(proc.stdout.readline().strip(), "sent", proc.stderr.read() if proc.poll() else "")
        # Give the worker the time to take the request up (its headers are all there).
        time.sleep(0.5)

        def finish():
            out, err = proc.communicate("go\n", timeout=60)
            self.assertEqual(proc.returncode, 0, err)
            got = json.loads(out)
            return got["status"], got["body"] and json.loads(got["body"]), got["expected"]
        return finish

    def graceful_reload_and_stop(self, dep):
        # HUP (deploy/reload-host.sh) with a request in flight on host 1: the old worker finishes
        # it, and the reload returns only once the old workers have exited.
        old = dep.workers(1)
        finish = self.slow_post(dep, 1)
        reload = subprocess.Popen([str(DEPLOY / "reload-host.sh"), "--pidfile", str(dep.pidfile(1))],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)
        self.assertIsNone(reload.poll(), "the reload returned while a request was still in flight")
        status, body, expected = finish()
        self.assertEqual((status, body), (200, expected))
        with reload.stdout:
            self.assertEqual(reload.wait(timeout=30), 0, reload.stdout.read())
        self.assertFalse(set(old) & set(dep.workers(1)))
        self.assertEqual(dep.health(1), 200)
        # TERM with a request in flight on host 3: it is answered, then the host exits 0.
        finish = self.slow_post(dep, 3)
        proc = dep.hosts[3]
        proc.send_signal(signal.SIGTERM)
        time.sleep(2)
        self.assertIsNone(proc.poll(), "host 3 exited with a request in flight")
        status, body, expected = finish()
        self.assertEqual((status, body), (200, expected))
        self.assertEqual(dep.stop_host(3), 0, dep.host_log(3))


class NetnsTLS(NetnsCase):
    """The edge's TLS, scanned: a test of its own, since the scan takes minutes but loads the
    machine lightly, so it runs beside other tests rather than alone."""

    variants = ("module",)

    def test_edge(self):
        dep = self.deployment("module")
        with self.subTest(run="TLS sessions"):
            self.tls_sessions(dep)
        with self.subTest(run="TLS scan"):
            self.tls_scan(dep)

    def tls_scan(self, dep):
        """testssl.sh against the site: TLS 1.2 and 1.3 only, the profile's suites and curves only,
        and nothing rated MEDIUM or worse but what the test's own self-signed certificate causes."""
        if shutil.which("testssl") is None:
            self.skipTest("testssl is missing: run scripts/setup.sh")
        report = dep.work / "testssl.json"
        started = time.monotonic()
        # No DNS (the namespace has none), bounded connects, the suites per protocol (-E).
        run("testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none", "--ip", "127.0.0.1",
            "--connect-timeout", "10", "--openssl-timeout", "30", "--jsonfile", str(report),
            "-p", "-f", "-P", "-S", "-h", "-U", "-E", f"https://{SITE}/", ns=self.topo.edge, timeout=420, check=False)
        findings = {f["id"]: f for f in json.loads(report.read_text())}
        FIGURES.setdefault("tls scan", {})["seconds"] = round(time.monotonic() - started)
        FIGURES["tls scan"]["findings"] = [
            f"{f['severity']} {f['id']}: {f['finding']}" for f in findings.values()
            if f["severity"] not in ("OK", "INFO")]
        # A self-signed certificate: no chain to a trusted root and no CRL or OCSP address in it.
        # And testssl 3.0 rates "the client picks the suite" HIGH, whatever the suites: with only
        # the profile's suites offered (checked below), the client's pick is as strong as any.
        expected = {"cert_chain_of_trust", "cert_revocation", "cipher_order"}
        serious = {i: f["finding"] for i, f in findings.items()
                   if f["severity"] in ("MEDIUM", "HIGH", "CRITICAL") and i not in expected}
        self.assertEqual(serious, {})
        protocols = {i: findings[i]["finding"] for i in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")}
        self.assertEqual([i for i, f in protocols.items() if "not offered" not in f], ["TLS1_2", "TLS1_3"], protocols)
        suites = {f["finding"].split()[3] for i, f in findings.items() if i.startswith("cipher-tls")}
        FIGURES["tls scan"]["suites"] = sorted(suites)
        profile = re.compile(r"ECDHE-(ECDSA|RSA)-(AES(128-GCM-SHA256|256-GCM-SHA384)|CHACHA20-POLY1305)$"
                             r"|TLS_(AES_128_GCM_SHA256|AES_256_GCM_SHA384|CHACHA20_POLY1305_SHA256)$")
        self.assertEqual({s for s in suites if not profile.match(s)}, set(), suites)
        self.assertTrue(any(s.startswith("ECDHE-") for s in suites) and any(s.startswith("TLS_") for s in suites), suites)
        self.assertEqual(set(findings["PFS_ECDHE_curves"]["finding"].split()), {"X25519", "prime256v1", "secp384r1"})
        # HTTP/2 on, whichever listen syntax this nginx was given.
        self.assertIn("h2", findings["ALPN_HTTP2"]["finding"].split())

    def tls_sessions(self, dep):
        # Two TLS 1.2 handshakes, the second offering the first's session: resumed from the cache
        # by its ID, with no session ticket handed out.
        out = run(PYTHON, "-c", RESUME, str(dep.work / "cert.pem"), SITE, ns=self.topo.edge, timeout=60)
        self.assertEqual(json.loads(out.stdout), {"ticket": False, "reused": True})


def format_figures(figures):
    rows = ["| run | asgi | requests | failed | requests/s | p50 ms | p99 ms | notes |",
            "| --- | --- | --- | --- | --- | --- | --- | --- |"]
    for run_name in ("steady through the edge", "steady one host directly", "one host killed"):
        for variant in VARIANTS:
            r = figures.get(variant, {}).get(run_name)
            if not r:
                continue
            notes = []
            if r.get("stale_retries"):
                notes.append(f"{r['stale_retries']} resent on a new connection (idle connection closed by nginx)")
            if "haproxy_retried" in r:
                notes.append(f"HAProxy sent {r['haproxy_retried']} to another host, {r['haproxy_lost']} lost with "
                             "the killed host")
            rows.append(f"| {run_name} | {variant} | {r['requests']} | {r['failed']} | {r['rps']} | {r['p50_ms']} | "
                        f"{r['p99_ms']} | {'; '.join(notes)} |")
    if len(rows) == 2:  # no run under load in this process (the TLS scan's own)
        rows = []
    scan = figures.get("tls scan")
    if scan:
        rows.append(f"\ntestssl.sh ({scan.get('seconds')} s): suites offered: " + " ".join(scan.get("suites", [])))
        rows += ["  " + line for line in scan["findings"]]
    for variant in VARIANTS:
        r = figures.get(variant, {}).get("one host killed")
        if r:
            rows.append(f"\nHAProxy's log, host killed ({variant}): {r['haproxy_retried']} sent to another host, "
                        f"{r['haproxy_lost']} lost with the killed host")
            rows += ["  " + line for line in r["haproxy_lost_lines"] + r["haproxy_retried_lines"]]
    return "\n".join(rows)


if __name__ == "__main__":
    unittest.main()
