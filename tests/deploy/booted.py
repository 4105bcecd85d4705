"""Hosts that boot a real systemd, on a network the test makes: the deployment tests' machines.

    from tests.deploy import booted

    reason = booted.unavailable()          # None, or one line to skip with (boots one host to
                                           # find out, once per test run: VORN_BOOTED_VERDICT)
    with booted.Network(hosts=3, extra=("balancer", "client")) as net:
                                           # (hosts=0: plain namespaces alone, no root needed)
        host = net.hosts[0]                 # Host: .name ("h1"), .address ("198.18.0.11")
        host.run("systemctl is-system-running")          # a string runs under sh -c
        host.run(["systemctl", "start", "vorn"], check=False).returncode
        host.write("/etc/vorn/vorn.env", "VORN_SECRET_KEY=...\\n", mode=0o640)
        host.path("/etc/vorn")              # the same file seen from outside (/proc/PID/root/...)
        net.ns("balancer").run(["curl", "-s", "http://%s:8000/health" % host.address])
        net.ns("client").popen([...])      # a long-running process in that namespace
        net.ns("client").address            # every member has one address on the bridge
        ssh = ["ssh"] + net.ssh_options() + ["root@" + host.address, "true"]
        net.ns("client").run(ssh)           # root over SSH, with the test's key and known hosts
        net.key, net.known_hosts            # the client key's path, the known_hosts file's path
        net.work                            # the run's own directory (removed at the end)

Everything runs as root. The network: one namespace holding a bridge, and a namespace per member
(each host, each extra name) joined to it by a veth pair; addresses 198.18.0.0/24, hosts from .11,
extras from .2 in the order given. With hosts=0 it is the network alone (no root needed): plain
namespaces whose processes the test starts itself, removed with the rest. Each host boots the cached Debian 12 root (devtools/places/systemd_root.sh,
VORN_SYSTEMD_ROOT) with `systemd-nspawn --boot` inside its member namespace, through an overlay
whose upper directory is in the run's directory: the cached root is never written. The hosts boot
in parallel, bounded by BOOT_TIMEOUT; Network raises BootError (one line, the boot log's tail
after it) when one does not reach "running".

How the machines these tests run on are handled (PID 1 there is not systemd, there is no system
bus, the cgroup hierarchies are hybrid, /run is on disk): nspawn runs with --register=no
--keep-unit from fresh cgroups of its own in both the name=systemd and the unified hierarchies,
in a private mount namespace with a tmpfs over /run/systemd/nspawn; the container gets the unified
hierarchy and BPF (SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1, --system-call-filter=bpf,
--capability=CAP_BPF), so IPAddressDeny= and DevicePolicy= are enforced inside. Commands enter
with `nsenter -t PID1 -a`. At the end each host is powered off (killed if it does not stop in
time), the cgroups removed bottom-up, the namespaces and the directory deleted; a run killed
outright is swept by the next one (its names carry its pid).
"""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

PREFIX = "vorn-boot"
SUBNET = "198.18.0"
BOOT_TIMEOUT = float(os.environ.get("VORN_BOOT_TIMEOUT", "90"))
STOP_TIMEOUT = 30.0
CGROUP_V1 = Path("/sys/fs/cgroup/systemd")
CGROUP_V2 = Path("/sys/fs/cgroup/unified")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ROOT_NAME = "bookworm-systemd"


class BootError(Exception):
    """A host that did not boot or stop as it should; str() is the one line to show."""


def cached_root():
    """The booting root's directory (VORN_SYSTEMD_ROOT, else the cache's), or None if not made."""
    named = os.environ.get("VORN_SYSTEMD_ROOT")
    if named:
        root = Path(named)
    else:
        from devtools import cache_dir
        root = cache_dir() / "roots" / ROOT_NAME
    return root if (root / ".vorn-ready").is_file() else None


def unavailable():
    """Why hosts cannot boot here (one line), or None."""
    from devtools import options
    try:
        if not options.value_of("VORN_BOOTED", os.environ.get("VORN_BOOTED", "")):
            return "VORN_BOOTED=%s" % os.environ["VORN_BOOTED"].strip()
    except options.OptionError as err:
        return str(err)
    if os.geteuid() != 0:
        return "needs root (namespaces, cgroups, systemd-nspawn)"
    for tool in ("systemd-nspawn", "nsenter", "unshare", "setpriv", "ip", "ssh", "ssh-keygen"):
        if shutil.which(tool) is None:
            return "%s is missing: run scripts/setup.sh" % tool
    if not (CGROUP_V1 / "cgroup.procs").exists() and not (CGROUP_V2 / "cgroup.procs").exists() \
            and not Path("/sys/fs/cgroup/cgroup.procs").exists():
        return "no cgroup hierarchy to boot a container in"
    if cached_root() is None:
        return "the Debian 12 systemd root is not made (python3 -m devtools test makes it; needs debootstrap)"
    return _probe_boot()


