#!/usr/bin/env bash
# A cached Debian 12 (bookworm) minbase root that boots its own systemd under systemd-nspawn:
# the hosts of the deployment tests (tests/deploy/booted.py boots it, each boot through an
# overlay of its own, so nothing ever writes to the cached root once it is made).
#
#   systemd_root.sh ensure      make the root (idempotent; made aside, moved into place at once)
#   systemd_root.sh path        print the root's directory
#
# The root lives in "$cache/roots/bookworm-systemd"; its ready marker holds a key of the package
# list and of the configuration below, so a change to either makes it afresh (aside, again).
# Exit status 3: this machine cannot make it (one line says why).
set -euo pipefail

name=bookworm-systemd
SUITE=bookworm
# What a host needs to boot, be reached and serve: systemd and the bus, python3 with venv (the
# releases), ps and curl (the unit's reload and the checks), ssh (operators and Ansible), ip.
PACKAGES=(
    systemd systemd-sysv dbus python3 python3-venv procps curl openssh-server iproute2
)
# Bump when the configuration written by configure() changes.
CONFIG_VERSION=1

say() { echo "systemd_root: $*" >&2; }
cannot() { say "$*"; exit 3; }
marker_key() { { echo "$SUITE $CONFIG_VERSION"; printf '%s\n' "${PACKAGES[@]}" | sort; } | sha256sum | cut -c1-16; }
# shellcheck source=devtools/places/root_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/root_common.sh"

ready() { [ "$(cat "$root/.vorn-ready" 2>/dev/null)" = "$(marker_key)" ]; }

# What every boot shares: no host keys of its own (each test writes its hosts' keys), no
# timers or consoles that only slow a boot down, a machine id made afresh at each boot.
configure() {
    local r=$1
    rm -f "$r"/etc/ssh/ssh_host_*
    mkdir -p "$r/etc/ssh/sshd_config.d"
    cat >"$r/etc/ssh/sshd_config.d/vorn.conf" <<'EOF'
# Keys only; the test (or the operator) writes the host key and root's authorized_keys.
HostKey /etc/ssh/ssh_host_ed25519_key
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UseDNS no
EOF
    local unit
    for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service \
                fstrim.timer console-getty.service getty@tty1.service systemd-timesyncd.service; do
        ln -sfn /dev/null "$r/etc/systemd/system/$unit"
    done
    : >"$r/etc/machine-id"
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$r/etc/hosts"
    # Services start normally once booted (the install below kept them from starting).
    rm -f "$r/usr/sbin/policy-rc.d"
    rm -rf "$r"/var/cache/apt/archives/*.deb "$r"/var/lib/apt/lists/*
}

make_root() {
    command -v debootstrap >/dev/null 2>&1 || ensure_host_tools
    local t0 aside log; t0=$(now)
    aside=$roots/$name.new
    log=$roots/$name-debootstrap.log
    rm -rf "$aside"
    say "debootstrap --variant=minbase $SUITE (${PACKAGES[*]})"
    debootstrap --variant=minbase --include="$(IFS=,; echo "${PACKAGES[*]}")" "$SUITE" "$aside" >"$log" 2>&1 || {
        tail -n 20 "$log" >&2; rm -rf "$aside"; say "debootstrap failed (log: $log)"; return 1; }
    configure "$aside"
    marker_key >"$aside/.vorn-ready"
    # One step: a reader sees the old root or the new one, never a half-made one.
    if [ -e "$root" ]; then
        mv "$root" "$root.old"
    fi
    mv "$aside" "$root"
    rm -rf "$root.old"
    say "root ready: $(( $(now) - t0 )) s"
}

ensure() {
    [ "$(id -u)" -eq 0 ] || cannot "needs root (debootstrap)"
    mkdir -p "$roots"
    exec 9>"$lockfile"
    take_lock 9 "$lockfile" -s
    ready && return 0
    flock -u 9; take_lock 9 "$lockfile"
    if ! ready; then make_root || exit 1; fi
    flock -s 9
}

cmd=${1:-ensure}
shift || true
case "$cmd" in
    path) echo "$root" ;;
    ensure) ensure ;;
    *) say "unknown command: $cmd (ensure, path)"; exit 2 ;;
esac
