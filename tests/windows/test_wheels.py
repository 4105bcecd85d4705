# The win_amd64 wheels in dist/ (made by devtools/places/windows.py from the Linux wheel's files): each
# says the tags its name says, its RECORD matches every file, it carries the module built for
# its interpreter, and its metadata is the Linux wheel's. The interpreters this run tests
# (VORN_WINDOWS_TAGS, from CMake: all lines, or those VORN_WINDOWS_PYTHONS narrowed to) must each have
# one; a wheel of a line left out may stay in dist/ from an earlier run and is checked all the same.
import base64
import csv
import hashlib
import io
import os
import re
import unittest
import zipfile

from devtools import DIST
from devtools.places import windows

WHEEL_NAME = re.compile(r"vorn-(?P<version>[^-]+)-(?P<python>cp3\d+)-(?P<abi>cp3\d+)-win_amd64\.whl\Z")


def contents(path):
    with zipfile.ZipFile(str(path)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


class WindowsWheelTests(unittest.TestCase):
    def test_each_wheel_is_consistent_with_its_name_and_the_linux_wheel(self):
        wheels = sorted(DIST.glob("vorn-*-win_amd64.whl"))
        linux = sorted(DIST.glob("vorn-*-manylinux*.whl"))
        tagged = os.environ.get("VORN_WINDOWS_TAGS", "").split()
        expected = {"cp" + tag[len("win"):] for tag in tagged} or {"cp%d%d" % line for line in windows.PACKAGES}
        names = [w.name for w in wheels]
        self.assertTrue(all(WHEEL_NAME.match(name) for name in names), names)
        self.assertLessEqual(expected, {WHEEL_NAME.match(name).group("python") for name in names}, names)
        # Made with the Linux wheels (make wheels, make test); alone, the Windows place makes none.
        reference = contents(linux[-1]) if linux else None
        for wheel in wheels:
            with self.subTest(wheel.name):
                name = WHEEL_NAME.match(wheel.name)
                files = contents(wheel)
                info = "vorn-%s.dist-info/" % name.group("version")
                tags = re.findall(r"^Tag: (\S+)$", files[info + "WHEEL"].decode(), re.M)
                self.assertEqual(tags, ["%s-%s-win_amd64" % (name.group("python"), name.group("abi"))])
                self.assertIn("Root-Is-Purelib: false", files[info + "WHEEL"].decode())
                # RECORD: every file once, with its size and hash; RECORD itself unhashed.
                rows = list(csv.reader(io.StringIO(files[info + "RECORD"].decode())))
                self.assertEqual(sorted(row[0] for row in rows), sorted(files))
                for path, digest, size in rows:
                    if path == info + "RECORD":
                        self.assertEqual((digest, size), ("", ""))
                        continue
                    data = files[path]
                    expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                    self.assertEqual((digest, size), ("sha256=" + expected, str(len(data))), path)
                modules = [path for path in files if path.startswith("vorn/asgi.")]
                self.assertEqual(modules, ["vorn/asgi.%s-win_amd64.pyd" % name.group("python")])
                self.assertEqual(files[modules[0]][:2], b"MZ")  # a Windows image, not an ELF one
                if reference is None:
                    continue
                # The rest is the Linux wheel's: the same package files and metadata.
                same = {p: d for p, d in reference.items() if not p.startswith("vorn/asgi.") and
                        not p.endswith(("/RECORD", "/WHEEL"))}
                self.assertEqual({p: files.get(p) for p in same}, same)


if __name__ == "__main__":
    unittest.main()