_probed = []


def _probe_boot():
    """None when a host boots here, else why not: systemd-nspawn refusing to start a container at
    all is the machine's limit (a container without the privileges, say); anything after the
    container's systemd runs is a fault the tests must show, so it is not a reason to skip.
    Decided once per test run where the runner names a file for the verdict (VORN_BOOTED_VERDICT,
    emptied when the run starts): the first module to ask boots the probe host, under the file's
    lock, and the others read what it found."""
    if _probed:
        return _probed[0]
    verdict = os.environ.get("VORN_BOOTED_VERDICT")
    if not verdict:
        _probed.append(_boot_one())
        return _probed[0]
    with open(verdict, "a+") as shared:
        fcntl.flock(shared, fcntl.LOCK_EX)
        shared.seek(0)
        found = shared.read()
        if found.startswith("verdict:"):
            _probed.append(found[len("verdict:"):].strip() or None)
        else:
            _probed.append(_boot_one())
            shared.write("verdict:%s\n" % (_probed[0] or ""))
    return _probed[0]


def _boot_one():
    try:
        with Network(hosts=1):
            pass
    except BootError as err:
        first, _, log = str(err).partition("\n")
        if first.endswith("before booting") or "before booting (" in first:
            lines = [line.strip() for line in log.splitlines()]
            lines = [line for line in lines if line and not line.startswith("dmesg")]
            return "systemd-nspawn cannot start a container: %s" % (lines[-1] if lines else first)
    return None


def _run(argv, check=True, timeout=30, **kw):
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and proc.returncode != 0:
        raise BootError("%s: exit status %d: %s" % (" ".join(argv[:4]), proc.returncode,
                                                     (proc.stderr or proc.stdout).strip()[-300:]))
    return proc


def _hierarchies():
    """The cgroup trees a run makes its own groups in: (v1 name=systemd or None, unified)."""
    if (CGROUP_V2 / "cgroup.procs").exists():
        return (CGROUP_V1 if (CGROUP_V1 / "cgroup.procs").exists() else None), CGROUP_V2
    return None, Path("/sys/fs/cgroup")  # a pure cgroup v2 machine


def _remove_cgroup(group):
    """Kills what is left in a cgroup and removes it and its children, deepest first."""
    if not group.is_dir():
        return
    kill = group / "cgroup.kill"
    if kill.exists():
        try:
            kill.write_text("1")
        except OSError:
            pass
    for _ in range(50):
        pids = []
        for dirpath, _dirs, _files in os.walk(group):
            try:
                pids += (Path(dirpath) / "cgroup.procs").read_text().split()
            except OSError:
                pass
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        time.sleep(0.1)
    for dirpath, _dirs, _files in os.walk(group, topdown=False):
        try:
            os.rmdir(dirpath)
        except OSError:
            pass


def _pid_alive(pid):
    return Path("/proc", str(pid)).exists()


def sweep_stale():
    """Removes what runs killed outright left: their namespaces, cgroups and directories."""
    stale = re.compile(r"^%s-(\d+)-" % PREFIX)
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        m = stale.match(name)
        if m and not _pid_alive(m.group(1)):
            Namespace.delete(name)
    for tree in _hierarchies():
        if tree is None or not tree.is_dir():
            continue
        for group in tree.iterdir():
            m = stale.match(group.name)
            if m and group.is_dir() and not _pid_alive(m.group(1)):
                _remove_cgroup(group)
    for entry in Path(tempfile.gettempdir()).glob(PREFIX + "-*"):
        m = stale.match(entry.name)
        if m and not _pid_alive(m.group(1)):
            shutil.rmtree(entry, ignore_errors=True)


