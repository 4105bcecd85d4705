#!/usr/bin/env bash
# Reloads one vorn host and returns once the reload is done: HUP to the gunicorn master (new
# workers on the installed code, the old ones stop accepting and finish their requests), then
# waits until every worker that ran before has exited. The service's ExecReload
# (deploy/systemd/vorn.service), so `systemctl reload vorn` returns only then too.
#   reload-host.sh MASTER_PID   or   reload-host.sh --pidfile FILE
# VORN_RELOAD_TIMEOUT bounds the wait [60 s; above gunicorn's graceful_timeout].
set -euo pipefail

if [ "${1:-}" = --pidfile ]; then
    master=$(cat "${2:?usage: reload-host.sh MASTER_PID | --pidfile FILE}")
else
    master=${1:?usage: reload-host.sh MASTER_PID | --pidfile FILE}
fi
timeout=${VORN_RELOAD_TIMEOUT:-60}

# Where /proc hides the master's processes (inside a unit's sandbox with ProtectProc= and
# PrivateUsers=), the workers cannot be waited for: say so rather than stop without a word.
hidden="this script cannot see the master's processes: run it outside the service's sandbox (ExecReload=+...)"
if ! kill -0 "$master" 2>/dev/null; then
    if [ -e "/proc/$master" ] || [ ! -e /proc/1 ]; then
        echo "reload-host: $hidden" >&2
    else
        echo "reload-host: no process $master" >&2
    fi
    exit 1
fi
workers() { ps -o pid= --ppid "$master" | tr -d ' ' || true; }
old=$(workers)
if [ -z "$old" ]; then
    if [ ! -e /proc/1 ]; then
        echo "reload-host: no workers of $master found: $hidden" >&2
    else
        echo "reload-host: $master has no workers to replace: is it the gunicorn master? (not reloaded)" >&2
    fi
    exit 1
fi
kill -HUP "$master"
deadline=$((SECONDS + timeout))
for pid in $old; do
    # A pid the kernel has handed to another process no longer counts as the old worker.
    while [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$master" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "reload-host: worker $pid still running after ${timeout}s" >&2; exit 1; }
        sleep 0.1
    done
done
[ -n "$(workers)" ] || { echo "reload-host: no workers after the reload: see the service's journal" >&2; exit 1; }
