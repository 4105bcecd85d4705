#!/usr/bin/env bash
# A cached Debian 12 (bookworm) arm64 root, run through qemu's binfmt handler, for building and
# testing vorn on Linux aarch64 with Debian's CPython 3.11.
#
#   arm_root.sh ensure          make the root and install its packages (idempotent)
#   arm_root.sh run CMD...      run CMD inside the root, the checkout bind-mounted at its own path
#   arm_root.sh path            print the root's directory
#   arm_root.sh binfmt          only make aarch64 programs runnable here (exit 3 when they cannot be)
#
# The root lives outside the repository, in "$cache/roots/arm64-bookworm"; once complete it is
# also kept as a zstd tarball beside it, which restores in seconds where the directory is gone.
# aarch64 programs run through Debian's qemu-user-static: binfmt_misc is mounted and the
# qemu-aarch64 handler enabled on first use. Its F flag opens the emulator when the handler is
# registered, so the root needs no copy of it. How the root is entered and locked is
# root_common.sh's. Each step writes its ready marker only once complete.
# Exit status 3: this machine cannot run aarch64 programs or make the root (one line says why).
set -euo pipefail

name=arm64-bookworm
SUITE=bookworm

# The toolchain and GoogleTest for the module and unit programs, Debian's Django and servers for
# the server tests, venv for the installed-package tests and the wheel's build. Compiling is the
# slowest thing emulated: ccache keeps the objects of earlier builds in the root's cache.
PACKAGES=(
    python3-dev python3-venv g++ make cmake binutils libgtest-dev ccache
    python3-django python3-asgiref python3-uvicorn python3-daphne python3-hypercorn
    curl ca-certificates
)
BINFMT=/proc/sys/fs/binfmt_misc

say() { echo "arm_root: $*" >&2; }
cannot() { say "$*"; exit 3; }
marker_key() { { echo "$SUITE"; printf '%s\n' "${PACKAGES[@]}" | sort; } | sha256sum | cut -c1-16; }
# shellcheck source=devtools/places/root_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/root_common.sh"
tarball=$roots/$name.tar.zst

# aarch64 programs run transparently once the handler is registered; without it nothing in
# the root runs (not even the compiler's own child processes).
ensure_binfmt() {
    if [ ! -e "$BINFMT/status" ]; then
        mount -t binfmt_misc binfmt_misc "$BINFMT" 2>/dev/null \
            || cannot "cannot mount binfmt_misc on $BINFMT (needs root outside a restricted container)"
    fi
    if ! grep -qx enabled "$BINFMT/qemu-aarch64" 2>/dev/null; then
        command -v update-binfmts >/dev/null 2>&1 && [ -e /usr/libexec/qemu-binfmt/aarch64-binfmt-P ] \
            || cannot "qemu-user-static and binfmt-support are not installed (make setup installs them)"
        update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
        grep -qx enabled "$BINFMT/qemu-aarch64" 2>/dev/null \
            || cannot "the qemu-aarch64 binfmt handler cannot be enabled here"
    fi
    # F: the kernel holds the emulator open, so it works inside a chroot without a copy.
    grep -q '^flags:.*F' "$BINFMT/qemu-aarch64" \
        || cannot "the qemu-aarch64 binfmt handler lacks the F flag: aarch64 programs would not run in a chroot"
}

# The root's own cache (ccache, pip), and the host's certificate authorities.
root_env() {
    vars+=(VORN_CACHE=/var/cache/vorn)
    # Objects compiled before in the same checkout are found again. No base directory: it would
    # make the compiler see relative paths, and the module reports its source file by __FILE__.
    vars+=(CCACHE_DIR=/var/cache/vorn/ccache)
    # The root trusts the certificate authorities the host trusts (a site's own TLS proxy
    # included), so pip reaches the package index from inside as it does outside.
    local bundle=/etc/ssl/certs/ca-certificates.crt var
    if [ -f "$bundle" ] && [ -d "$root/etc/ssl/certs" ] && ! cmp -s "$bundle" "$root$bundle"; then
        cp "$bundle" "$root$bundle"
    fi
    for var in PIP_CERT SSL_CERT_FILE SSL_CERT_DIR REQUESTS_CA_BUNDLE CURL_CA_BUNDLE; do
        [ -n "${!var:-}" ] && [ -e "$root${!var}" ] && vars+=("$var=${!var}")
    done
}

restore() {  # the tarball of a finished root with the same package list, when there is one
    [ -f "$tarball" ] && [ "$(cat "$tarball.key" 2>/dev/null)" = "$(marker_key)" ] || return 1
    local t0; t0=$(now)
    rm -rf "$root"; mkdir -p "$root"
    if tar -C "$root" --zstd -xpf "$tarball" && root_ready; then
        say "restored from $tarball: $(( $(now) - t0 )) s"
        return 0
    fi
    say "the tarball $tarball did not restore a ready root; making it afresh"
    rm -rf "$root"
    return 1
}

bootstrap() {  # the bare root, once: the first stage on the host, the second emulated inside
    [ -f "$root/.vorn-bootstrapped" ] && return 0
    ensure_host_tools
    local t0; t0=$(now)
    rm -rf "$root"
    say "debootstrap --arch=arm64 --variant=minbase --foreign $SUITE $root"
    debootstrap --arch=arm64 --variant=minbase --foreign "$SUITE" "$root" >"$roots/$name-debootstrap.log" 2>&1 || {
        tail -n 20 "$roots/$name-debootstrap.log" >&2; say "debootstrap failed (log: $roots/$name-debootstrap.log)"; return 1; }
    say "first stage: $(( $(now) - t0 )) s"; t0=$(now)
    unshare --mount --propagation private chroot "$root" /debootstrap/debootstrap --second-stage \
        >>"$roots/$name-debootstrap.log" 2>&1 || {
        tail -n 20 "$roots/$name-debootstrap.log" >&2; say "second stage failed (log: $roots/$name-debootstrap.log)"; return 1; }
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    touch "$root/.vorn-bootstrapped"
    say "second stage (emulated): $(( $(now) - t0 )) s"
}

snapshot() {  # the finished root as a tarball, for a fast restore
    local t0; t0=$(now)
    tar -C "$root" --zstd -cpf "$tarball.part" --exclude=./proc/* --exclude=./dev/* --exclude=./var/cache/vorn . \
        && mv "$tarball.part" "$tarball" && marker_key >"$tarball.key" \
        && say "tarball $tarball ($(du -h "$tarball" | cut -f1)): $(( $(now) - t0 )) s" \
        || { rm -f "$tarball.part"; say "could not write the tarball (the root itself is ready)"; }
}

require_root() {
    [ "$(id -u)" -eq 0 ] || cannot "needs root (binfmt_misc, debootstrap, chroot, mounts)"
}

make_root() {
    local t0; t0=$(now)
    restore || { bootstrap && install_packages && snapshot; } || { say "the arm64 root could not be made"; exit 1; }
    say "root ready: $(( $(now) - t0 )) s"
}

cmd=${1:-ensure}
shift || true
case "$cmd" in
    path) echo "$root" ;;
    binfmt) require_root; ensure_binfmt ;;
    ensure) require_root; ensure_binfmt; ready_root_locked_shared ;;
    run) require_root; ensure_binfmt; run_in_root "$@" ;;
    *) say "unknown command: $cmd (ensure, run CMD..., path, binfmt)"; exit 2 ;;
esac
