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
mkdir -p "$scratch/bin" "$scratch/lava-bin" "$scratch/empty" "$scratch/silent"
ln -s "$SPI_JITTER" "$scratch/bin/spi_jitter"
ln -s "$JITTER_REPORT" "$scratch/bin/jitter_report"
# A jitter_report that accepts every trace and reports no figure.
ln -s "$SPI_JITTER" "$scratch/silent/spi_jitter"
printf '#!/bin/sh\necho "trace-rules pass"\n' > "$scratch/silent/jitter_report"
chmod +x "$scratch/silent/jitter_report"
# One that reports a trace of two periods, too short for jitter, and accepts any limit.
mkdir -p "$scratch/short"
ln -s "$SPI_JITTER" "$scratch/short/spi_jitter"
cat > "$scratch/short/jitter_report" << 'EOF'
#!/bin/sh
case " $* " in *" --help "*) exit 0 ;; esac
printf '%s\n' "periods 2 periods" "exec-p99 5.000 us" "exec-max 5 us" "jitter-p50 - us" \
    "jitter-p99 - us" "jitter-p99_9 - us" "jitter-max - us" "jitter-min - us" \
    "overruns 0 periods" "trace-rules pass" "max-jitter fail" "max-exec pass"
exit 2
EOF
chmod +x "$scratch/short/jitter_report"
# A spi_jitter that starts the program only once the background load has shown it started (it
# made the file LOAD_READY) or has ended (the script's status file exists), so that on a busy
# machine no load is still starting when the run ends. A guard of some 20 s, no measurement.
mkdir -p "$scratch/after-load"
ln -s "$JITTER_REPORT" "$scratch/after-load/jitter_report"
cat > "$scratch/after-load/spi_jitter" << EOF
#!/bin/sh
waited=0
while [ ! -e "\$LOAD_READY" ] && ! ls "\$TMPDIR"/spi-jitter.*/background.status > /dev/null 2>&1 \\
    && [ "\$waited" -lt 400 ]; do
    sleep 0.05
    waited=\$((waited + 1))
done
exec "$SPI_JITTER"
EOF
chmod +x "$scratch/after-load/spi_jitter"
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
# simulated device and its clock, and the variables of RUN_ENV, keeping its files in
# $scratch/NAME (or KEEP_DIR) and its temporary ones in $scratch/tmp/NAME; its output in
# $scratch/NAME.out, its exit status in STATUS.
RUN_ENV=()
KEEP_DIR=
run() {
    local name=$1 path_prefix=$2
    shift 2
    STATUS=0
    rm -f "$scratch/lava-calls"
    mkdir -p "$scratch/tmp/$name"
    env PATH="$path_prefix:$PATH" SPI_SIM_CLOCK=virtual LD_PRELOAD="$SIMULATOR" \
        TMPDIR="$scratch/tmp/$name" "${RUN_ENV[@]}" \
        dash "$SCRIPT" --run-seconds 0 --keep-dir "${KEEP_DIR:-$scratch/$name}" "$@" \
        > "$scratch/$name.out" 2>&1 || STATUS=$?
}

# The "spi-jitter: CASE RESULT [MEASUREMENT UNITS]" lines of a run, without the prefix.
results() { sed -n 's/^spi-jitter: \([a-z0-9_-]* \(pass\|fail\|skip\)\( .*\)\{0,1\}\)$/\1/p' "$scratch/$1.out"; }
result_of() { results "$1" | awk -v name="$2" '$1 == name { $1 = ""; sub(/^ /, ""); print }'; }
cases() { results "$1" | awk '{ print $1 }' | tr '\n' ' '; }
failed_cases() { results "$1" | awk '$2 == "fail" { print $1 }' | tr '\n' ' '; }
trace_lines() { wc -l < "$scratch/$1/trace_jitter.csv"; }

leftovers() { find "$scratch/tmp/$1" -mindepth 1 | tr '\n' ' '; }
# The states of the processes listed in FILE that still run (a zombie has ended).
running() {
    local pid
    for pid in $(cat "$1"); do ps -o stat= -p "$pid" | grep -v '^Z' || true; done
}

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
    -a -s "$scratch/within/report.txt" -a -s "$scratch/within/report.junit.xml"
