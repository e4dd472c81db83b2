#!/usr/bin/env bash
# lava/spi-jitter.sh on this host, outside LAVA and with a stand-in lava-test-case, running the
# built spi_jitter on the simulated device under its deterministic clock until the trace is full:
# the result lines, the exit status and the calls LAVA would receive.
#
# Usage: test_lava_script.sh SPI_JITTER JITTER_REPORT SIMULATOR_LIBRARY
# Exit status 0 when every check passes, 1 when one fails, 77 (skipped) without the right to
# real-time scheduling, or not root (after the other checks have passed: a full disk needs a
# tmpfs of its own).
set -euo pipefail

SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/lava/spi-jitter.sh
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
ln -s "$(dirname "$SCRIPT")/../tools/spi_jitter_system/spi_jitter_system" "$scratch/bin/spi_jitter_system"
# A jitter_report that accepts every trace and reports no figure. The stand-ins name the real
# one's measurements, which the script asks for before anything runs.
ln -s "$SPI_JITTER" "$scratch/silent/spi_jitter"
# shellcheck disable=SC2016 # the stand-in expands $1 and $@ itself
printf '#!/bin/sh\n[ "$1" != --lava-cases ] || exec "%s" "$@"\necho "trace-rules pass"\n' \
    "$JITTER_REPORT" > "$scratch/silent/jitter_report"
chmod +x "$scratch/silent/jitter_report"
# One that reports a trace of two periods, too short for jitter, and accepts any limit.
mkdir -p "$scratch/short"
ln -s "$SPI_JITTER" "$scratch/short/spi_jitter"
{
    # shellcheck disable=SC2016 # the stand-in expands $1 and $@ itself
    printf '#!/bin/sh\n[ "$1" != --lava-cases ] || exec "%s" "$@"\n' "$JITTER_REPORT"
    cat << 'EOF'
case " $* " in *" --help "*) exit 0 ;; esac
printf '%s\n' "periods 2 periods" "exec-p99 5.000 us" "exec-max 5 us" "jitter-p50 - us" \
    "jitter-p99 - us" "jitter-p99_9 - us" "jitter-max - us" "jitter-min - us" \
    "overruns 0 periods" "trace-rules pass" "max-jitter fail" "max-exec pass"
exit 2
EOF
} > "$scratch/short/jitter_report"
chmod +x "$scratch/short/jitter_report"
# A spi_jitter that starts the program only once the background load has shown it started (it
# made the file LOAD_READY) or has ended (the script's status file exists), so that on a busy
# machine no load is still starting when the run ends. A guard of some 60 s, no measurement.
mkdir -p "$scratch/after-load"
ln -s "$JITTER_REPORT" "$scratch/after-load/jitter_report"
cat > "$scratch/after-load/spi_jitter" << EOF
#!/bin/sh
waited=0
while [ ! -e "\$LOAD_READY" ] && ! ls "\$TMPDIR"/spi-jitter.*/background.status > /dev/null 2>&1 \\
    && [ "\$waited" -lt 1200 ]; do
    sleep 0.05
    waited=\$((waited + 1))
done
exec "$SPI_JITTER"
EOF
chmod +x "$scratch/after-load/spi_jitter"
# A spi_jitter that records the CPUs it may run on before it runs.
mkdir -p "$scratch/placed"
ln -s "$JITTER_REPORT" "$scratch/placed/jitter_report"
printf '#!/bin/sh\nawk %s /proc/self/status > "%s/placed.cpus"\nexec "%s"\n' \
    "'/^Cpus_allowed_list:/ { print \$2 }'" "$scratch" "$SPI_JITTER" > "$scratch/placed/spi_jitter"
