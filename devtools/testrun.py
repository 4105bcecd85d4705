"""python3 -m devtools.testrun [-v|-q] NAME...: `python -m unittest` with an exit status ctest reads.

  0   the tests ran and passed (some may have skipped)
  1   a test failed or erred, or no test ran at all
  77  every test skipped (SKIP: tests/CMakeLists.txt gives each test SKIP_RETURN_CODE 77)

A skip is told by this status, never by the text of its reason: renaming a reason leaves it a
skip, and a failure beside a skip stays a failure. Runs on CPython 3.6 or later, in every place.
"""
import sys
import unittest

SKIP = 77


def status(result):
    """The exit status of a finished unittest result."""
    if result.failures or result.errors or getattr(result, "unexpectedSuccesses", ()):
        return 1
    # A class or module skipped in its set-up is one skip that is no test; its tests never count as run.
    skipped_tests = sum(1 for test, _ in result.skipped if isinstance(test, unittest.TestCase))
    if result.skipped and result.testsRun == skipped_tests:
        return SKIP
    if result.testsRun == 0:
        print("devtools.testrun: no test ran", file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    program = unittest.main(module=None, argv=["python -m unittest"] + argv, exit=False)
    return status(program.result)


if __name__ == "__main__":
    sys.exit(main())
