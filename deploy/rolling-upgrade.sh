#!/usr/bin/env bash
# Rolling upgrade of the vorn hosts behind nginx, one host at a time, no request lost:
#   0. check that every host answers its health check, and that at least two are in rotation
#      (nothing has changed if this stops);
#   1. mark the host `down` in nginx's upstream file (and unmark the host upgraded before it)
#      and reload nginx; wait until every nginx worker of the old configuration has exited:
#      they finish their requests in flight (to this host too) before they exit, and the new
#      workers never send to it;
#   2. reload the host (by default `systemctl reload vorn` over ssh: gunicorn's HUP, new workers
#      on the installed code, the old ones stopped gracefully) and wait for it to finish;
#   3. wait until the host answers its health check several times in a row;
#   4. on to the next host; after the last one, unmark it and reload nginx once more.
# If a step fails, the host is put back into rotation at once (the site keeps every host it had)
# and the script stops with one line naming the host, what failed and the hosts not yet done.
#
# Requirements: run it as root where nginx runs, after installing the new package on the hosts.
# The default reload command runs `ssh ADDRESS systemctl reload vorn` as root: root's ssh here
# must log in to every host without a prompt (a key, the host key already known) as a user who
# may reload the service there. Without that, set VORN_RELOAD_HOST, for example
#   VORN_RELOAD_HOST='ssh deploy@"${VORN_HOST%:*}" sudo systemctl reload vorn'
# A single host in rotation is refused: taking it out would leave nginx nothing to send to.
#
# Environment (defaults in brackets):
#   VORN_UPSTREAM_CONF  nginx file holding the `server ADDRESS:PORT ...;` lines [/etc/nginx/vorn/upstream.conf]
#   VORN_NGINX          nginx command, with any -c/-p it needs [nginx]
#   VORN_NGINX_PID      nginx master's pid file [/run/nginx.pid]
#   VORN_RELOAD_HOST    shell command that reloads one host and returns once it is done;
#                       VORN_HOST holds ADDRESS:PORT [ssh "${VORN_HOST%:*}" systemctl reload vorn]
#   VORN_HEALTH_HOST    Host header of the health check: one of the hosts' VORN_ALLOWED_HOSTS
#                       [the first of VORN_ALLOWED_HOSTS, from the environment or else from VORN_ENV_FILE]
#   VORN_ENV_FILE       the hosts' environment file, read for VORN_ALLOWED_HOSTS [/etc/vorn/vorn.env]
#   VORN_DRAIN_TIMEOUT  seconds to wait for old nginx workers to finish [60]
#   VORN_READY_TIMEOUT  seconds to wait for a reloaded host to answer [60]
#   VORN_READY_COUNT    health checks in a row that must answer 200 [3]
# Arguments: the hosts to upgrade (ADDRESS:PORT as in the upstream file); none: every host in rotation.
set -euo pipefail

UPSTREAM=${VORN_UPSTREAM_CONF:-/etc/nginx/vorn/upstream.conf}
read -r -a NGINX <<<"${VORN_NGINX:-nginx}"
NGINX_PID=${VORN_NGINX_PID:-/run/nginx.pid}
RELOAD_HOST=${VORN_RELOAD_HOST:-'ssh -o BatchMode=yes "${VORN_HOST%:*}" systemctl reload vorn'}
ENV_FILE=${VORN_ENV_FILE:-/etc/vorn/vorn.env}
DRAIN_TIMEOUT=${VORN_DRAIN_TIMEOUT:-60}
READY_TIMEOUT=${VORN_READY_TIMEOUT:-60}
READY_COUNT=${VORN_READY_COUNT:-3}

say() { echo "rolling-upgrade: $*" >&2; }
die() { say "$*"; exit 1; }

[ -f "$UPSTREAM" ] || die "no upstream file $UPSTREAM (set VORN_UPSTREAM_CONF)"

# The health check's Host header: the hosts answer 400 to any name outside VORN_ALLOWED_HOSTS.
health_host() {
    local list=${VORN_ALLOWED_HOSTS:-} first
    if [ -z "$list" ] && [ -r "$ENV_FILE" ]; then
        list=$(sed -nE 's/^[[:space:]]*(export[[:space:]]+)?VORN_ALLOWED_HOSTS=//p' "$ENV_FILE" | tail -n 1)
        list=${list//[\"\']/}
    fi
    first=${list%%,*}
    first=${first//[[:space:]]/}
    first=${first#.}  # ".example.org" allows example.org and its subdomains
    case "$first" in
        "" | "*") return 1 ;;
    esac
    echo "$first"
}
if [ -n "${VORN_HEALTH_HOST:-}" ]; then
    HEALTH_HOST=$VORN_HEALTH_HOST
else
    HEALTH_HOST=$(health_host) || die "no host name for the health check: set VORN_HEALTH_HOST to one of the hosts' VORN_ALLOWED_HOSTS (no usable VORN_ALLOWED_HOSTS in the environment or in $ENV_FILE)"
fi

server_lines() { grep -E '^[[:space:]]*server[[:space:]]+[^[:space:];]+' "$UPSTREAM" || true; }
address_of() { sed -nE 's/^[[:space:]]*server[[:space:]]+([^[:space:];]+).*/\1/p'; }
is_down() { grep -qE '[[:space:]]down([[:space:]]|;)'; }

in_rotation=()
while IFS= read -r line; do
    printf '%s\n' "$line" | is_down || in_rotation+=("$(printf '%s\n' "$line" | address_of)")
done < <(server_lines)

hosts=("$@")
if [ "${#hosts[@]}" -eq 0 ]; then
    hosts=("${in_rotation[@]}")
fi
[ "${#hosts[@]}" -gt 0 ] || die "no server lines in rotation in $UPSTREAM"
for host in "${hosts[@]}"; do
    case " ${in_rotation[*]} " in
        *" $host "*) ;;
        *) die "$host: not a server in rotation in $UPSTREAM (marked down, or no such line); nothing changed" ;;
    esac
