"""The Debian 12 root the deployment tests boot as hosts under a real systemd.

tools/systemd_root.sh makes and caches it under VORN_CACHE; the runner has it made in the
background beside the other places and hands its path to the tests as VORN_SYSTEMD_ROOT. Where it
cannot be made, the variable stays unset and those tests skip, saying so in one line.
"""
import os
import subprocess
import sys
import threading

from . import ROOT

SCRIPT = ROOT / "tools" / "systemd_root.sh"
VARIABLE = "VORN_SYSTEMD_ROOT"


class Preparation:
    def __init__(self, log_dir):
        self.reason = None
        self.path = None
        self.thread = None
        if os.environ.get("VORN_BOOTED", "1") == "0":
            self.reason = "VORN_BOOTED=0"
        elif os.geteuid() != 0:
            self.reason = "making it needs root"
        else:
            log_dir.mkdir(parents=True, exist_ok=True)
            self.log_path = log_dir / "systemd-root-prepare.log"
            self.thread = threading.Thread(target=self._make, daemon=True)
            self.thread.start()

    def _make(self):
        with open(str(self.log_path), "w") as log:
            made = subprocess.run(["bash", str(SCRIPT), "ensure"], stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT).returncode == 0
        if not made:
            self.reason = "it could not be made (see %s)" % self.log_path
            return
        self.path = subprocess.run(["bash", str(SCRIPT), "path"], stdout=subprocess.PIPE,
                                   universal_newlines=True).stdout.strip()

    def finish(self):
        """Waits for it; sets VORN_SYSTEMD_ROOT for the tests, or says in one line why not."""
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        if self.path:
            os.environ[VARIABLE] = self.path
        else:
            os.environ.pop(VARIABLE, None)
            print("deploy: the booted hosts' Debian 12 root: skipped: %s" % self.reason, file=sys.stderr)