chmod +x "$scratch/placed/spi_jitter"
# LAVA's lava-test-case and lava-test-reference, recording their arguments one call a line.
for helper in lava-test-case lava-test-reference; do
    # shellcheck disable=SC2016 # the stand-in expands $0 and $* itself
    printf '#!/bin/sh\necho "$0 $*" | sed "s#^.*/##" >> "%s/lava-calls"\n' "$scratch" \
        > "$scratch/lava-bin/$helper"
    chmod +x "$scratch/lava-bin/$helper"
done

# check DESCRIPTION COMMAND...: one pass or FAIL line, counted in PASSED and FAILED.
# shellcheck source=tests/shlib/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/shlib/checks.sh"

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
    results "$name" >> "$scratch/all-results"
    [ ! -f "$scratch/lava-calls" ] || cat "$scratch/lava-calls" >> "$scratch/all-lava-calls"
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

# The measurements are the figures jitter_report marks as LAVA cases, "name unit" a line, in its
# order; the verdicts and the limits' measurements come first.
MEASUREMENTS=$("$JITTER_REPORT" --lava-cases)
ALL_CASES="run trace-rules max-jitter max-exec max-jitter-us max-exec-us $(awk '{ print $1 }' <<< "$MEASUREMENTS" | tr '\n' ' ')"
# The measurement cases of a run and their units, "name unit" a line.
measurements() {
    results "$1" | awk 'NF == 4 && $1 != "max-jitter-us" && $1 != "max-exec-us" { print $1, $4 }'
}

echo "within the default limits, outside LAVA"
run within "$scratch/bin"
check "exit status 0 (found $STATUS)" test "$STATUS" = 0
check "every case in order: $(cases within)" test "$(cases within)" = "$ALL_CASES"
check "the measurements are jitter_report's, each in its unit: $(measurements within | tr '\n' ' ')" \
    test "$(measurements within)" = "$MEASUREMENTS" -a -n "$MEASUREMENTS"
check "none failed: $(failed_cases within)" test -z "$(failed_cases within)"
check "periods: the full trace's $(trace_lines within) lines ($(result_of within periods))" \
    test "$(result_of within periods)" = "pass $(trace_lines within) periods"
# Under the deterministic clock every exchange takes the same time and every period ends on
# its grid point.
check "jitter 0 throughout ($(result_of within jitter-max), p99.9 $(result_of within jitter-p99_9))" \
    test "$(result_of within jitter-max) $(result_of within jitter-min) $(result_of within jitter-p99_9)" \
    = "pass 0 us pass 0 us pass 0.000 us"
exec_max=$(result_of within exec-max | awk '{ print $2 }')
check "max-exec passed, max-exec-us carries the worst execution time ($exec_max us)" \
    test "$(result_of within max-exec) / $(result_of within max-exec-us)" = "pass / pass $exec_max us"
check "execution time constant: p99 equals max" \
    test "$(result_of within exec-p99)" = "pass $exec_max.000 us"
check "the trace and the reports kept" test -s "$scratch/within/trace_jitter.csv" \
    -a -s "$scratch/within/report.txt" -a -s "$scratch/within/report.junit.xml"
check "the report printed in the log" grep -qx 'jitter-max 0 us' "$scratch/within.out"
version=$("$SPI_JITTER" --version | awk '{ print $NF }')
check "the system's facts, every one in its order: $(awk '{ print $1 }' "$scratch/within/system.txt" | tr '\n' ' ')" \
    test "$(awk '{ print $1 }' "$scratch/within/system.txt" | tr '\n' ' ')" \
    = "kernel-release kernel-version preempt-rt kernel-cmdline dt-model machine cpus clocksource program-version program-build "
check "program-build: this host's dynamic build ($(grep '^program-build ' "$scratch/within/system.txt"))" \
    grep -qE '^program-build dynamic /.*/ld-' "$scratch/within/system.txt"
check "the system's facts kept beside the trace, and in the report and the JUnit file" \
    test "$(grep -c "^program-version $version$" "$scratch/within/system.txt")" = 1 \
    -a "$(grep -c "^system-program-version $version$" "$scratch/within/report.txt")" = 1 \
    -a "$(grep -c "<property name=\"program-version\" value=\"$version\"/>" "$scratch/within/report.junit.xml")" = 1