check "the report printed in the log" grep -qx 'jitter-max 0 us' "$scratch/within.out"
check "no temporary files left: $(leftovers within)" test -z "$(leftovers within)"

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

echo "a keep directory that takes no files: the program never runs"
KEEP_DIR=/proc
run unwritable "$scratch/bin"
KEEP_DIR=
check "exit status 1 (found $STATUS)" test "$STATUS" = 1
check "run, trace-rules and both limits failed, nothing else reported: $(cases unwritable)" \
    test "$(failed_cases unwritable)" = "run trace-rules max-jitter max-exec " \
    -a "$(cases unwritable)" = "run trace-rules max-jitter max-exec "
check "the reason in the log" grep -qx 'spi-jitter: cannot write the trace and the reports to /proc' \
    "$scratch/unwritable.out"
check "no temporary files left: $(leftovers unwritable)" test -z "$(leftovers unwritable)"

echo "a jitter_report that reports no figures: no measurement passes without its value"
run silent "$scratch/silent"
check "exit status 1 (found $STATUS)" test "$STATUS" = 1
check "every limit and measurement failed: $(failed_cases silent)" \
    test "$(failed_cases silent)" = "${ALL_CASES#run trace-rules }"
check "none carries a measurement: $(results silent | awk 'NF > 2' | tr '\n' ' ')" \
    test -z "$(results silent | awk 'NF > 2')"

echo "a trace too short for jitter: its figures are skips without a measurement"
run short "$scratch/short"
check "exit status 1 (found $STATUS)" test "$STATUS" = 1
check "max-jitter failed, without a measurement ($(result_of short max-jitter))" \
    test "$(failed_cases short)" = "max-jitter " -a "$(result_of short max-jitter)" = fail
check "every jitter figure a skip: $(results short | awk '$2 == "skip" { print $1 }' | tr '\n' ' ')" \
    test "$(results short | awk '$2 == "skip" { print $0 }' | tr '\n' ' ')" \
    = "jitter-p50 skip jitter-p99 skip jitter-p99_9 skip jitter-max skip jitter-min skip "
check "the others carry their values" test "$(result_of short exec-max) $(result_of short periods)" \
    = "pass 5 us pass 2 periods"
check "the summary counts the skips" grep -qx 'spi-jitter: 7 passed, 1 failed, 5 skipped' \
    "$scratch/short.out"

echo "a background load"
# name|command|result|exit status|how the log says it ended: a load that runs until it is
# stopped (with a child of its own), one that ends early, one that cannot start.
while IFS='|' read -r name command result status ending; do
    RUN_ENV=(LOAD_READY="$scratch/$name.ready")
    run "$name" "$scratch/after-load" --background "$command"
    RUN_ENV=()
    check "$name: exit status $status (found $STATUS)" test "$STATUS" = "$status"
    check "$name: every case in order, background after run: $(cases "$name")" \
        test "$(cases "$name")" = "run background ${ALL_CASES#run }"
    check "$name: failed: '$(failed_cases "$name")'" \
        test "$(failed_cases "$name")" = "$([ "$result" = pass ] || echo "background ")"
    check "$name: the log says what ran" grep -qF "spi-jitter: background: started '$command' as process group" \
        "$scratch/$name.out"
    check "$name: the log says how it ended" grep -qxF "spi-jitter: background: '$command' $ending" \
        "$scratch/$name.out"
    check "$name: no temporary files left: $(leftovers "$name")" test -z "$(leftovers "$name")"
done << EOF
load|sleep 300 & echo \$! > $scratch/load.pids; echo \$\$ >> $scratch/load.pids; : > $scratch/load.ready; sleep 300|pass|0|ran until the run ended, then stopped
early|echo leaving; exit 3|fail|1|ended with exit status 3 before the run did; its last lines:
absent|no-such-load-command|fail|1|ended with exit status 127 before the run did; its last lines:
EOF
check "the stopped load's whole process group ended: '$(running "$scratch/load.pids")'" \
    test -z "$(running "$scratch/load.pids")" -a "$(wc -l < "$scratch/load.pids")" = 2
check "the early load's output in the log" grep -qx leaving "$scratch/early.out"

