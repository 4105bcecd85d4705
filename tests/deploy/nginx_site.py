# The repository's nginx site as an installer lays it out, in a directory of a test's own and
# loaded by this machine's Debian nginx.conf in place of sites-enabled (stdlib only: it also runs
# in the Debian unstable root, against that nginx).
import re
import subprocess
from pathlib import Path

DEPLOY_NGINX = Path(__file__).resolve().parents[2] / "deploy" / "nginx"
EXAMPLE_NAME = "vorn.example.org"


def nginx_version(nginx="nginx"):
    out = subprocess.run([nginx, "-v"], capture_output=True, text=True, timeout=30)
    found = re.search(r"nginx/(\d+)\.(\d+)\.(\d+)", out.stderr + out.stdout)
    if not found:
        raise RuntimeError(f"{nginx} -v printed no version: {out.stderr.strip()!r}")
    return tuple(int(x) for x in found.groups())


def listen_file(version):
    """The listen include the install steps at the top of vorn.conf pick for this nginx."""
    return "listen.conf" if version >= (1, 25, 1) else "listen-before-1.25.1.conf"


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)


def self_signed(dest, name, days=1):
    """(cert, key) of a P-256 certificate for name, valid for days."""
    cert, key = dest / "cert.pem", dest / "key.pem"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", str(days),
            "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}", "-keyout", str(key), "-out", str(cert))
    return cert, key


def ca_issued(dest, name, ocsp_url):
    """(fullchain, key) of a certificate for name from a CA of its own whose responder is ocsp_url."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
            "-subj", "/CN=vorn test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", str(dest / "ca-key.pem"), "-out", str(dest / "ca.pem"))
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", f"/CN={name}", "-keyout", str(dest / "leaf-key.pem"), "-out", str(dest / "leaf.csr"))
    (dest / "leaf.ext").write_text(f"subjectAltName=DNS:{name}\nauthorityInfoAccess=OCSP;URI:{ocsp_url}\n"
                                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", str(dest / "leaf.csr"), "-CA", str(dest / "ca.pem"),
            "-CAkey", str(dest / "ca-key.pem"), "-CAcreateserial", "-days", "1",
            "-extfile", str(dest / "leaf.ext"), "-out", str(dest / "leaf.pem"))
    chain = dest / "fullchain.pem"
    chain.write_text((dest / "leaf.pem").read_text() + (dest / "ca.pem").read_text())
    return chain, dest / "leaf-key.pem"


def render(dest, *, name, cert, key, version, servers=None, ipv6=True, site_edit=None):
    """Lays the site out under dest and returns nginx's command with its -p, -e and -c.

    servers: None for upstream.conf as shipped (HAProxy on 127.0.0.1:8080), or ADDRESS:PORT
    lines in place of its server; site_edit: a function applied to vorn.conf's text after the
    paths and the name are replaced."""
    inc = dest / "vorn"
    inc.mkdir(parents=True)
    upstream = (DEPLOY_NGINX / "upstream.conf").read_text()
    if servers is not None:
        upstream, count = re.subn(r"(?m)^    server \S+.*;\n", "", upstream)
        assert count >= 1, "deploy/nginx/upstream.conf has no server line"
        lines = "".join(f"    server {s} max_fails=1 fail_timeout=5s;\n" for s in servers)
        upstream = upstream.replace("upstream vorn {\n", "upstream vorn {\n" + lines)
    (inc / "upstream.conf").write_text(upstream)
    for part in ("proxy.conf", "tls.conf"):
        (inc / part).write_text((DEPLOY_NGINX / part).read_text())
    (inc / "listen.conf").write_text((DEPLOY_NGINX / listen_file(version)).read_text())

    site = (DEPLOY_NGINX / "vorn.conf").read_text()
    replacements = {
        "/etc/nginx/vorn/": f"{inc}/",
        f"server_name {EXAMPLE_NAME};": f"server_name {name};",
        "/etc/ssl/vorn/fullchain.pem": str(cert),
        "/etc/ssl/vorn/privkey.pem": str(key),
        "access_log /var/log/nginx/access.log": f"access_log {dest}/nginx-access.log",
    }
    for old, new in replacements.items():
        assert old in site, f"deploy/nginx/vorn.conf no longer has {old!r}"
        site = site.replace(old, new)
    if site_edit is not None:
        site = site_edit(site)
    if not ipv6:
        site = "\n".join(line for line in site.splitlines() if "[::]" not in line)
        for part in ("listen.conf",):
            text = (inc / part).read_text()
            (inc / part).write_text("\n".join(line for line in text.splitlines() if "[::]" not in line) + "\n")
    (dest / "vorn.conf").write_text(site)

    return main_conf(dest, dest / "vorn.conf")


def main_conf(dest, site):
    """dest/nginx.conf, Debian's own with its paths in dest and site in place of sites-enabled;
    returns nginx's command with its -p, -e and -c."""
    # Debian's own nginx.conf with this test's paths and the site in place of sites-enabled: the
    # site must hold its own against whatever that file sets at the http level.
    main = Path("/etc/nginx/nginx.conf").read_text()
    main_replacements = [
        (r"(?m)^pid .*;$", f"pid {dest}/nginx.pid;"),
        (r"(?m)^error_log .*;$", f"error_log {dest}/nginx-error.log warn;"),
        (r"(?m)^(\s*)access_log .*;$", rf"\1access_log {dest}/nginx-access.log;"),
        (r"(?m)^(\s*)include /etc/nginx/conf\.d/\*\.conf;$", r"\1# (conf.d: this machine's, not the test's)"),
        (r"(?m)^(\s*)include /etc/nginx/sites-enabled/\*;$", rf"\1include {site};"),
    ]
    for pattern, new in main_replacements:
        main, count = re.subn(pattern, new, main)
        if pattern.startswith(r"(?m)^error_log") and count == 0:
            main = f"error_log {dest}/nginx-error.log warn;\n" + main  # a file that leaves it to the default
            count = 1
        assert count == 1, f"/etc/nginx/nginx.conf: expected one line matching {pattern}"
    (dest / "nginx.conf").write_text(main)
    return ["nginx", "-p", str(dest), "-e", str(dest / "nginx-error.log"), "-c", str(dest / "nginx.conf")]
