#!/usr/bin/env bash
# A cached Debian unstable root with CPython 3.14 and 3.15 (Debian's) and a free-threaded
# CPython 3.13 built from Debian 13's source, for building and testing vorn on them.
#
#   sid_root.sh ensure          make the root and install its packages (idempotent)
#   sid_root.sh ensure-313t     also build the free-threaded 3.13 into the root's /opt/python3.13t
#   sid_root.sh add PKG...      also install these packages in the root (what only make bench needs)
#   sid_root.sh run CMD...      run CMD inside the root, the checkout bind-mounted at its own path
#   sid_root.sh path            print the root's directory
#
# The root lives outside the repository, in "$cache/roots/sid"; how it is entered and locked is
# root_common.sh's (the 3.13t build shares the lock, with a lock of its own besides). Each step
# writes its ready marker only once complete.
set -euo pipefail

name=sid
# What the suite needs in the root: the interpreters and their headers and libraries, the
# toolchain, GoogleTest for the unit programs, the real framework and servers for the server
# tests, and for CPython 3.13 the tarball's unpacker and the libraries its standard modules
# are built against; nginx and openssl for the check of the nginx site on a newer nginx.
PACKAGES=(
    python3.14-dev libpython3.14-dev python3.15-dev libpython3.15-dev
    g++ make cmake binutils libgtest-dev
    python3-django python3-asgiref python3-uvicorn python3-daphne python3-hypercorn python3-gunicorn
    curl nginx openssl
    xz-utils pkg-config libffi-dev libssl-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev
)

# The free-threaded interpreter: Debian 13's CPython 3.13 source, CPython's own build.
FT_PREFIX=/opt/python3.13t
FT_SOURCE=python3.13/trixie
FT_CONFIGURE=(--disable-gil --enable-shared --without-ensurepip)

say() { echo "sid_root: $*" >&2; }
marker_key() { printf '%s\n' "${PACKAGES[@]}" | sort | sha256sum | cut -c1-16; }
# shellcheck source=devtools/places/root_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/root_common.sh"

bootstrap() {  # the bare root, once
    [ -f "$root/.vorn-bootstrapped" ] && return 0
    ensure_host_tools
    local t0; t0=$(now)
    rm -rf "$root"
    say "debootstrap --variant=minbase sid $root"
    debootstrap --variant=minbase sid "$root" >"$roots/$name-debootstrap.log" 2>&1 || {
        tail -n 20 "$roots/$name-debootstrap.log" >&2; say "debootstrap failed (log: $roots/$name-debootstrap.log)"; return 1; }
    # The archive's signature of the unstable suite may have passed its validity date.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99vorn-valid-until"
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    touch "$root/.vorn-bootstrapped"
    say "debootstrap: $(( $(now) - t0 )) s"
}

make_root() { bootstrap; install_packages; }

add_packages() {  # extra packages, installed once each, outside the keyed list
    local pkg missing=()
    for pkg in "$@"; do
        [ "$(chroot "$root" dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" = "install ok installed" ] \
            || missing+=("$pkg")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    flock -u 9; take_lock 9 "$lockfile"
    apt_install add "${missing[@]}"
    flock -s 9
}

ft_key() { echo "$FT_SOURCE upstream ${FT_CONFIGURE[*]} rpath"; }

# A deb-src line for trixie on the mirror the host's apt sources use, read at run time.
debian_mirror() {
    local uri
    uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    [ -z "$uri" ] && uri=$(awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }' \
          "$root/etc/apt/sources.list" 2>/dev/null)
    [ -n "$uri" ] || { say "no Debian mirror in the apt sources"; return 1; }
    echo "$uri"
}

build_313t() {
    [ "$(cat "$root$FT_PREFIX/.vorn-ready" 2>/dev/null)" = "$(ft_key)" ] && return 0
    local t0 t1 mirror; t0=$(now)
    mirror=$(debian_mirror)
    printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$mirror" >"$root/etc/apt/sources.list.d/vorn-trixie-src.sources"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    chroot_env apt-get "${APT_OPTS[@]}" update -qq
    rm -rf "$root/usr/src/vorn-313t" "$root$FT_PREFIX"
    mkdir -p "$root/usr/src/vorn-313t"
    # Only the upstream tarball is used: CPython's own build, without Debian's patches.
    chroot_env sh -c "cd /usr/src/vorn-313t && apt-get ${APT_OPTS[*]} source -qq --download-only --only-source $FT_SOURCE && tar -xJf python3.13_*.orig.tar.xz" \
        >"$roots/313t-source.log" 2>&1 || { tail -n 20 "$roots/313t-source.log" >&2; return 1; }
    t1=$(now); say "3.13t source: $(( t1 - t0 )) s"
    local src; src=$(cd "$root/usr/src/vorn-313t" && ls -d Python-3.13*/ | head -n 1)
    src=/usr/src/vorn-313t/${src%/}
    # The interpreter finds its own libpython without LD_LIBRARY_PATH; extensions are not given the rpath.
    chroot_env sh -c "cd $src && ./configure --prefix=$FT_PREFIX ${FT_CONFIGURE[*]} LDFLAGS_NODIST=-Wl,-rpath,$FT_PREFIX/lib" \
        >"$roots/313t-configure.log" 2>&1 || { tail -n 20 "$roots/313t-configure.log" >&2; return 1; }
    say "3.13t configure: $(( $(now) - t1 )) s"; t1=$(now)
    chroot_env sh -c "cd $src && make -j${JOBS:-2}" >"$roots/313t-make.log" 2>&1 \
        || { tail -n 30 "$roots/313t-make.log" >&2; return 1; }
    say "3.13t make: $(( $(now) - t1 )) s"; t1=$(now)
    chroot_env sh -c "cd $src && make install" >"$roots/313t-install.log" 2>&1 \
        || { tail -n 30 "$roots/313t-install.log" >&2; return 1; }
    say "3.13t install: $(( $(now) - t1 )) s"
    chroot_env "$FT_PREFIX/bin/python3.13t" -c 'import sys; assert not sys._is_gil_enabled()'
    rm -rf "$root/usr/src/vorn-313t"
    ft_key >"$root$FT_PREFIX/.vorn-ready"
    say "3.13t: $(( $(now) - t0 )) s in all"
}

require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        say "needs root (debootstrap, chroot, mounts)"
        exit 2
    fi
}

cmd=${1:-ensure}
shift || true
case "$cmd" in
    path) echo "$root" ;;
    ensure)
        require_root; ready_root_locked_shared ;;
    ensure-313t)
        require_root; ready_root_locked_shared
        # The build only adds /opt/python3.13t: runs go on beside it, a second build waits.
        exec 8>"$roots/python3.13t.lock"; take_lock 8 "$roots/python3.13t.lock"
        build_313t ;;
    add)
        require_root; ready_root_locked_shared
        add_packages "$@" ;;
    run) require_root; run_in_root "$@" ;;
    *) say "unknown command: $cmd (ensure, ensure-313t, add PKG..., run CMD..., path)"; exit 2 ;;
esac
