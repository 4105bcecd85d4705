"""The kit's playbooks driving booted hosts (tests/deploy/booted.py), as an operator drives them:
the only way the deploy tests install a host, ship a release or activate one.

    kit = Kit(net, balancer=net.ns("balancer"), site="vorn.test", key=KEY, workers=2)
    kit.ok("provision.yml")                       # exit 0, or the test fails with the output's tail
    kit.ship("a")                                 # the wheel `make wheels` made for Debian's python3
    kit.ok("activate.yml", "vorn_release=a")
    said, out = kit.refused("activate.yml", "vorn_release=9")   # the one line it stopped with
    proc = kit.playbook("activate.yml", "vorn_release=b", background=True)

ansible-playbook runs in the balancer's namespace from the kit's directory with its ansible.cfg,
the balancer itself reached with a local connection and the hosts over SSH with the test's key.
HAProxy runs there too, started by the first provision and reloaded by later ones; its socket,
configuration and the rollout lock live in the run's directory. So does nginx at the edge when the
test gives it a certificate (nginx=(cert, key)): Debian's nginx.conf with the run's paths, the site
and its includes written by provision.yml, started by the first one; otherwise the role leaves
nginx out (vorn_nginx=false).
"""
import json
import re
import subprocess
import time
from pathlib import Path

from devtools import packaging
from tests.deploy import nginx_site, support

KIT = support.REPO_ROOT / "deploy" / "ansible"
PYTHON = "/usr/bin/python3"  # Debian 12's, as on the hosts: its wheel is the one shipped
PLAYBOOK_TIMEOUT = 600


class Unavailable(Exception):
    """The kit cannot run here (no Ansible, no wheel); str() is one line."""


def ansible_bin():
    from devtools import ansible
    try:
        return ansible.ansible_bin()
    except ansible.Unavailable as exc:
        raise Unavailable("ansible: %s" % exc)


def debian_ansible():
    """The bin directory of Debian 12's own ansible-core (scripts/setup.sh installs it), whose
    2.14 an operator on Debian gets with apt-get."""
    if not Path("/usr/bin/ansible-playbook").exists():
        raise Unavailable("ansible: Debian's ansible-core is not installed: run scripts/setup.sh")
    return Path("/usr/bin")


def debian_wheel():
    """(wheel, wheelhouse) `make wheels` made for Debian's python3."""
    try:
        return packaging.find_wheel(PYTHON), packaging.project_wheelhouse(PYTHON)
    except FileNotFoundError as exc:
        raise Unavailable(str(exc))


ROLE = KIT / "roles" / "vorn"
_RENDER = """
import json, sys, jinja2, yaml
template, defaults, values = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
variables = dict(yaml.safe_load(open(defaults)), **values)
sys.stdout.write(jinja2.Template(open(template).read()).render(**variables))
"""