check "no temporary files left: $(leftovers within)" test -z "$(leftovers within)"

echo "--cpu 0: the program placed on CPU 0 by taskset"
run placed "$scratch/placed" --cpu 0
check "exit status 0 (found $STATUS), none failed: $(failed_cases placed)" \
    test "$STATUS" = 0 -a -z "$(failed_cases placed)"
check "the program could run on CPU 0 alone ($(cat "$scratch/placed.cpus" 2>/dev/null))" \
    file_is "$scratch/placed.cpus" 0
run unplaced "$scratch/placed"
check "without --cpu, on every CPU of this host ($(cat "$scratch/placed.cpus" 2>/dev/null))" \
    file_is "$scratch/placed.cpus" "$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"

echo "an execution time limit below every period, outside LAVA"
run too_low "$scratch/bin" --max-exec-us 1
check "exit status 1 (found $STATUS)" test "$STATUS" = 1
check "max-exec failed and nothing else: $(failed_cases too_low)" test "$(failed_cases too_low)" = "max-exec "
check "the verdict without a measurement, which max-exec-us carries ($(result_of too_low max-exec) / $(result_of too_low max-exec-us))" \
    test "$(result_of too_low max-exec) / $(result_of too_low max-exec-us)" = "fail / pass $exec_max us"
check "the summary counts one failure" grep -qx 'spi-jitter: 14 passed, 1 failed' "$scratch/too_low.out"

echo "the same inside LAVA (lava-test-case on PATH)"
run lava "$scratch/lava-bin:$scratch/bin" --max-exec-us 1
check "exit status 0: the test cases carry the verdict (found $STATUS)" test "$STATUS" = 0
check "lava-test-case max-exec --result fail" \
    grep -qx "lava-test-case max-exec --result fail" "$scratch/lava-calls"
check "lava-test-case max-exec-us --result pass --measurement $exec_max --units us" \
    grep -qx "lava-test-case max-exec-us --result pass --measurement $exec_max --units us" "$scratch/lava-calls"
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

# A jitter_report that names no measurements (one from before --lava-cases).
mkdir -p "$scratch/unnamed"
ln -s "$SPI_JITTER" "$scratch/unnamed/spi_jitter"
printf '#!/bin/sh\ncase " $* " in *" --help "*) exit 0 ;; esac\nexit 1\n' > "$scratch/unnamed/jitter_report"
chmod +x "$scratch/unnamed/jitter_report"
# name|programs|keep directory|the reason in the log: what keeps the program from ever running.
while IFS='|' read -r name programs keep reason; do
    echo "$name: the program never runs"
    KEEP_DIR=$keep
    run "$name" "$programs"
    KEEP_DIR=
    check "$name: exit status 1 (found $STATUS)" test "$STATUS" = 1
    check "$name: run, trace-rules and both limits failed, nothing else reported: $(cases "$name")" \
        test "$(failed_cases "$name")" = "run trace-rules max-jitter max-exec " \
        -a "$(cases "$name")" = "run trace-rules max-jitter max-exec "
    check "$name: the reason in the log" grep -qE "$reason" "$scratch/$name.out"
    check "$name: no trace written" test ! -e "${keep:-$scratch/$name}/trace_jitter.csv"
    check "$name: no temporary files left: $(leftovers "$name")" test -z "$(leftovers "$name")"
done << EOF
unnamed|$scratch/unnamed||^spi-jitter: .*/jitter_report names no measurements
unwritable|$scratch/bin|/proc|^spi-jitter: cannot write the trace and the reports to /proc$
EOF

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
    = "max-jitter-us skip jitter-min skip jitter-p50 skip jitter-p99 skip jitter-p99_9 skip jitter-max skip "
