"""What a vorn host holds, as one JSON object on stdout: read by the role before it changes anything.

    python3 state.py ROOT

current, previous: the releases the links name ("" when a link is missing); complete: the
releases under ROOT/releases with their completion marker, newest first, with the wheel each was
made from; unmarked: directories there without one (not made by ship.yml, or left by a stopped
one; a ship's own work directories, .NAME.partial and .NAME.wheels, are neither); fresh: the
service is running and started after its release was linked and after every file it reads changed
(nothing would change were it restarted); free_mb: free space where releases are made (ROOT/releases,
else ROOT); need_mb: what a release takes there (the newest one's size, or 200 MB without one).
"""
import datetime
import json
import os
import subprocess
import sys

MARKER = ".vorn-release"
# What the service reads when it starts: changed after it started, it runs with the old.
READ_AT_START = ["/etc/vorn/vorn.env", "/etc/vorn/gunicorn.conf.py", "/etc/systemd/system/vorn.service",
                 "/etc/systemd/system/vorn.service.d"]


def link(path):
    try:
        return os.path.basename(os.readlink(path))
    except OSError:
        return ""


def started_at():
    """The service's main process's start (seconds since the epoch, to the microsecond), or None
    when it is not running. In microseconds: a file changed within the second the service
    started would otherwise look newer than the start, and a host up to date be restarted."""
    out = subprocess.run(["systemctl", "show", "vorn", "--timestamp=us+utc", "-p", "ActiveState",
                          "-p", "ExecMainStartTimestamp"], stdout=subprocess.PIPE, universal_newlines=True).stdout
    shown = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    if shown.get("ActiveState") != "active":
        return None
    # "Sun 2026-12-13 23:51:47.762150 UTC"
    try:
        stamp = datetime.datetime.strptime(" ".join(shown.get("ExecMainStartTimestamp", "").split()[1:3]),
                                           "%Y-%m-%d %H:%M:%S.%f")
    except ValueError:
        return None
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def changed_last(paths):
    newest = 0.0
    for path in paths:
        try:
            newest = max(newest, os.lstat(path).st_mtime)
        except OSError:
            continue
        if os.path.isdir(path):
            newest = max([newest] + [os.lstat(os.path.join(path, n)).st_mtime for n in os.listdir(path)])
    return newest


def size_mb(path):
    total = 0
    for directory, _dirs, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(directory, name)).st_size
            except OSError:
                pass
    return total // (1024 * 1024) + 1


def main(root):
    releases = os.path.join(root, "releases")
    complete, unmarked = [], []
    if os.path.isdir(releases):
        for name in os.listdir(releases):
            directory = os.path.join(releases, name)
            if not os.path.isdir(directory) or os.path.islink(directory) or name.startswith("."):
                continue
            try:
                with open(os.path.join(directory, MARKER)) as f:
                    complete.append((os.stat(f.fileno()).st_mtime, name, f.read().strip()))
            except OSError:
                unmarked.append(name)
    complete.sort(reverse=True)
    current = os.path.join(root, "current")
    started = started_at()
    fresh = started is not None and started > changed_last(READ_AT_START + [current])
    space = os.statvfs(next(p for p in (releases, root, "/") if os.path.isdir(p)))
    print(json.dumps({
        "current": link(current),
        "previous": link(os.path.join(root, "previous")),
        "complete": [name for _, name, _ in complete],
        "wheels": {name: wheel for _, name, wheel in complete},
        "unmarked": sorted(unmarked),
        "fresh": fresh,
        "free_mb": space.f_bavail * space.f_frsize // (1024 * 1024),
        "need_mb": size_mb(os.path.join(releases, complete[0][1])) if complete else 200,
    }))


if __name__ == "__main__":
    main(sys.argv[1])