def render_haproxy(dest, servers, log=None, **values):
    """dest/haproxy.cfg: the role's HAProxy template as Ansible renders it (its Jinja2, the
    role's defaults, `values` over them) for servers [(name, address, port)], run as the test's
    user, its socket in dest. A test's namespace has no system log: log is where HAProxy writes
    its log instead (e.g. "stderr format raw"), or None for no log."""
    variables = dict({"vorn_haproxy_socket": str(dest / "haproxy.sock"), "vorn_haproxy_user": "",
                      "groups": {"vorn_hosts": [name for name, _, _ in servers]},
                      "hostvars": {name: {"vorn_address": address, "vorn_port": port}
                                   for name, address, port in servers}}, **values)
    out = subprocess.run([str(ansible_bin() / "python"), "-c", _RENDER, str(ROLE / "templates" / "haproxy.cfg.j2"),
                          str(ROLE / "defaults" / "main.yml"), json.dumps(variables)],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    out, logs = re.subn(r"(?m)^    log /dev/log (.*\n)", lambda m: "    log %s %s" % (log, m.group(1)) if log else "", out)
    assert logs == 1, "the HAProxy template changed its log line"
    (dest / "haproxy.cfg").write_text(out)
    return dest / "haproxy.cfg"


class Kit:
    def __init__(self, net, balancer, site, key, workers=2, environment=None, ansible=None, nginx=None):
        self.net = net
        self.balancer = balancer
        self.work = net.work
        # pip's ansible-core (devtools/ansible.py) unless another bin directory is given.
        self.ansible = ansible or ansible_bin()
        self.wheel, self.wheelhouse = debian_wheel()
        self.inventory = self.work / "inventory.yml"
        self.vars = {
            "vorn_site": site, "vorn_port": 8000, "vorn_balancer_address": balancer.address,
            "vorn_secret_key": key, "vorn_workers": workers, "vorn_environment": environment or {},
            "vorn_lock": str(self.work / "rollout.lock"),
            "vorn_haproxy_socket": str(self.work / "haproxy.sock"),
            "vorn_haproxy_config": str(self.work / "haproxy.cfg"),
            "vorn_haproxy_user": "",
            # This machine's, installed by scripts/setup.sh: the test installs no package.
            "vorn_balancer_packages": [],
            # HAProxy in the test's namespace: started by the first provision, then reloaded
            # (its listening socket handed over).
            "vorn_haproxy_reload": "sh -c 'if [ -s {pid} ]; then haproxy -W -D -p {pid} -f {cfg} -x {sock} -sf $(cat {pid}); "
                                   "else haproxy -W -D -p {pid} -f {cfg}; fi'".format(
                                       pid=self.work / "haproxy.pid", cfg=self.work / "haproxy.cfg",
                                       sock=self.work / "haproxy.sock"),
        }
        self.nginx = None
        self.vars["vorn_nginx"] = nginx is not None
        if nginx is not None:
            self.vars.update(self.nginx_vars(*nginx))
        self.write_inventory()

    def nginx_vars(self, cert, key):
        """The role's nginx in the run's directory: nginx.conf includes sites/* as Debian's does
        sites-enabled/*, where Debian's default site lies as it does after apt-get install nginx."""
        dest = self.work / "nginx"
        (dest / "sites").mkdir(parents=True)
        default = Path("/etc/nginx/sites-available/default")
        if default.exists():
            (dest / "sites" / "default").symlink_to(default)
        self.nginx = nginx_site.main_conf(dest, dest / "sites" / "*")
        command = " ".join(self.nginx)
        return {
            "vorn_nginx_certificate": str(cert), "vorn_nginx_certificate_key": str(key),
            "vorn_nginx_site": str(dest / "sites" / "vorn.conf"), "vorn_nginx_includes": str(dest / "vorn"),
            "vorn_nginx_default_site": str(dest / "sites" / "default"),
            "vorn_nginx_access_log": str(dest / "nginx-access.log"),
            "vorn_nginx_check": command + " -t",
            "vorn_nginx_reload": "sh -c 'if [ -s {pid} ] && kill -0 $(cat {pid}) 2>/dev/null; then {nginx} -s reload; "
                                 "else {nginx}; fi'".format(pid=dest / "nginx.pid", nginx=command),
        }

    def write_inventory(self):
        # JSON is YAML: the inventory Ansible reads is the one written here, nothing else.
        hosts = {h.name: {"ansible_host": h.address} for h in self.net.hosts}
        inventory = {"all": {"vars": self.vars, "children": {
            "vorn_hosts": {"hosts": hosts, "vars": {
                "ansible_user": "root", "ansible_ssh_common_args": " ".join(self.net.ssh_options())}},
            "balancer": {"hosts": {"edge": {
                "ansible_connection": "local", "ansible_python_interpreter": PYTHON,
                "ansible_remote_tmp": str(self.work / "ansible" / "remote")}}},
        }}}
        self.inventory.write_text(json.dumps(inventory, indent=1) + "\n")

    def stop_nginx(self):
        if self.nginx is not None and (self.work / "nginx" / "nginx.pid").exists():
            subprocess.run(self.nginx + ["-s", "stop"], capture_output=True, timeout=30)

    def stop_haproxy(self):
        pid = self.work / "haproxy.pid"
        if pid.exists() and pid.read_text().strip():
            subprocess.run(["kill", pid.read_text().strip()], capture_output=True)

    # --- running playbooks --------------------------------------------------------------

    def version(self):
        out = subprocess.run([str(self.ansible / "ansible-playbook"), "--version"], capture_output=True, text=True)
        return out.stdout.split("\n")[0].strip()

    def playbook(self, name, *extra, background=False, options=()):
        env = {
            "PATH": "%s:/usr/sbin:/usr/bin:/sbin:/bin" % self.ansible,
            "LANG": "C.UTF-8",
            "HOME": str(self.work),
            "USER": "tester",
            "ANSIBLE_CONFIG": str(KIT / "ansible.cfg"),
            "ANSIBLE_HOME": str(self.work / "ansible"),
            "ANSIBLE_LOCAL_TEMP": str(self.work / "ansible" / "tmp"),
            "ANSIBLE_SSH_CONTROL_PATH_DIR": str(self.work / "ansible" / "cp"),
            # ssh's own name for a connection, so that a test can close one.
            "ANSIBLE_SSH_CONTROL_PATH": "%(directory)s/%%C",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
        }
        argv = ["env", "-i"] + ["%s=%s" % kv for kv in env.items()] + [
            str(self.ansible / "ansible-playbook"), "-i", str(self.inventory)] + list(options) + [str(KIT / name)]
        for item in extra:
            argv += ["-e", item]
        # A session of its own: a test can kill the run whole, as a terminal's Ctrl-C or a lost
        # session would.
        proc = self.balancer.popen(argv, cwd=str(KIT), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, start_new_session=True)
        if background:
            return proc
        return self.finish(proc)

    @staticmethod
    def finish(proc):
        try:
            out, _ = proc.communicate(timeout=PLAYBOOK_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            raise AssertionError("ansible-playbook still running after %d s:\n%s" % (PLAYBOOK_TIMEOUT, out[-4000:]))
        return proc.returncode, out

    def ok(self, name, *extra, options=()):
        """Runs a playbook that must succeed; (seconds, output)."""
        started = time.monotonic()
        code, out = self.playbook(name, *extra, options=options)
        if code != 0:
            raise AssertionError("%s exited with %d:\n%s" % (name, code, out[-6000:]))
        return time.monotonic() - started, out

    def refused(self, name, *extra, options=()):
        """Runs a playbook that must fail; (the message of its last failure, output)."""
        code, out = self.playbook(name, *extra, options=options)
        if code == 0:
            raise AssertionError("%s succeeded:\n%s" % (name, out[-4000:]))
        return last_failure(out), out

    def ship(self, release, *extra):
        return self.ok("ship.yml", "vorn_release=" + release, "vorn_wheel=%s" % self.wheel,
                       "vorn_wheelhouse=%s" % self.wheelhouse, *extra)


def last_failure(out):
    lines = out.splitlines()
    # A failure the playbook expects (ignore_errors) is followed by Ansible's "...ignoring".
    failures = [line for line, after in zip(lines, lines[1:] + [""])
                if "FAILED! =>" in line and after.strip() != "...ignoring"]
    if not failures:
        raise AssertionError("no failure in the output:\n" + out[-4000:])
    said = re.search(r'"msg": "(.*?)"[,}]', failures[-1])
    if not said:
        raise AssertionError(failures[-1])
    return said.group(1).replace("\\n", " ")


def recap(out):
    """{host: {"ok": n, "changed": n, ...}} of a run's PLAY RECAP."""
    found = {}
    for line in out.split("PLAY RECAP")[-1].splitlines():
        m = re.match(r"^(\S+)\s+:\s+(.*)$", line.strip())
        if m:
            found[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return found
