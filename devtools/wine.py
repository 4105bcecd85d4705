"""Wine's plumbing: running the Windows CPython headless on this machine, with a prefix of its own
in the cache (VORN_CACHE/windows/prefix). What Wine needs for that is handled here and nowhere
else; its pitfalls:
  - a standard stream that is a regular file kills CPython at start-up ("init_sys_streams ...
    Invalid handle"), so such a stream is handed over through a pipe;
  - the first Wine process of a prefix starts Wine's services, which keep its standard streams
    open: they are started first by a wineboot whose streams are /dev/null, or a caller reading
    a pipe would wait for them forever;
  - CPython 3.12 and later abort in platform.uname() (pip calls it) unless Wine's WMI provider is
    turned off (wbemprox=d); Mono and Gecko are off too, so a new prefix asks for neither;
  - Wine 8 lacks CopyFile2, with which shutil copies files from CPython 3.12 on (venv, pip): a
    sitecustomize.py in each interpreter's Lib/ removes it from _winapi (written where the
    interpreter is unpacked, devtools/places/windows.py), so shutil copies by reading and writing;
  - a crashing Windows process would start Wine's debugger, which waits; winedbg is off, so the
    process ends at once with its exception code;
  - Wine's server and its services (winedevice.exe) outlive the last Windows process, using a
    part of a core for as long as they stay: a run holds the prefix (hold()) and the last run
    to let go ends them (stop_if_last(), wineserver -k); a run never stops another's Wine;
  - wineboot killed half-way leaves a prefix that later Wine processes hang or fail in: the
    prefix gets its marker only once wineboot has made it, and one without is made anew;
  - Debian 12 puts no wine64 on PATH: the package keeps it in /usr/lib/wine.
ctest starts each Windows interpreter through a small launcher (launcher()) calling execute().
"""
import contextlib
import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
from pathlib import Path

from . import ROOT, cache, cache_dir

WINE_DLL_OVERRIDES = "wbemprox=d;mscoree=d;mshtml=d;winedbg.exe=d"
# How long Wine's server (and so its services) outlives the last Windows process: long enough
# that a test run starts them once, short enough that nothing lingers after it.
SERVER_PERSISTENCE = 120


def home():
    return cache_dir() / "windows"


def prefix():
    return home() / "prefix"