echo "a background load inside LAVA"
RUN_ENV=(LOAD_READY="$scratch/lava_load.ready")
run lava_load "$scratch/lava-bin:$scratch/after-load" --background ": > $scratch/lava_load.ready; sleep 300"
RUN_ENV=()
check "lava-test-case background --result pass" \
    grep -qx "lava-test-case background --result pass" "$scratch/lava-calls"

echo "the kernel's view recorded (--kernel-trace 1), by a stand-in spi_jitter_record"
# It leaves a recording of the emulated board with rt_hog beside the program, as the real one
# leaves its run's trace.dat beside trace_jitter.csv.
fixture=$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures/kernel_trace/disturbed" && pwd)
mkdir -p "$scratch/record-bin"
printf '#!/bin/sh\ncp "%s/trace.dat" "%s/trace_jitter.csv" .\necho "spi_jitter_record: trace.dat written, 0 events lost"\n' \
    "$fixture" "$fixture" > "$scratch/record-bin/spi_jitter_record"
chmod +x "$scratch/record-bin/spi_jitter_record"
run traced "$scratch/record-bin:$scratch/bin" --kernel-trace 1 --max-jitter-us 1000
if "$JITTER_REPORT" --kernel-trace /dev/null /dev/null 2>&1 | grep -q 'no kernel-trace support'; then
    explained=skip
else
    explained=pass
fi
check "exit status 0 (found $STATUS)" test "$STATUS" = 0
check "kernel-trace and kernel-trace-explained right after run: $(cases traced)" \
    test "$(cases traced)" = "run kernel-trace kernel-trace-explained ${ALL_CASES#run }"
check "kernel-trace: recorded, 0 events lost ($(result_of traced kernel-trace))" \
    test "$(result_of traced kernel-trace)" = "pass 0 events"
check "kernel-trace-explained: $explained ($(result_of traced kernel-trace-explained))" \
    test "$(result_of traced kernel-trace-explained)" = "$explained"
if [ "$explained" = pass ]; then
    check "the verdicts in the log name the disturber" \
        grep -q '^  verdict: preempted by rt_hog:[0-9]* \[RT 60\]' "$scratch/traced.out"
fi
check "trace.dat kept beside the trace" cmp -s "$fixture/trace.dat" "$scratch/traced/trace.dat"

echo "a recorder that does not end on SIGTERM: the watchdog ends the whole run"
# It ignores SIGTERM, as does what it started (a stand-in that sleeps); the grace is the script's
# 10 s.
mkdir -p "$scratch/hung-bin"
cat > "$scratch/hung-bin/spi_jitter_record" << EOF
#!/bin/sh
trap '' TERM
sleep 300 &
echo \$! > $scratch/hung.pids
echo \$\$ >> $scratch/hung.pids
wait
EOF
chmod +x "$scratch/hung-bin/spi_jitter_record"
run hung "$scratch/hung-bin:$scratch/bin" --kernel-trace 1 --run-seconds 1
check "the recorder and what it started ended: '$(running "$scratch/hung.pids")'" \
    test -z "$(running "$scratch/hung.pids")" -a "$(wc -l < "$scratch/hung.pids")" = 2
check "the log says the run was killed" \
    grep -qx 'spi-jitter: the program was ended by signal 9' "$scratch/hung.out"
check "run failed ($(result_of hung run))" test "$(result_of hung run)" = fail
# shellcheck disable=SC2046 # one pid a word
kill -KILL $(cat "$scratch/hung.pids") 2> /dev/null || true

echo "the script ended by SIGTERM mid-run: the run is stopped with it, never left going"
# A stand-in program that ends only on SIGINT, as spi_jitter does (perl, since a shell cannot
# trap the SIGINT it was started ignoring).
mkdir -p "$scratch/stopped-bin" "$scratch/tmp/stopped"
ln -s "$JITTER_REPORT" "$scratch/stopped-bin/jitter_report"
cat > "$scratch/stopped-bin/spi_jitter" << EOF
#!/usr/bin/perl
open(my \$pids, '>', '$scratch/stopped.pids') or die; print \$pids "\$\$\\n"; close(\$pids);
\$SIG{INT} = sub { exit 0 };
sleep 1 while 1;
EOF
chmod +x "$scratch/stopped-bin/spi_jitter"
env PATH="$scratch/stopped-bin:$PATH" TMPDIR="$scratch/tmp/stopped" \
    dash "$SCRIPT" --run-seconds 2 --keep-dir "$scratch/stopped" > "$scratch/stopped.out" 2>&1 &
