# The nginx site as installed on this machine's nginx, inside Debian's own nginx.conf: `nginx -t`
# accepts it without a single warning (a deprecated `listen ... http2` is one from nginx 1.25.1
# on), with a self-signed certificate and with a CA's certificate and OCSP stapling switched on.
# Runs on the host (Debian 12's nginx) and in the Debian unstable root (its newer nginx).
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from tests.deploy import nginx_site

REPO_ROOT = Path(__file__).resolve().parents[2]

NAME = "vorn.test"


def enable_stapling(site):
    lines = ("#ssl_stapling on;", "#ssl_stapling_verify on;", "#resolver ")
    for line in lines:
        assert site.count("    " + line) == 1, f"deploy/nginx/vorn.conf no longer has {line!r} once"
        site = site.replace("    " + line, "    " + line[1:])
    return site


class NginxAcceptsTheSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (nginx -t opens Debian's log and temporary paths)")
        for tool in ("nginx", "openssl"):
            if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists():
                raise unittest.SkipTest(f"{tool} is missing: run scripts/setup.sh")
        cls.version = nginx_site.nginx_version()

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="vorn-nginx-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_nginx_t_is_silent(self):
        version = ".".join(map(str, self.version))
        cases = [
            # (case, certificate maker, edit of vorn.conf)
            ("self-signed certificate", lambda d: nginx_site.self_signed(d, NAME), None),
            # The responder by address: nginx looks its name up when it loads the configuration,
            # and a test has no DNS to answer.
            ("CA certificate with OCSP stapling on",
             lambda d: nginx_site.ca_issued(d, NAME, "http://127.0.0.1:8888/"), enable_stapling),
        ]
        ipv6 = Path("/proc/net/if_inet6").exists()
        for case, make_cert, edit in cases:
            with self.subTest(case=case, nginx=version):
                dest = self.tmp / case.replace(" ", "-")
                dest.mkdir()
                cert, key = make_cert(dest)
                nginx = nginx_site.render(dest / "site", name=NAME, cert=cert, key=key, version=self.version,
                                          ipv6=ipv6, site_edit=edit)
                out = subprocess.run(nginx + ["-t"], capture_output=True, text=True, timeout=60)
                said = out.stdout + out.stderr
                self.assertEqual(out.returncode, 0, said)
                complaints = [line for line in said.splitlines()
                              if "[warn]" in line or "[emerg]" in line or "deprecated" in line]
                self.assertEqual(complaints, [], f"nginx {version}, with {nginx_site.listen_file(self.version)}")


# The machine's own /etc/nginx, /etc/ssl and nginx's logs stay as they are: the steps run in a
# mount namespace where a copy of /etc/nginx and empty /etc/ssl and /var/log/nginx lie over them.
# $1: the test's directory, $2: the certificate, $3: its key; the steps on standard input.
PRIVATE_ETC = r"""set -eu
mount --make-rprivate /
cp -a /etc/nginx "$1/etc-nginx"
mount --bind "$1/etc-nginx" /etc/nginx
mount -t tmpfs tmpfs /etc/ssl
mount -t tmpfs tmpfs /var/log/nginx
install -d /etc/ssl/vorn && cp "$2" /etc/ssl/vorn/fullchain.pem && cp "$3" /etc/ssl/vorn/privkey.pem
exec sh -e
"""


class DeploykitStepsAsPrinted(unittest.TestCase):
    """`deploykit` prints the steps for nginx; pasted as printed, with the certificate put where
    they say, nginx -t passes without a word."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (a mount namespace over /etc/nginx)")
        for tool in ("nginx", "openssl", "unshare", "dpkg"):
            if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists():
                raise unittest.SkipTest(f"{tool} is missing: run scripts/setup.sh")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("mount namespaces are unavailable: " + probe.stderr.strip())

    def test_printed_steps_pass_nginx_t(self):
        tmp = Path(tempfile.mkdtemp(prefix="vorn-kit-"))
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN_", "_vorn", "DJANGO_"))}
        env["VORN_ENV_FILE"] = ""
        kit = subprocess.run([sys.executable, "manage.py", "deploykit", str(tmp / "kit")], cwd=str(REPO_ROOT),
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(kit.returncode, 0, kit.stderr)
        lines = kit.stdout.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("Where nginx runs"))
        end = next(i for i in range(start, len(lines)) if lines[i].strip() == "nginx -t")
        steps = [line.strip() for line in lines[start + 1:end + 1] if not line.strip().startswith("#")]
        cert, key = nginx_site.self_signed(tmp, "vorn.example.org")
        out = subprocess.run(["unshare", "-m", "sh", "-c", PRIVATE_ETC, "sh", str(tmp), str(cert), str(key)],
                             input="\n".join(steps) + "\n", capture_output=True, text=True, timeout=120)
        said = out.stdout + out.stderr
        self.assertEqual(out.returncode, 0, "\n".join(steps) + "\n" + said)
        complaints = [line for line in said.splitlines() if "[warn]" in line or "[emerg]" in line]
        self.assertEqual(complaints, [], said)


if __name__ == "__main__":
    unittest.main()
