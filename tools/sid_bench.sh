#!/usr/bin/env bash
# make bench's part in the Debian unstable root: CPython 3.14's import against its floors, its
# operations and its footprint, measured inside the root (tools/sid_root.sh) into BUILD_DIR,
# whose rows.json the host's bench/run_bench.py adds to its table.
#   sid_bench.sh BUILD_DIR
# Where the root cannot be had, one line says so and no rows are written.
set -uo pipefail
build=${1:?usage: sid_bench.sh BUILD_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
checkout=$(dirname "$here")
cd "$checkout" || exit 1

if [ "${VORN_IN_SID_ROOT:-}" = 1 ]; then
    export VORN_PYTHONS=/usr/bin/python3.14
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON >/dev/null || exit 1
    cmake --build "$build" -j"${JOBS:-2}" --target vorn_bench >/dev/null || exit 1
    exec python3.14 bench/run_bench.py --build "$build" --rows-out "$build/rows.json" --report-only "${@:2}"
fi

skip() { echo "bench: skipped CPython 3.14: $*" >&2; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "making the Debian unstable root needs root"
[ "${VORN_SID:-1}" = 0 ] && skip "VORN_SID=0"
mkdir -p "$build"
rm -f "$build/rows.json"
"$here/sid_root.sh" ensure >"$build/sid-root.log" 2>&1 \
    || skip "the Debian unstable root could not be made (see $build/sid-root.log)"
# Instruction counts and the operations program need these, only here.
"$here/sid_root.sh" add valgrind libbenchmark-dev >>"$build/sid-root.log" 2>&1 \
    || echo "bench: valgrind or Google Benchmark could not be installed in the root: rows left out" >&2
"$here/sid_root.sh" run env VORN_IN_SID_ROOT=1 bash tools/sid_bench.sh "$@" \
    || { echo "bench: the CPython 3.14 bench failed in the Debian unstable root" >&2; exit 1; }
