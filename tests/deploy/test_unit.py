# The host's systemd unit, rated offline by `systemd-analyze security` on this machine's systemd:
# an exposure of 2.0 or lower ("OK"), and none of the sandbox's directives rejected as unknown or
# malformed (systemd ignores such a line with a warning, which would quietly loosen the sandbox).
import re
import shutil
import subprocess
import unittest
from pathlib import Path

UNIT = Path(__file__).resolve().parents[2] / "deploy" / "systemd" / "vorn.service"
HIGHEST_EXPOSURE = 2.0


class UnitSandbox(unittest.TestCase):
    def test_exposure(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is missing: run scripts/setup.sh")
        out = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(UNIT)],
                             capture_output=True, text=True, timeout=120)
        said = out.stdout + out.stderr
        level = re.search(r"Overall exposure level for vorn\.service: (\d+\.\d+)", said)
        self.assertIsNotNone(level, said)
        self.assertLessEqual(float(level.group(1)), HIGHEST_EXPOSURE, said)
        # Lines systemd could not use: an unknown directive, a bad value, a missing "=".
        ignored = [line for line in out.stderr.splitlines()
                   if re.search(r"[Uu]nknown|[Ff]ailed to parse|[Ii]nvalid|ignoring", line)]
        self.assertEqual(ignored, [], said)


if __name__ == "__main__":
    unittest.main()
