"""The deploy kit on a booted host (tests/deploy/booted.py), laid out as an operator lays it out.

    house, wheel = hostkit.debian_wheel()      # the wheelhouse and wheel for Debian 12's python3
    hostkit.install_release(host, wheel, house)            # /srv/vorn/releases/1.0.0/, offline
    hostkit.install_release(host, wheel, house, "1.0.0-b") # the same wheel under another name
    hostkit.activate(host, "1.0.0")            # /srv/vorn/current -> releases/1.0.0, in one step
    hostkit.provision(host, env={...}, allow=["198.18.0.2"])   # user, /etc/vorn, the unit
                                               # (the kit of the active release: activate first)

Releases: each a venv of its own at /srv/vorn/releases/NAME/ (owned by root, readable by all),
installed aside and moved into place, never over one that exists; /srv/vorn/current is a
relative link to the active one, replaced with rename(2) so it always names one release. The
unit (deploy/systemd/vorn.service) runs /srv/vorn/current/bin/python.
"""
import shlex
import shutil
from pathlib import Path

from devtools import packaging

RELEASES = "/srv/vorn/releases"
CURRENT = "/srv/vorn/current"
HOUSE = "/var/cache/vorn/wheelhouse"   # inside the host
# The hosts' python3 is Debian 12's, as is this machine's: its wheel and wheelhouse serve both.
DEBIAN_PYTHON = "/usr/bin/python3"


def debian_wheel():
    """(wheelhouse, wheel) that `make wheels` made for Debian's python3 (FileNotFoundError, saying
    to run it, when it has not)."""
    return packaging.project_wheelhouse(DEBIAN_PYTHON), packaging.find_wheel(DEBIAN_PYTHON)


def version_of(wheel):
    return Path(wheel).name.split("-")[1]


def ship(host, *files):
    """Copies the wheelhouse's and the given wheels into the host's HOUSE (once each)."""
    target = host.path(HOUSE)
    target.mkdir(parents=True, exist_ok=True)
    for item in files:
        item = Path(item)
        for wheel in (sorted(item.glob("*.whl")) if item.is_dir() else [item]):
            if not (target / wheel.name).exists():
                shutil.copyfile(str(wheel), str(target / wheel.name))


def install_release(host, wheel, house, name=None, extras="gunicorn", timeout=300):
    """Installs the wheel (with its extras, every dependency from house) into a release of its own
    on the host, offline; returns the release's directory inside the host. Never touches another
    release, nor the active one: an existing release of that name is an error."""
    name = name or version_of(wheel)
    release = "%s/%s" % (RELEASES, name)
    ship(host, house, wheel)
    requirement = "vorn[%s]==%s" % (extras, version_of(wheel)) if extras else "vorn==" + version_of(wheel)
    script = """set -eu
umask 022
release=%(release)s aside=%(release)s.new
[ ! -e "$release" ] || { echo "release $release exists already" >&2; exit 1; }
mkdir -p %(releases)s
rm -rf "$aside"
python3 -m venv "$aside"
"$aside/bin/python" -m pip install -q --disable-pip-version-check --no-index --find-links %(house)s %(req)s
mv -T "$aside" "$release"
""" % {"release": shlex.quote(release), "releases": RELEASES, "house": HOUSE, "req": shlex.quote(requirement)}
    host.run(script, timeout=timeout)
    return release


def activate(host, name):
    """Points /srv/vorn/current at the release called name, in one rename."""
    host.run("set -eu; [ -x %(r)s/%(n)s/bin/python ] || { echo 'no release %(n)s' >&2; exit 1; }; "
             "ln -sfn releases/%(n)s %(c)s.new && mv -T %(c)s.new %(c)s"
             % {"r": RELEASES, "n": shlex.quote(name), "c": CURRENT})


def provision(host, env, allow=()):
    """As the unit's header says, with the kit the active release writes (python -m vorn
    deploykit): the service's user, /etc/vorn (gunicorn.conf.py, reload-host.sh, vorn.env from
    env), the unit and the site's drop-in allowing the addresses in allow; then daemon-reload."""
    host.run("""set -eu
id vorn >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin vorn
rm -rf /root/vorn-kit
%s/bin/python -m vorn deploykit /root/vorn-kit >/dev/null
install -d -m 755 /etc/vorn
install -m 644 /root/vorn-kit/gunicorn.conf.py /etc/vorn/
install -m 755 /root/vorn-kit/reload-host.sh /etc/vorn/
install -m 644 /root/vorn-kit/systemd/vorn.service /etc/systemd/system/
""" % CURRENT)
    write_env(host, env)
    if allow:
        host.write("/etc/systemd/system/vorn.service.d/address.conf",
                   "[Service]\nIPAddressAllow=%s\n" % " ".join(allow))
    host.run("systemctl daemon-reload")


def write_env(host, env):
    host.write("/etc/vorn/vorn.env", "".join("%s=%s\n" % item for item in sorted(env.items())), mode=0o640)
    host.run("chgrp vorn /etc/vorn/vorn.env")