check "the others carry their values" test "$(result_of short exec-max) $(result_of short periods)" \
    = "pass 5 us pass 2 periods"
check "the summary counts the skips" grep -qx 'spi-jitter: 8 passed, 1 failed, 6 skipped' \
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
flood|: > $scratch/flood.ready; yes|pass|0|ran until the run ended, then stopped
early|echo leaving; exit 3|fail|1|ended with exit status 3 before the run did; its last lines:
absent|no-such-load-command|fail|1|ended with exit status 127 before the run did; its last lines:
EOF
check "the stopped load's whole process group ended: '$(running "$scratch/load.pids")'" \
    test -z "$(running "$scratch/load.pids")" -a "$(wc -l < "$scratch/load.pids")" = 2
check "the early load's output in the log" grep -qx leaving "$scratch/early.out"
check "a load that writes without pause: only the end of its output kept ($(wc -c < "$scratch/flood/background.txt") bytes)" \
    test "$(wc -c < "$scratch/flood/background.txt")" = 65536 -a "$(sort -u "$scratch/flood/background.txt")" = y

echo "a load whose exit status cannot be saved: the disk is full"
# The scratch directory on a tmpfs of its own, which the load fills before it ends.
if [ "$(id -u)" = 0 ] && unshare --mount true 2> /dev/null; then
    mkdir -p "$scratch/tmp/full"
    command="head -c 1048576 /dev/zero > \$TMPDIR/fill; exit 3"
    STATUS=0
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare --mount sh -c 'mount -t tmpfs -o size=256k tmpfs "$1" && shift && exec "$@"' full \
        "$scratch/tmp/full" env PATH="$scratch/after-load:$PATH" SPI_SIM_CLOCK=virtual \
        LD_PRELOAD="$SIMULATOR" TMPDIR="$scratch/tmp/full" dash "$SCRIPT" --run-seconds 0 \
        --keep-dir "$scratch/full" --background "$command" > "$scratch/full.out" 2>&1 || STATUS=$?
    check "full disk: the load's status unknown, not blank" grep -qxF \
        "spi-jitter: background: '$command' ended with exit status unknown (it could not be saved) before the run did; its last lines:" \
        "$scratch/full.out"
    check "full disk: background failed" test "$(result_of full background)" = fail
else
    skipped="a load whose exit status cannot be saved needs root, to mount a tmpfs"
fi

echo "a background load inside LAVA"
RUN_ENV=(LOAD_READY="$scratch/lava_load.ready")
run lava_load "$scratch/lava-bin:$scratch/after-load" --background ": > $scratch/lava_load.ready; sleep 300"
RUN_ENV=()
check "lava-test-case background --result pass" \
    grep -qx "lava-test-case background --result pass" "$scratch/lava-calls"

echo "the kernel's view recorded (--kernel-trace 1), by a stand-in spi_jitter_record"
# It leaves a recording of the emulated board with rt_hog beside the program, as the real one
# leaves its run's trace.dat beside trace_jitter.csv.
fixture=$(cd "$(dirname "${BASH_SOURCE[0]}")/fixtures/kernel_trace/disturbed" && pwd)
mkdir -p "$scratch/record-bin"
printf '#!/bin/sh\ncp "%s/trace.dat" "%s/trace_jitter.csv" .\n' \
    "$fixture" "$fixture" > "$scratch/record-bin/spi_jitter_record"
chmod +x "$scratch/record-bin/spi_jitter_record"
run traced "$scratch/record-bin:$scratch/bin" --kernel-trace 1 --max-jitter-us 1000
if "$JITTER_REPORT" --kernel-trace /dev/null /dev/null 2>&1 | grep -q 'no kernel-trace support'; then
    explained=skip
else
    explained=pass
