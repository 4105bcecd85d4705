#!/usr/bin/env bash
# Idempotent set-up of what the Windows build and tests need on Debian bookworm: the mingw-w64
# cross compiler (Debian 12's, linking msvcrt.dll), GoogleTest's source for the unit programs, and
# Wine to run the official Windows CPython.
# Optional: when they cannot be had, it says so in one line and exits 3, and the Windows part of
# the suite is skipped.
set -uo pipefail

PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest)

missing=()
for pkg in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=(sudo -n)
else
    echo "setup_windows.sh: missing ${missing[*]}, and not root: the Windows part is skipped" >&2
    exit 3
fi

echo "setup_windows.sh: installing ${missing[*]}" >&2
APT_OPTS=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
"${SUDO[@]}" apt-get "${APT_OPTS[@]}" update -qq >/dev/null 2>&1
if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTS[@]}" install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
    echo "setup_windows.sh: apt-get could not install ${missing[*]}: the Windows part is skipped" >&2
    exit 3
fi