class Namespace:
    """A network namespace the test made, with one address on the bridge."""

    def __init__(self, name, netns, address):
        self.name = name          # as the test calls it ("balancer", "h1")
        self.netns = netns        # as `ip netns` knows it
        self.address = address

    def command(self, argv):
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        return ["ip", "netns", "exec", self.netns] + [str(a) for a in argv]

    def run(self, argv, check=True, timeout=60, **kw):
        """Runs argv (a list, or a string for sh -c) in the namespace; text output captured."""
        kw.setdefault("capture_output", True)
        return subprocess.run(self.command(argv), check=check, timeout=timeout, text=True, **kw)

    def popen(self, argv, **kw):
        """Starts argv in the namespace; the caller waits for it or kills it (the namespace's
        deletion at the end kills whatever is left)."""
        return subprocess.Popen(self.command(argv), **kw)

    @staticmethod
    def delete(netns):
        # Whatever still runs inside would keep the namespace alive after its name is gone.
        for pid in subprocess.run(["ip", "netns", "pids", netns], capture_output=True, text=True).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", netns], capture_output=True)


# Runs in the process that becomes systemd-nspawn, after it moved itself into the run's cgroups:
# a private mount namespace holding the overlay and nspawn's own /run/systemd/nspawn, so nothing
# stays mounted on the machine whatever happens to the process.
_BOOT = r"""set -eu
lower=$1 upper=$2 work=$3 merged=$4; shift 4
mkdir -p /run/systemd/nspawn
mount -t tmpfs -o mode=755 tmpfs /run/systemd/nspawn
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$work" "$merged"
exec "$@"
"""


