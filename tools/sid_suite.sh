#!/usr/bin/env bash
# Builds vorn for the Debian unstable root's interpreters (CPython 3.14, 3.15 and the
# free-threaded 3.13t) and runs the whole suite on them inside the root, through the same
# CMake and ctest as on the host, in its own build directory.
#   sid_suite.sh BUILD_DIR [JOBS]
# Exit status: ctest's; 3 when the root cannot be had here (one line on stderr says why).
#   sid_suite.sh --prepare BUILD_DIR
# only makes the root and 3.13t, quietly (make test starts it beside the host's build; the
# suite's own run then waits on the root's lock instead of doing the work twice).
set -uo pipefail
if [ "${1:-}" = --prepare ]; then
    build=${2:?usage: sid_suite.sh --prepare BUILD_DIR}
    [ "$(id -u)" -eq 0 ] && [ "${VORN_SID:-1}" != 0 ] || exit 0
    mkdir -p "$build"
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
    { "$here/sid_root.sh" ensure && "$here/sid_root.sh" ensure-313t; } >"$build/sid-prepare.log" 2>&1
    exit 0
fi
build=${1:?usage: sid_suite.sh BUILD_DIR [JOBS]}
jobs=${2:-2}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
checkout=$(dirname "$here")

if [ "${VORN_IN_SID_ROOT:-}" = 1 ]; then
    # Inside the root. The build goes on past a target that fails, so one interpreter's
    # failure still leaves the others tested; its tests then fail for want of the module.
    cd "$checkout" || exit 1
    export VORN_PYTHONS
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
        "-DVORN_SERVER_INTERPRETERS=py314;py315;py313t" \
        -DVORN_SERVER_PATH=/usr/lib/python3/dist-packages -DVORN_INSTALLED_TESTS=OFF >/dev/null || exit 1
    cmake --build "$build" -j"$jobs" -- -k || echo "sid_suite: some targets failed to build; their tests fail below" >&2
    exec bash tools/run_tests.sh "$build" "$jobs"
fi

skip() { echo "sid_suite: skipped the CPython 3.14, 3.15 and 3.13t suite: $*" >&2; exit 3; }
[ "$(id -u)" -eq 0 ] || skip "making the Debian unstable root needs root"
[ "${VORN_SID:-1}" = 0 ] && skip "VORN_SID=0"

root_log=$build/sid-root.log
mkdir -p "$build"
rm -f "$build/ctest-output.log"  # a stale summary must never stand in for this run
"$here/sid_root.sh" ensure >"$root_log" 2>&1 || skip "the Debian unstable root could not be made (see $root_log)"
pythons="/usr/bin/python3.14 /usr/bin/python3.15"
if "$here/sid_root.sh" ensure-313t >>"$root_log" 2>&1; then
    pythons="$pythons /opt/python3.13t/bin/python3.13t"
else
    echo "sid_suite: skipped CPython 3.13t: it could not be built (see $root_log)" >&2
fi
cat "$root_log" >&2
cd "$checkout" || exit 1
VORN_PYTHONS=$pythons "$here/sid_root.sh" run env VORN_IN_SID_ROOT=1 VORN_PYTHONS="$pythons" \
    bash tools/sid_suite.sh "$build" "$jobs"
