# The nginx site as installed on this machine's nginx, inside Debian's own nginx.conf: `nginx -t`
# accepts it without a single warning (a deprecated `listen ... http2` is one from nginx 1.25.1
# on), with a self-signed certificate and with a CA's certificate and OCSP stapling switched on.
# Runs on the host (Debian 12's nginx) and in the Debian unstable root (its newer nginx).
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.deploy import nginx_site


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


if __name__ == "__main__":
    unittest.main()