fi
check "exit status 0 (found $STATUS)" test "$STATUS" = 0
check "the kernel's cases right after run: $(cases traced)" \
    test "$(cases traced)" = "run kernel-trace kernel-trace-explained kernel-lost-events worst-cause ${ALL_CASES#run }"
check "kernel-trace: recorded ($(result_of traced kernel-trace))" \
    test "$(result_of traced kernel-trace)" = pass
check "kernel-trace-explained: $explained ($(result_of traced kernel-trace-explained))" \
    test "$(result_of traced kernel-trace-explained)" = "$explained"
if [ "$explained" = pass ]; then
    check "kernel-lost-events: none ($(result_of traced kernel-lost-events))" \
        test "$(result_of traced kernel-lost-events)" = "pass 0 events"
    # The recording's disturber took 891 us from 4 of the 9 worst periods.
    check "worst-cause: its time over the worst periods ($(result_of traced worst-cause))" \
        test "$(result_of traced worst-cause)" = "pass 891.000 us"
    check "the log names it" grep -qxF \
        'spi-jitter: worst-cause: rt_hog:469 [RT 60] (task), 891.000 us over the worst periods' \
        "$scratch/traced.out"
    check "the log gives the worst period's verdict" grep -qxF \
        'spi-jitter: line 329: jitter 320 us, lateness 415.000 us, cause task rt_hog:469 [RT 60], 307.875 us in stage to_transfer_2' \
        "$scratch/traced.out"
    check "the explanation kept as text, JSON and flat form" \
        grep -q '^  verdict: preempted by rt_hog:469' "$scratch/traced/kernel-trace.txt" \
        -a -s "$scratch/traced/kernel-trace.json" -a -s "$scratch/traced/kernel-trace.flat"
else
    check "kernel-lost-events and worst-cause skipped with it" \
        test "$(result_of traced kernel-lost-events) $(result_of traced worst-cause)" = "skip skip"
fi
check "trace.dat kept beside the trace" cmp -s "$fixture/trace.dat" "$scratch/traced/trace.dat"

if [ "$explained" = pass ]; then
    echo "a kernel trace of another run: the explanation fails, and so do its figures"
    other=$(cd "$fixture/../other" && pwd)
    mkdir -p "$scratch/other-bin"
    printf '#!/bin/sh\ncp "%s/trace.dat" .\ncp "%s/trace_jitter.csv" .\n' "$other" "$fixture" \
        > "$scratch/other-bin/spi_jitter_record"
    chmod +x "$scratch/other-bin/spi_jitter_record"
    run mismatched "$scratch/other-bin:$scratch/bin" --kernel-trace 1 --max-jitter-us 1000
    check "kernel-trace-explained, kernel-lost-events and worst-cause failed: $(failed_cases mismatched)" \
        test "$(failed_cases mismatched)" = "kernel-trace-explained kernel-lost-events worst-cause "
    check "jitter_report's refusal in the log" grep -q '^jitter_report: .*does not cover' \
        "$scratch/mismatched.out"
fi

echo "the kernel's snapshot of the worst period (--kernel-trace worst), by a stand-in spi_jitter_record"
# It leaves the board's snapshot with its worst value beside it, and its arguments in worst.args.
snapshot=$(cd "$fixture/../snapshot" && pwd)
mkdir -p "$scratch/worst-bin"
printf '#!/bin/sh\necho "$*" > "%s/worst.args"\ncp "%s/trace.dat" "%s/trace.dat.worst_ns" "%s/trace_jitter.csv" .\n' \
    "$scratch" "$snapshot" "$snapshot" "$snapshot" > "$scratch/worst-bin/spi_jitter_record"
chmod +x "$scratch/worst-bin/spi_jitter_record"
run worst "$scratch/worst-bin:$scratch/bin" --kernel-trace worst --max-jitter-us 1000
check "exit status 0 (found $STATUS)" test "$STATUS" = 0
check "recorded with --worst ($(cat "$scratch/worst.args" 2>/dev/null))" \
    test "$(cat "$scratch/worst.args" 2>/dev/null)" = --worst
