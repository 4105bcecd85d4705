"""Linux aarch64: a Debian 12 arm64 root whose programs run through qemu's binfmt handler.

tools/arm_root.sh makes and caches the root (with a zstd tarball for a fast restore) and is the
only way in: `run` bind-mounts the checkout at its own path, so build directories hold on both
sides. Everything in it is emulated, compiler included, so it is built for one interpreter only,
Debian 12's CPython 3.11, the one a bookworm arm64 server has.
"""
import os
import subprocess
import threading

from . import ROOT
from .places import Place, SidRoot


class Arm64Root(Place):
    name = "arm64"
    title = "Linux aarch64, emulated Debian 12 root (3.11)"
    build_dir = "build-arm64"
    SCRIPT = ROOT / "tools" / "arm_root.sh"
    PYTHONS = ["/usr/bin/python3.11"]
    # arm_root.sh's exit status when this machine cannot run aarch64 programs at all.
    CANNOT = 3

    def __init__(self):
        self._prepared = None
        self._lock = threading.Lock()
        self._path = None

    def unavailable(self):
        if os.environ.get("VORN_ARM64", "1") == "0":
            return "VORN_ARM64=0"
        if os.geteuid() != 0:
            return "the emulated arm64 root needs root (binfmt_misc, debootstrap, chroot)"
        return None

    def _script(self, *args, **kwargs):
        return subprocess.run(["bash", str(self.SCRIPT)] + list(args), stdin=subprocess.DEVNULL,
                              universal_newlines=True, **kwargs)

    def prepare(self, log):
        with self._lock:
            if self._prepared is None:
                proc = self._script("ensure", stdout=log, stderr=subprocess.PIPE)
                if log is not None and proc.stderr:
                    log.write(proc.stderr)
                    log.flush()
                if proc.returncode == 0:
                    self._prepared = ""
                else:
                    # The script's last line says why (binfmt, root, debootstrap).
                    lines = [l for l in (proc.stderr or "").splitlines() if l.startswith("arm_root: ")]
                    why = lines[-1][len("arm_root: "):] if lines else "exit status %d" % proc.returncode
                    self._prepared = ("aarch64 programs cannot run here: " if proc.returncode == self.CANNOT
                                      else "the arm64 root could not be made: ") + why
            return self._prepared or None

    def candidates(self):
        return os.environ.get("VORN_ARM64_PYTHONS", "").split() or list(self.PYTHONS)

    def probe_python(self):
        return "/usr/bin/python3"

    def test_options(self):
        # Debian's Django and servers, from the root's dist-packages.
        tags = ";".join(i.tag for i in self.interpreters(quiet=True))
        # Compiling is the slowest thing emulated; the root's ccache keeps earlier builds' objects.
        return {"VORN_SERVER_INTERPRETERS": tags, "VORN_SERVER_PATH": "/usr/lib/python3/dist-packages",
                "CMAKE_CXX_COMPILER_LAUNCHER": "ccache", "CMAKE_C_COMPILER_LAUNCHER": "ccache"}

    def pip_env(self):
        """The host's pip settings that hold in the root too; the script itself shares the host's
        certificate authorities and the variables naming them."""
        return {name: os.environ[name] for name in ("PIP_INDEX_URL", "PIP_DEFAULT_TIMEOUT") if os.environ.get(name)}

    # Entered like the Debian unstable root: the same script interface (`run`, `path`), the
    # checkout at its own path, everything else under the root's directory.
    root_dir = SidRoot.root_dir
    command = SidRoot.command
    to_place = SidRoot.to_place
    to_host = SidRoot.to_host
