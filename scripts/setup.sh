#!/usr/bin/env bash
# Idempotent machine set-up for Debian bookworm: installs with apt-get only the packages vorn needs that are missing.
#   setup.sh [PKG...]   also these, which only some targets need (make sanitize: valgrind; make bench:
#                       valgrind and libbenchmark-dev)
#   setup.sh --windows  what the Windows place needs instead (devtools runs it): the mingw-w64 cross
#                       compiler (Debian 12's, linking msvcrt.dll), GoogleTest's source for the unit
#                       programs, and Wine to run the official Windows CPython. Optional: when they
#                       cannot be had it says so in one line and exits 3, and that place is skipped.
set -euo pipefail

OPTIONAL=
if [ "${1:-}" = "--windows" ]; then
    OPTIONAL="the Windows part is skipped"
    PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest)
else
PACKAGES=(
    # Serving the Django project through Debian's Python.
    python3 python3-venv python3-django python3-asgiref
    python3-uvicorn python3-daphne python3-hypercorn
    # Building the native extension and its unit tests.
    python3-dev cmake g++ make binutils libgtest-dev
    # The shell linter make test runs over the checkout's scripts (ruff comes from a cached venv).
    shellcheck
    # Poking at and loading a running server.
    curl wrk
    # Deployment (tests/deploy): the reverse proxy, the hosts' network namespaces, the test's own
    # TLS certificate and the unprivileged switch of the hosts; the scanner of the site's TLS and
    # the unit's sandbox rating (systemd-analyze).
    nginx iproute2 openssl util-linux testssl.sh systemd
    # Hosts that boot a real systemd (tests/deploy/booted.py): systemd-nspawn boots the cached
    # Debian 12 root that debootstrap makes (devtools/places/systemd_root.sh), reached over ssh.
    systemd-container openssh-client
    # The fleet's balancer behind nginx, driven at run time through its admin socket; Debian's own
    # Ansible, which the booted unit's host is installed with (the fleet uses pip's newer one).
    haproxy socat ansible-core
    # The Debian arm64 root (devtools/places/arm_root.sh): made by debootstrap, its programs run through
    # qemu's binfmt handler; its tarball is zstd.
    debootstrap qemu-user-static binfmt-support zstd
    "$@"
)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
    # dpkg-query fails for unknown packages and reports removed-but-configured ones; both count as missing.
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    if [ "$status" != "install ok installed" ]; then
        missing+=("$pkg")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif [ -n "$OPTIONAL" ] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=(sudo -n)
elif [ -n "$OPTIONAL" ]; then
    echo "setup.sh: missing ${missing[*]}, and not root: $OPTIONAL" >&2
    exit 3
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    echo "setup.sh: missing packages (${missing[*]}) and not root, with no sudo to install them" >&2
    exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt/dpkg run instead of failing on its lock.
APT_OPTS=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
# nginx's package starts Debian's default site on port 80; the project runs nginx only with its
# own configuration, so services are kept from starting during this install (unless the machine
# already has a policy of its own).
POLICY=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\n# setup.sh: no service starts during the install\nexit 101\n' | "${SUDO[@]}" tee "$POLICY" >/dev/null
    "${SUDO[@]}" chmod 755 "$POLICY"
    trap '"${SUDO[@]}" rm -f "$POLICY"' EXIT
fi
install() {
    "${SUDO[@]}" apt-get "${APT_OPTS[@]}" update -qq &&
        "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTS[@]}" install -y -qq \
            --no-install-recommends "${missing[@]}"
}
if [ -z "$OPTIONAL" ]; then
    install
elif ! install >/dev/null 2>&1; then
    echo "setup.sh: apt-get could not install ${missing[*]}: $OPTIONAL" >&2
    exit 3
fi

# Recheck: apt-get can exit 0 while leaving a package half-configured.
still=()
for pkg in "${missing[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || still+=("$pkg")
done
if [ "${#still[@]}" -ne 0 ]; then
    echo "setup.sh: still not installed: ${still[*]}${OPTIONAL:+: $OPTIONAL}" >&2
    [ -n "$OPTIONAL" ] && exit 3
    exit 1
fi
