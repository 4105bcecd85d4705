#!/usr/bin/env bash
# Rolling upgrade of the vorn hosts behind nginx, one host at a time, no request lost:
#   1. mark the host `down` in nginx's upstream file (and unmark the host upgraded before it)
#      and reload nginx; wait until every nginx worker of the old configuration has exited:
#      they finish their requests in flight (to this host too) before they exit, and the new
#      workers never send to it;
#   2. reload the host (by default `systemctl reload vorn` over ssh: gunicorn's HUP, new workers
#      on the installed code, the old ones stopped gracefully) and wait for it to finish;
#   3. wait until the host answers its health check several times in a row;
#   4. on to the next host; after the last one, unmark it and reload nginx once more.
# Install the new package on the hosts first; run this where nginx runs, as root.
#
# Environment (defaults in brackets):
#   VORN_UPSTREAM_CONF  nginx file holding the `server ADDRESS:PORT ...;` lines [/etc/nginx/vorn/upstream.conf]
#   VORN_NGINX          nginx command, with any -c/-p it needs [nginx]
#   VORN_NGINX_PID      nginx master's pid file [/run/nginx.pid]
#   VORN_RELOAD_HOST    shell command that reloads one host; VORN_HOST holds ADDRESS:PORT
#                       [ssh "${VORN_HOST%:*}" systemctl reload vorn]
#   VORN_HEALTH_HOST    Host header of the health check, one of VORN_ALLOWED_HOSTS [localhost]
#   VORN_DRAIN_TIMEOUT  seconds to wait for old nginx workers to finish [60]
#   VORN_READY_TIMEOUT  seconds to wait for a reloaded host to answer [60]
#   VORN_READY_COUNT    health checks in a row that must answer 200 [3]
# Arguments: the hosts to upgrade (ADDRESS:PORT as in the upstream file); none: every host there.
set -euo pipefail

UPSTREAM=${VORN_UPSTREAM_CONF:-/etc/nginx/vorn/upstream.conf}
read -r -a NGINX <<<"${VORN_NGINX:-nginx}"
NGINX_PID=${VORN_NGINX_PID:-/run/nginx.pid}
RELOAD_HOST=${VORN_RELOAD_HOST:-'ssh "${VORN_HOST%:*}" systemctl reload vorn'}
HEALTH_HOST=${VORN_HEALTH_HOST:-localhost}
DRAIN_TIMEOUT=${VORN_DRAIN_TIMEOUT:-60}
READY_TIMEOUT=${VORN_READY_TIMEOUT:-60}
READY_COUNT=${VORN_READY_COUNT:-3}

say() { echo "rolling-upgrade: $*" >&2; }
die() { say "$*"; exit 1; }

[ -f "$UPSTREAM" ] || die "no upstream file $UPSTREAM (set VORN_UPSTREAM_CONF)"

hosts=("$@")
if [ "${#hosts[@]}" -eq 0 ]; then
    mapfile -t hosts < <(sed -nE 's/^[[:space:]]*server[[:space:]]+([^[:space:];]+).*/\1/p' "$UPSTREAM")
fi
[ "${#hosts[@]}" -gt 0 ] || die "no server lines in $UPSTREAM"

# Marks (down) or unmarks (up) the server line of one host.
set_state() {  # host down|up
    local host=$1 state=$2 re
    re=$(printf '%s' "$host" | sed 's/[.[\*^$]/\\&/g')
    grep -qE "^[[:space:]]*server[[:space:]]+$re([[:space:]]|;)" "$UPSTREAM" || die "$host: no server line in $UPSTREAM"
    if [ "$state" = down ]; then
        sed -i -E "/^[[:space:]]*server[[:space:]]+$re([[:space:]]|;)/{/[[:space:]]down([[:space:]]|;)/!s/;/ down;/}" "$UPSTREAM"
    else
        sed -i -E "/^[[:space:]]*server[[:space:]]+$re([[:space:]]|;)/s/[[:space:]]+down([[:space:]]*;|[[:space:]])/\1/" "$UPSTREAM"
    fi
}

workers() {  # pids of the nginx master's children
    local master
    master=$(cat "$NGINX_PID" 2>/dev/null) || die "no nginx pid file $NGINX_PID"
    ps -o pid= --ppid "$master" | tr -d ' '
}

# Reloads nginx and waits until each worker that ran the previous configuration has exited:
# from then on, no nginx process holds a request for a host marked down.
reload_nginx() {
    local old pid deadline
    "${NGINX[@]}" -t -q || die "nginx -t failed; $UPSTREAM left as it is"
    old=$(workers)
    "${NGINX[@]}" -s reload
    deadline=$((SECONDS + DRAIN_TIMEOUT))
    for pid in $old; do
        while kill -0 "$pid" 2>/dev/null && [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$(cat "$NGINX_PID")" ]; do
            [ "$SECONDS" -lt "$deadline" ] || die "nginx worker $pid still busy after ${DRAIN_TIMEOUT}s"
            sleep 0.1
        done
    done
}

ready() {  # host: answers 200 on /health READY_COUNT times in a row
    local host=$1 ok=0 deadline=$((SECONDS + READY_TIMEOUT))
    while [ "$ok" -lt "$READY_COUNT" ]; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        if curl -fsS -o /dev/null --max-time 2 -H "Host: $HEALTH_HOST" "http://$host/health"; then
            ok=$((ok + 1))
        else
            ok=0
            sleep 0.2
        fi
    done
}

current=""
# A failure part-way leaves the host out of rotation rather than serving a broken one; say so.
trap '[ -z "$current" ] || say "stopped with $current still marked down in $UPSTREAM"' EXIT

# Every nginx reload makes its old workers close their idle client connections, so one reload
# both returns the previous host and takes out the next: hosts + 1 reloads in all.
previous=""
for host in "${hosts[@]}"; do
    [ -z "$previous" ] || set_state "$previous" up
    set_state "$host" down
    current=$host
    reload_nginx
    [ -z "$previous" ] || say "$previous: back in rotation"
    say "$host: out of rotation and drained, reloading"
    VORN_HOST=$host bash -c "$RELOAD_HOST" || die "$host: reload command failed"
    ready "$host" || die "$host: no answer within ${READY_TIMEOUT}s after the reload"
    previous=$host
done
set_state "$previous" up
reload_nginx
current=""
say "$previous: back in rotation"
say "done: ${hosts[*]}"
