"""The Debian 12 root the deployment tests boot as hosts under a real systemd: no place, but what
the host's test run makes beside its build for those tests.

devtools/places/systemd_root.sh makes and caches it under VORN_CACHE. The host starts making it
when a test run begins, and hands its path to its ctest as VORN_SYSTEMD_ROOT, with the file where
the run's one verdict on whether hosts boot here is kept (VORN_BOOTED_VERDICT, emptied now:
tests/deploy/booted.py). Where the root cannot be made, the variable stays unset and those tests
skip, saying so in one line.
"""
import os
import subprocess
import sys
import threading
from pathlib import Path

SCRIPT = Path(__file__).parent / "places" / "systemd_root.sh"
VARIABLE = "VORN_SYSTEMD_ROOT"


class SystemdRoot:
    """The root being made in the background; finish() waits for it."""

    def __init__(self, options, log_dir):
        self.reason = None
        self.path = None
        self.thread = None
        log_dir.mkdir(parents=True, exist_ok=True)
        self.verdict = log_dir / "booted-verdict"
        if self.verdict.exists():
            self.verdict.unlink()  # last run's verdict must not decide this one
        if not options.booted:
            self.reason = "VORN_BOOTED=0"
        elif os.geteuid() != 0:
            self.reason = "making it needs root"
        else:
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
        """Waits for it; the environment its tests need ({} after one line saying why not)."""
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        if self.path:
            return {VARIABLE: self.path, "VORN_BOOTED_VERDICT": str(self.verdict)}
        print("deploy: the booted hosts' Debian 12 root: skipped: %s" % self.reason, file=sys.stderr)
        return {}