class Host(Namespace):
    """A booted Debian 12 host in its own member namespace."""

    def __init__(self, name, netns, address, run_dir, root, group):
        Namespace.__init__(self, name, netns, address)
        self.dir = run_dir / name
        self.root = root
        self.group = group        # its cgroups' name, in each hierarchy
        self.pid1 = None          # the container's PID 1 as this machine sees it
        self.proc = None          # systemd-nspawn
        self.log = self.dir / "console.log"
        self.boot_seconds = None

    # -- inside the host ----------------------------------------------------------------
    def command(self, argv):
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        if self.pid1 is None:
            raise BootError("%s is not running" % self.name)
        return ["nsenter", "-t", str(self.pid1), "-a", "--", "env", "-i", "PATH=" + PATH, "HOME=/root",
                "LANG=C.UTF-8"] + [str(a) for a in argv]

    def path(self, inside):
        """A path inside the host as this machine reaches it (files can be read and written there)."""
        return Path("/proc/%d/root" % self.pid1) / str(inside).lstrip("/")

    def write(self, inside, text, mode=0o644, owner=None):
        """Writes a file inside the host (parents made); owner is a user name of the host's."""
        target = self.path(inside)
        target.parent.mkdir(parents=True, exist_ok=True)
        data = text.encode() if isinstance(text, str) else text
        with open(str(target), "wb") as f:
            f.write(data)
        os.chmod(str(target), mode)
        if owner:
            self.run(["chown", owner, str(inside)])

    def journal(self, unit=None, lines=40):
        argv = ["journalctl", "--no-pager", "-n", str(lines)] + (["-u", unit] if unit else [])
        return self.run(argv, check=False).stdout

    # -- boot and power off -------------------------------------------------------------
    def seed(self, host_key, authorized):
        """Files the host has from its first moment: its SSH host key, root's authorized key."""
        upper = self.dir / "upper"
        for sub, mode in (("etc", 0o755), ("etc/ssh", 0o755), ("root", 0o700), ("root/.ssh", 0o700)):
            (upper / sub).mkdir(mode=mode)
            os.chmod(str(upper / sub), mode)
        shutil.copyfile(str(host_key), str(upper / "etc/ssh/ssh_host_ed25519_key"))
        os.chmod(str(upper / "etc/ssh/ssh_host_ed25519_key"), 0o600)
        shutil.copyfile(str(host_key) + ".pub", str(upper / "etc/ssh/ssh_host_ed25519_key.pub"))
        (upper / "root/.ssh/authorized_keys").write_text(authorized)
        os.chmod(str(upper / "root/.ssh/authorized_keys"), 0o600)
        (upper / "etc/hostname").write_text(self.name + "\n")

    def start(self):
        v1, v2 = _hierarchies()
        joins = []
        for tree in (v1, v2):
            if tree is not None:
                try:
                    (tree / self.group).mkdir()
                except OSError as err:
                    raise BootError("%s: cannot make its cgroup in %s (%s) before booting" % (self.name, tree, err.strerror))
                joins.append(str(tree / self.group / "cgroup.procs"))
        for sub in ("work", "merged"):
            (self.dir / sub).mkdir(exist_ok=True)  # there already when the host boots again
        nspawn = ["systemd-nspawn", "--quiet", "--boot", "--register=no", "--keep-unit",
                  "--directory", str(self.dir / "merged"), "--machine", self.name,
                  "--network-namespace-path", "/run/netns/" + self.netns,
                  "--system-call-filter=bpf", "--capability=CAP_BPF",
                  "--link-journal=no", "--resolv-conf=off", "--timezone=off", "--console=read-only"]
        # The process moves itself into the fresh cgroups, then becomes the boot script.
        enter = 'for f in "$@"; do case "$f" in --) break;; esac; echo $$ >"$f"; shift; done; shift; exec "$@"'
        # Should the test be killed outright, nspawn gets TERM and powers the container off.
        argv = ["setpriv", "--pdeathsig", "TERM", "--", "sh", "-c", enter, "join"] + joins + ["--", "unshare", "--mount", "--propagation", "private",
                                                       "sh", "-c", _BOOT, "boot", str(self.root),
                                                       str(self.dir / "upper"), str(self.dir / "work"),
                                                       str(self.dir / "merged")] + nspawn
        env = {"PATH": PATH, "LANG": "C.UTF-8", "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY": "1"}
        self.started = time.monotonic()
        with open(str(self.log), "wb") as log:
            try:
                self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                             env=env, start_new_session=True)
            except OSError as err:
                raise BootError("%s: cannot start systemd-nspawn before booting (%s)" % (self.name, err))

    def _find_pid1(self):
        _v1, v2 = _hierarchies()
        for dirpath, _dirs, _files in os.walk(str(v2 / self.group)):
            try:
                pids = (Path(dirpath) / "cgroup.procs").read_text().split()
            except OSError:
                continue
            for pid in pids:
                try:
                    status = Path("/proc", pid, "status").read_text()
                except OSError:
                    continue
                m = re.search(r"^NSpid:\s+(.*)$", status, re.M)
                if m and len(m.group(1).split()) > 1 and m.group(1).split()[-1] == "1":
                    return int(pid)
        return None

    def wait_running(self, deadline):
        """Waits until the host's systemd says "running"; BootError when it cannot."""
        while self.pid1 is None:
            if self.proc.poll() is not None:
                raise BootError("%s: systemd-nspawn exited with status %d before booting" % (self.name, self.proc.returncode))
            if time.monotonic() > deadline:
                raise BootError("%s: no container after %.0f s" % (self.name, BOOT_TIMEOUT))
            self.pid1 = self._find_pid1()
            if self.pid1 is None:
                time.sleep(0.05)
        state = ""
        while time.monotonic() < deadline:
            left = max(1.0, deadline - time.monotonic())
            try:
                state = self.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=left).stdout.strip()
            except subprocess.TimeoutExpired:
                break
            if state in ("running", "degraded"):
                break
            if self.proc.poll() is not None:
                raise BootError("%s: the container stopped while booting" % self.name)
            time.sleep(0.1)  # the manager's socket is not there yet
        if state != "running":
            failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"], check=False).stdout.split("\n")
            raise BootError("%s: not running after %.0f s (state %r; failed: %s)"
                            % (self.name, BOOT_TIMEOUT, state, "; ".join(f.split(" ")[0] for f in failed if f) or "none"))
        self.boot_seconds = time.monotonic() - self.started

    def boot_again(self):
        """Boots a host that was powered off (stop()) from what it had written, as a machine boots
        from its disk; BootError when it does not reach "running"."""
        self.proc = None
        self.start()
        self.wait_running(time.monotonic() + BOOT_TIMEOUT)

    def stop(self):
        """Powers the host off (kills it when it does not stop in time) and removes its cgroups."""
        if self.proc is not None and self.proc.poll() is None:
            if self.pid1 is not None:
                try:
                    self.run(["systemctl", "poweroff", "--no-block"], check=False, timeout=10)
                except (subprocess.TimeoutExpired, BootError):
                    pass
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)
        self.pid1 = None
        for tree in _hierarchies():
            if tree is not None:
                _remove_cgroup(tree / self.group)