def wine_binary():
    """Debian 12 puts no wine64 on PATH; the package keeps it in /usr/lib/wine."""
    for candidate in (shutil.which("wine64"), "/usr/lib/wine/wine64"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def wineserver_binary():
    for candidate in (shutil.which("wineserver"), "/usr/lib/wine/wineserver"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def wine_environment(env=None):
    environment = dict(os.environ)
    environment.update(env or {})
    environment.update(WINEPREFIX=str(prefix()), WINEDEBUG="-all", WINEDLLOVERRIDES=WINE_DLL_OVERRIDES)
    environment.pop("DISPLAY", None)  # headless: no window may open
    return environment


QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_wine():
    """Makes the prefix (first use: 7 to 14 s) and starts Wine's server and services with every
    stream on /dev/null, kept for SERVER_PERSISTENCE seconds after the last Windows process."""
    environment = wine_environment()
    with cache.locked(home() / "wine.lock"):
        if not cache.is_made(prefix()):
            # Half-made (or made before prefixes had a marker): its server first, then anew.
            subprocess.run([wineserver_binary(), "-k"], env=environment, **QUIET)
            cache.remove(prefix())
            prefix().mkdir(parents=True)
            if subprocess.run([wine_binary(), "wineboot", "--init"], env=environment, **QUIET).returncode != 0:
                raise RuntimeError("wineboot could not make the Wine prefix %s" % prefix())
            subprocess.run([wineserver_binary(), "-w"], env=environment, **QUIET)
            cache.write_text(prefix() / cache.MARKER, "ok\n")
        subprocess.run([wineserver_binary(), "-p%d" % SERVER_PERSISTENCE], env=environment, **QUIET)
        subprocess.run([wine_binary(), "wineboot"], env=environment, **QUIET)


_held = []
_held_lock = threading.Lock()


def _users_lock():
    return home() / "wine-users.lock"


def hold():
    """Marks this process as using the prefix until stop_if_last(); idempotent."""
    with _held_lock:
        if not _held:
            path = _users_lock()
            path.parent.mkdir(parents=True, exist_ok=True)
            handle = open(str(path), "a")
            fcntl.flock(handle, fcntl.LOCK_SH)
            _held.append(handle)


def stop_if_last():
    """Lets go of the prefix; when no other run holds it, ends its Wine server and every Windows
    process of it (services included). True when it stopped them."""
    with _held_lock:
        if not _held:
            return False
        handle = _held.pop()
        try:
            try:
                # Not converted in place: a failed conversion may drop the shared lock anyway.
                fcntl.flock(handle, fcntl.LOCK_UN)
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return False  # another run still uses it; the last one stops it
            server = wineserver_binary()
            if server is None or not prefix().is_dir():
                return False
            with cache.locked(home() / "wine.lock"):
                environment = wine_environment()
                subprocess.run([server, "-k"], env=environment, **QUIET)
                subprocess.run([server, "-w"], env=environment, timeout=60, **QUIET)
            return True
        finally:
            handle.close()


def execute(program, args, env=None, cwd=None, replace=True, written=None):
    """Runs a Windows program under Wine with this process's standard streams and returns its
    exit status. A regular file among them goes through a pipe; otherwise, with replace, this
    process becomes Wine's, so a signal sent to it reaches the Windows process (without, the
    signal is passed on). With written (a list), its standard output always goes through a pipe
    and the number of bytes it wrote is appended."""
    start_wine()
    argv = [wine_binary(), str(program)] + [str(arg) for arg in args]
    streams = {}
    for fd, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
        try:
            streams[name] = subprocess.PIPE if stat.S_ISREG(os.fstat(fd).st_mode) else None
        except OSError:
            streams[name] = subprocess.DEVNULL
    counted = [0]
    if written is not None:
        replace = False
        streams["stdout"] = subprocess.PIPE
    if cwd is not None:
        os.chdir(str(cwd))
    if replace and all(stream is None for stream in streams.values()):
        sys.stdout.flush()
        sys.stderr.flush()
        os.execve(argv[0], argv, wine_environment(env))
    process = subprocess.Popen(argv, env=wine_environment(env), **streams)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda number, frame: process.send_signal(number))
    pumps = []
    if streams["stdin"] is subprocess.PIPE:
        pumps.append(threading.Thread(target=_pump, args=(sys.stdin.buffer, process.stdin), daemon=True))
    if streams["stdout"] is subprocess.PIPE:
        pumps.append(threading.Thread(target=_pump, args=(process.stdout, sys.stdout.buffer, counted)))
    if streams["stderr"] is subprocess.PIPE:
        pumps.append(threading.Thread(target=_pump, args=(process.stderr, sys.stderr.buffer)))
    for pump in pumps:
        pump.start()
    status = process.wait()
    for pump in pumps:
        if not pump.daemon:
            pump.join()
    if written is not None:
        written.append(counted[0])
    return status


def run_test_program(program, args, env=None):
    """Runs a GoogleTest program under Wine for ctest and returns its status. A status that is no
    test result (0 passed, 1 failed) gets one line: Wine's own messages are off, and a program
    that crashed or did not start would otherwise fail without a word. A program that ended so
    before writing a byte never reached its main (which writes first): under load Wine now and
    then fails to start a process, so such a program is started once more, saying so; one that
    fails to start twice, or crashes after starting, fails."""
    name = Path(program).name
    for attempt in (1, 2):
        written = []
        status = execute(program, args, env=env, written=written)
        if status in (0, 1):
            return status
        if written[0]:
            print("wine: %s ended with status %d, which is no test result: it crashed" % (name, status),
                  file=sys.stderr, flush=True)
            return status
        print("wine: %s ended with status %d before writing a byte: Wine did not start it%s"
              % (name, status, "; starting it once more" if attempt == 1 else " again"),
              file=sys.stderr, flush=True)
    return status


def run(program, args, env=None, cwd=None, timeout=None):
    """Runs a Windows program under Wine with its output captured (text); a CompletedProcess."""
    start_wine()
    return subprocess.run([wine_binary(), str(program)] + [str(arg) for arg in args], env=wine_environment(env),
                          cwd=None if cwd is None else str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def end_processes_under(directory):
    """Ends (SIGKILL) every Windows process whose command line names a path under directory, as
    Linux or as Windows (Z:) writes it, and returns how many. A Windows process's children are
    processes of their own under Wine: a server's multiprocessing worker outlives the server
    that a test stopped, and would run until Wine's server is ended."""
    directory = str(Path(directory))
    names = (directory, "Z:" + directory.replace("/", "\\"))
    ended = 0
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if any(name in command for name in names):
            try:
                os.kill(int(entry.name), signal.SIGKILL)
                ended += 1
            except OSError:
                pass
    return ended


@contextlib.contextmanager
def taking_turns(label):
    """A step that is slow under Wine and slower still beside another like it (a venv, a pip
    install: each a Windows CPython writing thousands of files through Wine's server) takes its
    turn: one that must wait says for what, and waits; its own timeout counts from its turn."""
    path = home() / "wine-steps.lock"
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(str(path), "a+") as turn:
        try:
            fcntl.flock(turn, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            turn.seek(0)
            holder = turn.read().strip() or "another Wine step"
            print("wine: %s waits for %s to finish" % (label, holder), file=sys.stderr, flush=True)
            fcntl.flock(turn, fcntl.LOCK_EX)
        turn.truncate(0)
        turn.write("%s (pid %d)" % (label, os.getpid()))
        turn.flush()
        try:
            yield
        finally:
            turn.truncate(0)


def _pump(source, target, counted=None):
    while True:
        chunk = source.read1(65536) if hasattr(source, "read1") else source.read(65536)
        if not chunk:
            break
        if counted is not None:
            counted[0] += len(chunk)
        target.write(chunk)
        target.flush()
    if target not in (sys.stdout.buffer, sys.stderr.buffer):
        target.close()


def launcher(path, program):
    """A host executable at path that runs the Windows program with its arguments under Wine:
    what CMake and ctest are given as an interpreter, and what a test starts a server with."""
    path = Path(path)
    text = ("#!%s\n# Runs %s under Wine (written by devtools/wine.py).\n"
            "import sys\nsys.path.insert(0, %r)\nfrom devtools import wine\n"
            "sys.exit(wine.execute(%r, sys.argv[1:]))\n" % (sys.executable, program, str(ROOT), str(program)))
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
        path.chmod(0o755)
    return path
