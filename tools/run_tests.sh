#!/usr/bin/env bash
# Runs every registered test with ctest and ends with ctest's summary line, whatever ctest lists after it.
#   run_tests.sh BUILD_DIR [JOBS [SID_BUILD_DIR]]
# With SID_BUILD_DIR, the suite then runs again in the Debian unstable root on CPython 3.14, 3.15
# and 3.13t (tools/sid_suite.sh), and the last line sums both runs in ctest's words; a root that
# cannot be made here is skipped with one line, and the host's summary stays last.
set -uo pipefail
build=${1:?usage: run_tests.sh BUILD_DIR [JOBS [SID_BUILD_DIR]]}
jobs=${2:-2}
sid_build=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

summary_of() {  # log -> ctest's last summary line, or nothing
    grep -E '^[0-9]+% tests passed' "$1" 2>/dev/null | tail -n 1
}

log="$build/ctest-output.log"
(cd "$build" && ctest -j"$jobs" --output-on-failure) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(summary_of "$log")

if [ -z "$sid_build" ]; then
    # ctest prints skipped tests after its summary; repeat the summary so it comes last.
    echo
    echo "${summary:-ctest printed no summary (exit status $status)}"
    exit "$status"
fi

bash "$here/sid_suite.sh" "$sid_build" "$jobs"
sid_status=$?
echo
if [ "$sid_status" -eq 3 ]; then
    echo "${summary:-ctest printed no summary (exit status $status)}"
    exit "$status"
fi
sid_summary=$(summary_of "$sid_build/ctest-output.log")
echo "host (pyenv and Debian's python3): ${summary:-no summary (exit status $status)}"
echo "Debian unstable root (3.14, 3.15, 3.13t): ${sid_summary:-no summary (exit status $sid_status)}"
if [ -z "$summary" ] || [ -z "$sid_summary" ]; then
    echo "ctest printed no summary: host exit status $status, Debian unstable root exit status $sid_status"
    exit 1
fi
count() {  # summary -> "failed total"; ctest leaves out the failed count when it is zero
    sed -nE -e 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' \
        -e 's/^[0-9]+% tests passed out of ([0-9]+).*/0 \1/p' <<<"$1"
}
read -r failed total <<<"$(count "$summary")"
read -r sid_failed sid_total <<<"$(count "$sid_summary")"
failed=$(( failed + sid_failed ))
total=$(( total + sid_total ))
percent=$(( total > 0 ? (total - failed) * 100 / total : 0 ))
# Never round a failing run up to 100%.
[ "$failed" -gt 0 ] && [ "$percent" -eq 100 ] && percent=99
# In ctest's own words for the same counts.
if [ "$failed" -eq 0 ]; then
    echo "100% tests passed, 0 tests failed out of $total"
else
    echo "$percent% tests passed, $failed tests failed out of $total"
fi
[ "$status" -eq 0 ] && [ "$sid_status" -eq 0 ]