done
if [ "${#in_rotation[@]}" -lt 2 ]; then
    die "only ${in_rotation[0]} is in rotation in $UPSTREAM: taking it out would leave nginx no host to send requests to; add a second host first, or reload this one in place (systemctl reload vorn on it), accepting that requests on its idle connections may fail; nothing changed"
fi

server_re() { printf '^[[:space:]]*server[[:space:]]+%s([[:space:]]|;)' "$(printf '%s' "$1" | sed 's/[.[\*^$]/\\&/g')"; }

# Marks (down) or unmarks (up) the server line of one host.
set_state() {  # host down|up
    local re; re=$(server_re "$1")
    if [ "$2" = down ]; then
        sed -i -E "/$re/{/[[:space:]]down([[:space:]]|;)/!s/;/ down;/}" "$UPSTREAM"
    else
        sed -i -E "/$re/s/[[:space:]]+down([[:space:]]*;|[[:space:]])/\1/" "$UPSTREAM"
    fi
}

workers() {  # pids of the nginx master's children
    local master
    master=$(cat "$NGINX_PID" 2>/dev/null) || die "no nginx pid file $NGINX_PID (set VORN_NGINX_PID)"
    ps -o pid= --ppid "$master" | tr -d ' '
}

# Reloads nginx and waits until each worker that ran the previous configuration has exited:
# from then on, no nginx process holds a request for a host marked down.
reload_nginx() {
    local old pid deadline
    "${NGINX[@]}" -t -q || die "nginx -t failed"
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

# The status /health answers with (000: no answer).
health() {
    curl -sS -o /dev/null -w '%{http_code}' --max-time 2 -H "Host: $HEALTH_HOST" "http://$1/health" 2>/dev/null || true
}

# The reason a host's health check is not 200, in words, or nothing when it is.
unhealthy() {
    local code; code=$(health "$1")
    case "$code" in
        200) ;;
        400) echo "answers 400 to /health with Host: $HEALTH_HOST, a name outside its VORN_ALLOWED_HOSTS (set VORN_HEALTH_HOST)" ;;
        000 | "") echo "does not answer /health on http://$1" ;;
        *) echo "answers $code to /health" ;;
    esac
}

ready() {  # host: answers 200 on /health READY_COUNT times in a row; else says why on stdout
    local host=$1 ok=0 why="" deadline=$((SECONDS + READY_TIMEOUT))
    while [ "$ok" -lt "$READY_COUNT" ]; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "${why:-does not answer /health} within ${READY_TIMEOUT}s of the reload"
            return 1
        fi
        why=$(unhealthy "$host")
        if [ -z "$why" ]; then
            ok=$((ok + 1))
        else
            ok=0
            case "$why" in *"answers 400"*) echo "$why"; return 1 ;; esac
            sleep 0.2
        fi
    done
}

# Nothing changes unless every host to upgrade is healthy now.
for host in "${hosts[@]}"; do
    why=$(unhealthy "$host")
    [ -z "$why" ] || die "$host $why; nothing changed"
done

current=""
left=("${hosts[@]}")
# Whatever stops the run with a host marked down puts it back and reloads nginx; if even that
# fails, the one line says what to do by hand.
restore() {
    local status=$?
    [ -n "$current" ] || return 0
    local host=$current
    current=""
    trap - EXIT
    set_state "$host" up
    if "${NGINX[@]}" -t -q 2>/dev/null && "${NGINX[@]}" -s reload 2>/dev/null; then
        say "$host: put back into rotation after the failure above; ${#in_rotation[@]} hosts in rotation as before; not upgraded: ${left[*]}"
    else
        say "$host: still marked down in $UPSTREAM: remove ' down' from its server line there, then run: ${NGINX[*]} -s reload"
    fi
    exit "$status"
}
trap restore EXIT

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
    VORN_HOST=$host bash -c "$RELOAD_HOST" || die "$host: the reload command failed (status $?): $RELOAD_HOST"
    why=$(ready "$host") || die "$host $why"
    left=("${left[@]:1}")
    previous=$host
done
set_state "$previous" up
reload_nginx
current=""
say "$previous: back in rotation"
say "done: ${hosts[*]}"
