#!/usr/bin/env bash
# lava/spi-jitter.sh on this host, outside LAVA and with a stand-in lava-test-case, running the
# built spi_jitter on the simulated device under its deterministic clock until the trace is full:
# the result lines, the exit status and the calls LAVA would receive.
#
# Usage: test_spi_jitter_script.sh SPI_JITTER JITTER_REPORT SIMULATOR_LIBRARY
# Exit status 0 when every check passes, 1 when one fails, 77 (skipped) without the right to
# real-time scheduling.
set -euo pipefail

SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/lava/spi-jitter.sh
SPI_JITTER=$1
JITTER_REPORT=$2
SIMULATOR=$3

if ! chrt -f 55 true 2> /dev/null; then
    echo "SKIP: this process may not use SCHED_FIFO priority 55, which spi_jitter needs"
    exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Both programs on PATH, where the script looks by default, as the package installs them.
mkdir -p "$scratch/bin" "$scratch/lava-bin" "$scratch/empty"
ln -s "$SPI_JITTER" "$scratch/bin/spi_jitter"
ln -s "$JITTER_REPORT" "$scratch/bin/jitter_report"
# LAVA's lava-test-case and lava-test-reference, recording their arguments one call a line.
for helper in lava-test-case lava-test-reference; do
    # shellcheck disable=SC2016 # the stand-in expands $0 and $* itself
    printf '#!/bin/sh\necho "$0 $*" | sed "s#^.*/##" >> "%s/lava-calls"\n' "$scratch" \
        > "$scratch/lava-bin/$helper"
    chmod +x "$scratch/lava-bin/$helper"
done

# check DESCRIPTION COMMAND...: one pass or FAIL line, counted in PASSED and FAILED.
# shellcheck source=tests/shlib/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/../shlib/checks.sh"

# run NAME PATH_PREFIX ARGUMENT...: the script under dash (as on a busybox board) with the
# simulated device and its clock, and the variables of RUN_ENV; its output in $scratch/NAME.out,
# its exit status in STATUS.
RUN_ENV=()
run() {
    local name=$1 path_prefix=$2
    shift 2
    STATUS=0
    rm -f "$scratch/lava-calls"
    env PATH="$path_prefix:$PATH" SPI_SIM_CLOCK=virtual LD_PRELOAD="$SIMULATOR" "${RUN_ENV[@]}" \
        dash "$SCRIPT" --run-seconds 0 --keep-dir "$scratch/$name" "$@" \
        > "$scratch/$name.out" 2>&1 || STATUS=$?
}

# The "spi-jitter: CASE RESULT [MEASUREMENT UNITS]" lines of a run, without the prefix.
results() { sed -n 's/^spi-jitter: \([a-z0-9_-]* \(pass\|fail\)\( .*\)\{0,1\}\)$/\1/p' "$scratch/$1.out"; }
result_of() { results "$1" | awk -v name="$2" '$1 == name { $1 = ""; sub(/^ /, ""); print }'; }
cases() { results "$1" | awk '{ print $1 }' | tr '\n' ' '; }
failed_cases() { results "$1" | awk '$2 == "fail" { print $1 }' | tr '\n' ' '; }
trace_lines() { wc -l < "$scratch/$1/trace_jitter.csv"; }

ALL_CASES="run trace-rules max-jitter max-exec jitter-p50 jitter-p99 jitter-p99_9 jitter-max jitter-min exec-p99 exec-max overruns periods "

echo "within the default limits, outside LAVA"
run within "$scratch/bin"
check "exit status 0 (found $STATUS)" test "$STATUS" = 0
check "every case in order: $(cases within)" test "$(cases within)" = "$ALL_CASES"
check "none failed: $(failed_cases within)" test -z "$(failed_cases within)"
check "periods: the full trace's $(trace_lines within) lines ($(result_of within periods))" \
    test "$(result_of within periods)" = "pass $(trace_lines within) periods"
# Under the deterministic clock every exchange takes the same time and every period ends on
# its grid point.
check "jitter 0 throughout ($(result_of within jitter-max), p99.9 $(result_of within jitter-p99_9))" \
    test "$(result_of within jitter-max) $(result_of within jitter-min) $(result_of within jitter-p99_9)" \
    = "pass 0 us pass 0 us pass 0.000 us"
exec_max=$(result_of within exec-max | awk '{ print $2 }')
check "max-exec carries the worst execution time ($exec_max us)" \
    test "$(result_of within max-exec)" = "pass $exec_max us"
check "execution time constant: p99 equals max" \
    test "$(result_of within exec-p99)" = "pass $exec_max.000 us"
check "the trace and the reports kept" test -s "$scratch/within/trace_jitter.csv" \
    -a -s "$scratch/within/report.json" -a -s "$scratch/within/report.junit.xml"
check "the text report printed in the log" grep -q '^result: PASS$' "$scratch/within.out"

echo "an execution time limit below every period, outside LAVA"
run too_low "$scratch/bin" --max-exec-us 1
check "exit status 1 (found $STATUS)" test "$STATUS" = 1
check "max-exec failed and nothing else: $(failed_cases too_low)" test "$(failed_cases too_low)" = "max-exec "
check "its measurement is the worst execution time ($(result_of too_low max-exec))" \
    test "$(result_of too_low max-exec)" = "fail $exec_max us"
check "the summary counts one failure" grep -qx 'spi-jitter: 12 passed, 1 failed' "$scratch/too_low.out"

echo "the same inside LAVA (lava-test-case on PATH)"
run lava "$scratch/lava-bin:$scratch/bin" --max-exec-us 1
check "exit status 0: the test cases carry the verdict (found $STATUS)" test "$STATUS" = 0
check "lava-test-case max-exec --result fail --measurement $exec_max --units us" \
    grep -qx "lava-test-case max-exec --result fail --measurement $exec_max --units us" "$scratch/lava-calls"
check "lava-test-case run --result pass" grep -qx "lava-test-case run --result pass" "$scratch/lava-calls"
check "one call per case, in order" test "$(awk '{ print $2 }' "$scratch/lava-calls" | tr '\n' ' ')" = "$ALL_CASES"
check "no result lines of its own" test -z "$(results lava)"

echo "no device: every exchange fails, and the program says so in its exit status"
RUN_ENV=(SPI_SIM_ABSENT=1)
run absent "$scratch/bin"
RUN_ENV=()
check "exit status 1 (found $STATUS)" test "$STATUS" = 1
check "run failed and nothing else: $(failed_cases absent)" test "$(failed_cases absent)" = "run "
check "the program's count of failed periods in the log" \
    grep -q '^\[ERROR\] device not set up, [0-9]* of [0-9]* periods failed$' "$scratch/absent.out"

echo "the programs not where --program-dir says"
run missing "$scratch/bin" --program-dir "$scratch/empty"
check "exit status 1 (found $STATUS)" test "$STATUS" = 1
check "run, trace-rules and both limits failed: $(failed_cases missing)" \
    test "$(failed_cases missing)" = "run trace-rules max-jitter max-exec "

echo "usage errors"
for arguments in "--run-seconds x" "--max-jitter-us -5" "--max-exec-us" "--frobnicate"; do
    # shellcheck disable=SC2086 # each case is a list of words
    run usage "$scratch/bin" $arguments
    check "$arguments: exit status 2 (found $STATUS)" test "$STATUS" = 2
done

echo "lava/spi-jitter.sh: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