check "the kernel's cases right after run: $(cases worst)" \
    test "$(cases worst)" = "run kernel-trace kernel-trace-explained kernel-lost-events worst-cause kernel-worst ${ALL_CASES#run }"
if [ "$explained" = pass ]; then
    check "worst-cause: the kept period's verdict, rt_hog's time in it ($(result_of worst worst-cause))" \
        test "$(result_of worst worst-cause)" = "pass 307.500 us"
    check "the log names it" grep -qxF \
        'spi-jitter: worst-cause: rt_hog:871 [RT 60] (task), 307.500 us in the kept period, line 2360' \
        "$scratch/worst.out"
    check "kernel-worst: the kernel's worst period ($(result_of worst kernel-worst))" \
        test "$(result_of worst kernel-worst)" = "pass 416.750 us"
    check "the log says it is the trace's latest line too" grep -qxF \
        "spi-jitter: kernel-worst: the kept period, line 2360, is the trace's latest line too" \
        "$scratch/worst.out"
else
    check "worst-cause and kernel-worst skipped with it" \
        test "$(result_of worst worst-cause) $(result_of worst kernel-worst)" = "skip skip"
fi
check "trace.dat kept beside the trace" cmp -s "$snapshot/trace.dat" "$scratch/worst/trace.dat"
check "its worst value kept with it" cmp -s "$snapshot/trace.dat.worst_ns" "$scratch/worst/trace.dat.worst_ns"

echo "a recorded run that does not end on SIGTERM: the watchdog ends all of it, trace-cmd too"
# The real spi_jitter_record, with a program that ignores SIGTERM (and a child of its own), a
# stand-in trace-cmd (perl, which can catch the SIGINT its shell started it ignoring) and a
# tracefs of plain files. trace-cmd runs in a session of its own, which the kill of the run's
# process group does not reach. The grace is the script's 10 s.
mkdir -p "$scratch/hung-bin"
# The spi events the recorder records, which jitter_report names; it waits until each is enabled.
for event in $("$JITTER_REPORT" --kernel-events | grep '^spi:' | tr : /); do
    mkdir -p "$scratch/hung-tracefs/events/$event"
    echo 0 > "$scratch/hung-tracefs/events/$event/enable"
done
ln -s "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/spi_jitter_record/spi_jitter_record" \
    "$scratch/hung-bin/spi_jitter_record"
ln -s "$JITTER_REPORT" "$scratch/hung-bin/jitter_report"
cat > "$scratch/hung-bin/spi_jitter" << EOF
#!/bin/sh
trap '' TERM
sleep 300 &
echo \$! >> $scratch/hung.pids
echo \$\$ >> $scratch/hung.pids
wait
EOF
cat > "$scratch/hung-bin/trace-cmd" << 'EOF'
#!/usr/bin/perl
use strict;
my $fs = $ENV{SPI_JITTER_TRACEFS};
sub put { my ($path, $text) = @_; open(my $f, '>', $path) or die "$path"; print $f $text; close $f; }
open(my $pids, '>>', $ENV{HUNG_PIDS}) or die; print $pids "$$\n"; close $pids;
my $stop = 0;
$SIG{INT} = sub { $stop = 1; };
put("$fs/set_event", "spi:spi_message_start\n");
put("$fs/trace_clock", "local [mono]\n");
for my $i (grep { $ARGV[$_] eq '-e' } 0 .. $#ARGV) {
    my ($system, $name) = split /:/, $ARGV[$i + 1];
    put("$fs/events/$system/$name/enable", "1\n") if $system eq 'spi';
}
put("$fs/tracing_on", "1\n");
select(undef, undef, undef, 0.05) until $stop;
put("trace.dat", "stand-in trace\n");
put("$fs/set_event", "");
exit 0;
EOF
chmod +x "$scratch/hung-bin/spi_jitter" "$scratch/hung-bin/trace-cmd"
hung_tracefs() {
    local fs=$scratch/hung-tracefs
    cat "$fs/tracing_on"
    sed 's/.*\[\(.*\)\].*/\1/' "$fs/trace_clock"
    cat "$fs/buffer_size_kb" "$fs/set_event" "$fs/current_tracer"
}
echo 1 > "$scratch/hung-tracefs/tracing_on"
echo '[local] mono' > "$scratch/hung-tracefs/trace_clock"
echo 1408 > "$scratch/hung-tracefs/buffer_size_kb"
: > "$scratch/hung-tracefs/set_event"
echo nop > "$scratch/hung-tracefs/current_tracer"
hung_found=$(hung_tracefs)
RUN_ENV=(SPI_JITTER_TRACEFS="$scratch/hung-tracefs" SPI_JITTER_RECORD_LOCK="$scratch/hung.lock"
    HUNG_PIDS="$scratch/hung.pids")