class Network:
    """The bridge, the member namespaces and the booted hosts; a context manager that undoes all
    of it on the way out, whatever happened inside. See the module's docstring."""

    def __init__(self, hosts=1, extra=(), root=None):
        self.count = hosts
        self.extra = list(extra)
        self.root = Path(root) if root else cached_root()
        self.token = "%d-%s" % (os.getpid(), os.urandom(3).hex())
        self.hosts = []
        self.members = {}
        self.bridge_ns = None
        self.work = None
        self._lock = None
        self._made = []

    def _netns(self, name):
        return "%s-%s-%s" % (PREFIX, self.token, name)

    def __enter__(self):
        try:
            self._create()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def ns(self, name):
        """The member namespace called name (an extra's name, or a host's "h1"...)."""
        return self.members[name]

    # -- SSH ------------------------------------------------------------------------------
    def ssh_options(self):
        """ssh's options that reach the hosts as root with the test's key and known hosts."""
        return ["-i", str(self.key), "-o", "UserKnownHostsFile=%s" % self.known_hosts,
                "-o", "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "ConnectTimeout=10", "-o", "GlobalKnownHostsFile=/dev/null"]

    def _keys(self):
        self.key = self.work / "id_ed25519"
        _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vorn-test", "-f", str(self.key)])
        authorized = (self.work / "id_ed25519.pub").read_text()
        lines = []
        for host in self.hosts:
            host_key = self.work / ("host_%s" % host.name)
            _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", host.name, "-f", str(host_key)])
            kind, blob = (self.work / ("host_%s.pub" % host.name)).read_text().split()[:2]
            lines.append("%s %s %s\n" % (host.address, kind, blob))
            host.seed(host_key, authorized)
        self.known_hosts = self.work / "known_hosts"
        self.known_hosts.write_text("".join(lines))

    # -- making and removing ------------------------------------------------------------
    def _create(self):
        if self.root is None and self.count:
            raise BootError("the Debian 12 systemd root is not made")
        sweep_stale()
        if self.count:
            # The root is replaced only under this lock, held exclusively: never while a host boots it.
            self._lock = open(str(self.root.parent / (self.root.name + ".lock")), "a")
            fcntl.flock(self._lock, fcntl.LOCK_SH)
        self.work = Path(tempfile.mkdtemp(prefix="%s-%s-" % (PREFIX, self.token)))
        self.bridge_ns = self._netns("net")
        _run(["ip", "netns", "add", self.bridge_ns])
        self._made.append(self.bridge_ns)
        _run(["ip", "netns", "exec", self.bridge_ns, "ip", "link", "add", "br0", "type", "bridge"])
        _run(["ip", "netns", "exec", self.bridge_ns, "ip", "link", "set", "br0", "up"])
        names = [(n, "%s.%d" % (SUBNET, 2 + i), False) for i, n in enumerate(self.extra)]
        names += [("h%d" % (i + 1), "%s.%d" % (SUBNET, 11 + i), True) for i in range(self.count)]
        if len(self.extra) > 8 or self.count > 200:
            raise BootError("at most 8 extra namespaces and 200 hosts")
        for index, (name, address, is_host) in enumerate(names):
            if name in self.members:
                raise BootError("two members called %s" % name)
            netns = self._netns(name)
            _run(["ip", "netns", "add", netns])
            self._made.append(netns)
            port = "p%d" % index
            _run(["ip", "link", "add", port, "netns", self.bridge_ns, "type", "veth", "peer", "name", "eth0",
                  "netns", netns])
            _run(["ip", "netns", "exec", self.bridge_ns, "ip", "link", "set", port, "master", "br0", "up"])
            for argv in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", address + "/24", "dev", "eth0"],
                         ["ip", "link", "set", "eth0", "up"]):
                _run(["ip", "netns", "exec", netns] + argv)
            if is_host:
                member = Host(name, netns, address, self.work, self.root, "%s-%s-%s" % (PREFIX, self.token, name))
                member.dir.mkdir()
                (member.dir / "upper").mkdir()
                self.hosts.append(member)
            else:
                member = Namespace(name, netns, address)
            self.members[name] = member
        self._keys()
        deadline = time.monotonic() + BOOT_TIMEOUT
        for host in self.hosts:
            host.start()
        errors = []
        threads = [threading.Thread(target=self._wait, args=(host, deadline, errors)) for host in self.hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            host, err = errors[0]
            tail = host.log.read_text(errors="replace")[-1500:] if host.log.exists() else ""
            raise BootError("%s\n%s" % (err, tail))

    @staticmethod
    def _wait(host, deadline, errors):
        try:
            host.wait_running(deadline)
        except (BootError, subprocess.SubprocessError, OSError) as err:
            errors.append((host, str(err)))

    def close(self):
        threads = [threading.Thread(target=host.stop) for host in self.hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for netns in reversed(self._made):
            Namespace.delete(netns)
        self._made = []
        if self.work is not None:
            shutil.rmtree(str(self.work), ignore_errors=True)
            self.work = None
        if self._lock is not None:
            self._lock.close()
            self._lock = None
