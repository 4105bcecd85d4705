# A test module whose outcome its environment chooses (VORN_OUTCOME), for the skip tests of
# tests/devtools/test_devtools.py: run by ctest through vorn_python_test as every test is.
import os
import unittest

OUTCOME = os.environ.get("VORN_OUTCOME", "")
REASON = os.environ.get("VORN_REASON", "")


class Outcome(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if OUTCOME == "class-skip":
            raise unittest.SkipTest(REASON)

    @unittest.skipIf(OUTCOME in ("skip", "fail-beside-skip", "pass-beside-skip"), REASON)
    def test_skipped_one(self):
        pass

    @unittest.skipIf(OUTCOME == "skip", REASON)
    def test_other(self):
        self.assertNotEqual(OUTCOME, "fail-beside-skip", "skipped 'hosts cannot boot here")


if OUTCOME == "none":
    del Outcome