run hung "$scratch/hung-bin" --kernel-trace 1 --run-seconds 1 --program-dir "$scratch/hung-bin"
RUN_ENV=()
check "the recorder, the program, its child and trace-cmd ended: '$(running "$scratch/hung.pids")'" \
    test -z "$(running "$scratch/hung.pids")" -a "$(wc -l < "$scratch/hung.pids")" = 3
check "tracefs as it was found, the lock given up" \
    test "$(hung_tracefs)" = "$hung_found" -a ! -e "$scratch/hung.lock"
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
for _ in $(seq 1200); do [ -s "$scratch/stopped.pids" ] && break; sleep 0.05; done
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
--max-jitter-us 5-|spi-jitter.sh: --max-jitter-us expects a whole number of us, found '5-'
--max-jitter-us --5|spi-jitter.sh: --max-jitter-us expects a whole number of us, found '--5'
--max-exec-us|spi-jitter.sh: --max-exec-us expects a value
--frobnicate|spi-jitter.sh: unknown argument: --frobnicate
--background|spi-jitter.sh: --background expects a value
--kernel-trace yes|spi-jitter.sh: --kernel-trace expects 0, 1 or worst, found 'yes'
--soak-seconds 60 --kernel-trace worst|spi-jitter.sh: --soak-seconds goes without --kernel-trace worst
--soak-seconds 1h|spi-jitter.sh: --soak-seconds expects a whole number of seconds, found '1h'
--soak-seconds 60 --kernel-trace 1|spi-jitter.sh: --soak-seconds goes without --kernel-trace 1
--cpu 1-3|spi-jitter.sh: --cpu expects a CPU number, found '1-3'
--max-jitter-us 99999999999|spi-jitter.sh: --max-jitter-us expects a whole number from -2500 to 2147483647
--max-jitter-us -2501|spi-jitter.sh: --max-jitter-us expects a whole number from -2500 to 2147483647
--max-exec-us 2147483648|spi-jitter.sh: --max-exec-us expects a whole number from 0 to 2147483647
EOF

# SQUAD keeps a LAVA case that carries a measurement as a metric alone: a failure must never
# carry one, or it would not show as a failed test.
echo "across every run: no failing case carries a measurement"
check "no result line: $(awk '$2 == "fail" && NF > 2' "$scratch/all-results" | tr '\n' ' ')" \
    test -z "$(awk '$2 == "fail" && NF > 2' "$scratch/all-results")"
check "no lava-test-case call: $(grep -e '--result fail .*--measurement' "$scratch/all-lava-calls" | tr '\n' ' ')" \
    test -s "$scratch/all-lava-calls" -a -z "$(grep -e '--result fail .*--measurement' "$scratch/all-lava-calls")"

echo "lava/spi-jitter.sh: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ] || exit 1
if [ -n "${skipped:-}" ]; then
    echo "SKIP: $skipped"
    exit 77
fi