script_pid=$!
for _ in $(seq 400); do [ -s "$scratch/stopped.pids" ] && break; sleep 0.05; done
kill -TERM "$script_pid"
STATUS=0
wait "$script_pid" || STATUS=$?
check "exit status 143 (found $STATUS)" test "$STATUS" = 143
check "the program was stopped with the script: '$(running "$scratch/stopped.pids")'" \
    test -s "$scratch/stopped.pids" -a -z "$(running "$scratch/stopped.pids")"
# shellcheck disable=SC2046 # one pid a word
kill -KILL $(cat "$scratch/stopped.pids") 2> /dev/null || true

echo "a soak (--soak-seconds): the cases of the pooled runs, with runs and coverage"
# spi_jitter_soak beside jitter_report, and a spi_jitter whose runs follow each other on the
# simulator's clock, 200 s apart.
mkdir -p "$scratch/soak-bin"
ln -s "$JITTER_REPORT" "$scratch/soak-bin/jitter_report"
ln -s "$(dirname "$SCRIPT")/../tools/spi_jitter_soak/spi_jitter_soak" "$scratch/soak-bin/spi_jitter_soak"
cat > "$scratch/soak-bin/spi_jitter" << EOF
#!/bin/sh
n=\$((\$(cat "$scratch/soak.count" 2> /dev/null || echo 0) + 1))
echo "\$n" > "$scratch/soak.count"
SPI_SIM_CLOCK_START_S=\$((1000 + 200 * n)) exec "$SPI_JITTER"
EOF
chmod +x "$scratch/soak-bin/spi_jitter"
run soak "$scratch/soak-bin" --soak-seconds 2
soak_runs=$(cat "$scratch/soak.count")
check "exit status 0 (found $STATUS)" test "$STATUS" = 0
check "every case in order, then runs and coverage: $(cases soak)" \
    test "$(cases soak)" = "${ALL_CASES}runs coverage "
check "none failed: $(failed_cases soak)" test -z "$(failed_cases soak)"
check "runs: the soak's $soak_runs ($(result_of soak runs))" \
    test "$(result_of soak runs)" = "pass $soak_runs runs" -a "$soak_runs" -ge 2
check "periods: every run's full trace ($(result_of soak periods))" \
    test "$(result_of soak periods)" = "pass $((soak_runs * 55189)) periods"
check "coverage below 100 % ($(result_of soak coverage))" \
    awk -v c="$(result_of soak coverage | awk '{ print $2 }')" 'BEGIN { exit !(c > 50 && c < 100) }'
check "the soak's folder is kept" test -f "$scratch/soak/soak/manifest"

echo "usage errors: nothing runs"
# arguments|the message's start
while IFS='|' read -r arguments message; do
    # shellcheck disable=SC2086 # each case is a list of words
    run usage "$scratch/bin" $arguments
    check "$arguments: exit status 2 (found $STATUS)" test "$STATUS" = 2
    check "$arguments: says '$message'" grep -qF -- "$message" "$scratch/usage.out"
    check "$arguments: the program never ran" test ! -e "$scratch/usage/console.txt"
done << 'EOF'
--run-seconds x|spi-jitter.sh: --run-seconds expects a whole number of seconds, found 'x'
--max-jitter-us -5|spi-jitter.sh: --max-jitter-us expects a whole number of us, found '-5'
--max-exec-us|spi-jitter.sh: --max-exec-us expects a value
--frobnicate|spi-jitter.sh: unknown argument: --frobnicate
--background|spi-jitter.sh: --background expects a value
--kernel-trace yes|spi-jitter.sh: --kernel-trace expects 0 or 1, found 'yes'
--soak-seconds 1h|spi-jitter.sh: --soak-seconds expects a whole number of seconds, found '1h'
--soak-seconds 60 --kernel-trace 1|spi-jitter.sh: --soak-seconds goes without --kernel-trace 1
--max-jitter-us 99999999999|spi-jitter.sh: --max-jitter-us expects a whole number from -2500 to 2147483647
--max-exec-us 2147483648|spi-jitter.sh: --max-exec-us expects a whole number from 0 to 2147483647
EOF

echo "lava/spi-jitter.sh: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
