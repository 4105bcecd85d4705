"""Who runs this rollout, and whether the one that holds the lock still runs; on Ansible's machine.

    python3 holder.py              -> "HOST PID": this machine and the ansible-playbook process
    python3 holder.py HOST PID     -> "running", "gone" (that run ended without releasing the
                                      lock: killed, or stopped at a host it lost), or "elsewhere"
"""
import os
import socket
import sys


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def is_playbook(pid):
    return any(os.path.basename(arg) == b"ansible-playbook" for arg in command_line(pid)[:2])


def parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def playbook_pid():
    """The outermost ansible-playbook above this process (its workers are forks of it)."""
    found, pid = 0, os.getppid()
    while pid > 1:
        if is_playbook(pid):
            found = pid
        pid = parent(pid)
    return found


def main(argv):
    here = socket.gethostname()
    if not argv:
        print("%s %d" % (here, playbook_pid()))
        return
    host, pid = argv[0], int(argv[1])
    if host != here:
        print("elsewhere")
    else:
        print("running" if pid > 0 and is_playbook(pid) else "gone")


if __name__ == "__main__":
    main(sys.argv[1:])
