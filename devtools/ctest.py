"""ctest's results, read from its JUnit file (--output-junit), and its summary line for any sum of runs."""
import re
import subprocess
import xml.etree.ElementTree as ElementTree

_major = []


def ctest_major():
    """The major version of the ctest on PATH (0 when there is none): from 4 on, a run without
    failures reads "100% tests passed out of N", before that "..., 0 tests failed out of N"."""
    if not _major:
        try:
            out = subprocess.run(["ctest", "--version"], stdout=subprocess.PIPE, universal_newlines=True).stdout
        except OSError:
            out = ""
        match = re.search(r"version (\d+)\.", out)
        _major.append(int(match.group(1)) if match else 0)
    return _major[0]


class Result:
    """Counts of one ctest run, or of several added together. total leaves out disabled tests
    and counts skipped ones as passed, as ctest's own summary does."""

    def __init__(self, total=0, failed=0, skipped=0, failed_names=(), status=0, missing=None):
        self.total = total
        self.failed = failed
        self.skipped = skipped
        self.failed_names = list(failed_names)
        self.status = status      # ctest's exit status (0 when every run passed)
        self.missing = missing    # why there are no counts (no JUnit file), or None

    @classmethod
    def from_junit(cls, path, status=0):
        try:
            tree = ElementTree.parse(str(path))
        except (OSError, ElementTree.ParseError) as err:
            return cls(status=status or 1, missing="ctest wrote no results (%s; exit status %d)" % (
                getattr(err, "strerror", None) or err, status))
        total = failed = skipped = 0
        names = []
        for case in tree.getroot().iter("testcase"):
            state = case.get("status")
            if state == "disabled":
                continue
            total += 1
            if state == "fail":
                failed += 1
                names.append(case.get("name"))
            elif state == "notrun":
                skipped += 1
        return cls(total, failed, skipped, names, status)

    def __add__(self, other):
        missing = "; ".join(m for m in (self.missing, other.missing) if m) or None
        return Result(self.total + other.total, self.failed + other.failed, self.skipped + other.skipped,
                      self.failed_names + other.failed_names, self.status or other.status, missing)

    @property
    def ok(self):
        return self.status == 0 and self.failed == 0 and self.missing is None and self.total > 0

    def summary(self):
        """ctest's summary line for these counts."""
        if self.missing and not self.total:
            return self.missing
        if self.total == 0:
            return "No tests were found!!!"
        percent = int(round(100.0 * (self.total - self.failed) / self.total))
        if self.failed and percent > 99:  # never round a failing run up to 100%
            percent = 99
        if not self.failed and ctest_major() >= 4:
            return "%d%% tests passed out of %d" % (percent, self.total)
        return "%d%% tests passed, %d tests failed out of %d" % (percent, self.failed, self.total)
