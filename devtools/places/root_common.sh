# shellcheck shell=bash
# What the cached Debian roots share: where they live, how a command enters one, the lock, and
# the keyed package install. Sourced by sid_root.sh and arm_root.sh, which set before sourcing:
#   name       the root's directory name under "$roots" (also its logs' and lock's prefix)
#   PACKAGES   what the suite needs in the root; marker_key() (theirs) hashes it
# and define say() and make_root() (bootstrap the bare root and install the packages).
# root_env() may append to the array vars: entries added last win in env(1).

cache=${VORN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}
roots=$cache/roots
: "${name:?the sourcing script sets name}"
root=$roots/$name
lockfile=$roots/$name.lock
# The checkout to bind: the one holding the current directory, else the scripts'.
checkout=$(git rev-parse --show-toplevel 2>/dev/null || (cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P))
APT_OPTS=(-o Acquire::Check-Valid-Until=false -o Acquire::Retries=3 -o DPkg::Lock::Timeout=600)

now() { date +%s; }
# Takes the lock FILE open on fd FD (flock's options after, -s for shared), saying first when
# another run holds it: a run waiting for another's root must not look stuck in its log.
take_lock() {
    local fd=$1 file=$2; shift 2
    flock -n "$@" "$fd" || { say "waiting for $file: another run holds it"; flock "$@" "$fd"; }
}
root_env() { :; }

# Runs "$@" (a host command) in a private mount namespace in which the root has /proc, /dev and
# /dev/pts and, when $bind is set, the checkout at its own absolute path. Nothing stays mounted
# on the host, even after a kill.
in_namespace() {
    unshare --mount --propagation private -- bash -euc '
        root=$1 bind=$2; shift 2
        cleanup() {
            for m in "$root$bind" "$root/dev/pts" "$root/dev" "$root/proc"; do
                [ -n "$m" ] && mountpoint -q "$m" 2>/dev/null && umount -l "$m" || true
            done
        }
        trap cleanup EXIT
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --make-rslave "$root/dev"
        mountpoint -q "$root/dev/pts" || mount -t devpts devpts "$root/dev/pts"
        if [ -n "$bind" ]; then
            mkdir -p "$root$bind"
            mount --bind "$bind" "$root$bind"
        fi
        "$@"
    ' "$name-root" "$root" "${bind:-}" "$@"
}

# Runs "$@" inside the root with a clean environment; VORN_*, CI and JOBS pass through.
chroot_env() {
    local vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
                LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive TERM="${TERM:-dumb}")
    local var
    for var in $(compgen -e); do
        case "$var" in VORN_*|CI|JOBS) vars+=("$var=${!var}") ;; esac
    done
    root_env
    # Start in the caller's directory when it is inside the bound checkout.
    local dir=/
    case "$PWD/" in "${bind:-/nonexistent}/"*) dir=$PWD ;; esac
    in_namespace chroot "$root" env -i "${vars[@]}" sh -c 'cd "$0" && exec "$@"' "$dir" "$@"
}

ensure_host_tools() {
    command -v debootstrap >/dev/null 2>&1 && return 0
    say "installing debootstrap on the host"
    apt-get "${APT_OPTS[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends debootstrap >/dev/null
}

# No package's service starts inside the root (nginx's would listen on the host's own ports).
no_services() {
    [ -e "$root/usr/sbin/policy-rc.d" ] && return 0
    printf '#!/bin/sh\n# no service starts in this root\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
}

# apt-get install "$@" in the root, its output in $roots/$name-$log.log (shown when it fails).
apt_install() {
    local log=$roots/$name-$1.log; shift
    no_services
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    say "apt-get install $*"
    # An install killed half-way (an earlier run stopped) leaves dpkg interrupted, and every later
    # apt-get refuses to run until it is finished: finish it first (a no-op otherwise).
    chroot_env dpkg --configure -a >"$log" 2>&1 || { tail -n 20 "$log" >&2; say "dpkg --configure -a failed (log: $log)"; return 1; }
    chroot_env apt-get "${APT_OPTS[@]}" update -qq || { say "apt-get update failed"; return 1; }
    chroot_env apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "$@" >"$log" 2>&1 \
        || { tail -n 20 "$log" >&2; say "apt-get failed (log: $log)"; return 1; }
    chroot_env apt-get clean
}

install_packages() {  # the package list, again whenever it changes
    local key; key=$(marker_key)
    [ "$(cat "$root/.vorn-packages" 2>/dev/null)" = "$key" ] && return 0
    local t0; t0=$(now)
    apt_install apt "${PACKAGES[@]}" || return 1
    echo "$key" >"$root/.vorn-packages"
    say "apt: $(( $(now) - t0 )) s"
}

root_ready() {
    [ -f "$root/.vorn-bootstrapped" ] && [ "$(cat "$root/.vorn-packages" 2>/dev/null)" = "$(marker_key)" ]
}

# The lock is held on fd 9 for the rest of the process: shared while the root is used,
# exclusive only while it is made or its packages change.
ready_root_locked_shared() {
    mkdir -p "$roots"
    exec 9>"$lockfile"
    take_lock 9 "$lockfile" -s
    root_ready && return 0
    flock -u 9; take_lock 9 "$lockfile"
    # Not in a condition: set -e must hold inside make_root.
    if ! root_ready; then make_root; fi
    flock -s 9
}

# `run CMD...`: CMD inside the ready root, the checkout bind-mounted at its own path.
run_in_root() {
    [ "$#" -gt 0 ] || { say "usage: run CMD..."; exit 2; }
    ready_root_locked_shared
    bind=$checkout chroot_env "$@"
}
