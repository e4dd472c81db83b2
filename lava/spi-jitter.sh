#!/bin/sh
# Runs spi_jitter on this board for a while, analyses its trace with jitter_report and reports
# each result: as LAVA test cases (lava-test-case) inside a LAVA job, as plain lines otherwise.
# POSIX sh only, so that it runs on a busybox system.
#
# Usage: spi-jitter.sh [--run-seconds N] [--max-jitter-us N] [--max-exec-us N]
#                      [--program-dir DIR] [--artefact-url URL] [--keep-dir DIR]
#                      [--kernel-trace 0|1]
#   --run-seconds   seconds the program runs before SIGINT ends it; 0 lets it run until its
#                   trace is full (about two minutes). Default 10.
#   --max-jitter-us limit: no period's jitter above N us. Default 200.
#   --max-exec-us   limit: no period's execution time above N us. Default 2000.
#   --program-dir   directory holding spi_jitter and jitter_report; empty (the default): PATH.
#   --artefact-url  where to upload the trace and the reports with an HTTP PUT (needs curl);
#                   each upload is recorded as a LAVA test reference. Empty (the default): none.
#   --keep-dir      directory to leave the trace and the reports in; default: the scratch
#                   directory, whose path is printed.
#   --kernel-trace  1: the run is recorded by spi_jitter_record (needs trace-cmd and root), its
#                   trace.dat kept and uploaded with the trace, and jitter_report's explanation
#                   of the worst periods printed; SIGTERM then ends the run. Default 0.
#
# Results, in this order: run (the program's exit status), trace-rules (jitter_report accepts
# the trace), max-jitter and max-exec (the limits, with the worst period as measurement), then
# the measurements jitter-p50, jitter-p99, jitter-p99_9, jitter-max, jitter-min, exec-p99,
# exec-max (us), overruns and periods (periods); with --kernel-trace 1, after run, also
# kernel-trace (trace.dat recorded, the events lost as measurement) and kernel-trace-explained
# (skipped where this jitter_report has no kernel-trace support). Outside LAVA the exit status
# is 1 when any result is a failure, 2 for a usage error; inside LAVA it is 0 and the results
# carry the verdict.

RUN_SECONDS=10
MAX_JITTER_US=200
MAX_EXEC_US=2000
PROGRAM_DIR=
ARTEFACT_URL=
KEEP_DIR=
KERNEL_TRACE=0

# Seconds the program has to end after SIGINT before it is killed and the run fails.
STOP_GRACE_SECONDS=10

usage_error() {
    echo "spi-jitter.sh: $1" >&2
    echo "Try 'spi-jitter.sh --help' for more information." >&2
    exit 2
}

is_whole_number() {
    case $1 in
    '' | *[!0-9]*) return 1 ;;
    *) return 0 ;;
    esac
}

while [ $# -gt 0 ]; do
    case $1 in
    --run-seconds | --max-jitter-us | --max-exec-us | --program-dir | --artefact-url | --keep-dir \
        | --kernel-trace)
        [ $# -ge 2 ] || usage_error "$1 expects a value"
        case $1 in
        --run-seconds) RUN_SECONDS=$2 ;;
        --max-jitter-us) MAX_JITTER_US=$2 ;;
        --max-exec-us) MAX_EXEC_US=$2 ;;
        --program-dir) PROGRAM_DIR=$2 ;;
        --artefact-url) ARTEFACT_URL=$2 ;;
        --keep-dir) KEEP_DIR=$2 ;;
        --kernel-trace) KERNEL_TRACE=$2 ;;
        esac
        shift 2
        ;;
    -h | --help)
        awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
        exit 0
        ;;
    *) usage_error "unknown argument: $1" ;;
    esac
done
is_whole_number "$RUN_SECONDS" || usage_error "--run-seconds expects a whole number of seconds, found '$RUN_SECONDS'"
is_whole_number "$MAX_JITTER_US" || usage_error "--max-jitter-us expects a whole number of us, found '$MAX_JITTER_US'"
case $KERNEL_TRACE in
0 | 1) ;;
*) usage_error "--kernel-trace expects 0 or 1, found '$KERNEL_TRACE'" ;;
esac
is_whole_number "$MAX_EXEC_US" || usage_error "--max-exec-us expects a whole number of us, found '$MAX_EXEC_US'"

if command -v lava-test-case > /dev/null 2>&1; then
    IN_LAVA=1
else
    IN_LAVA=0
fi
PASSES=0
FAILURES=0

# report CASE RESULT [MEASUREMENT UNITS]: one result, to LAVA or as a plain line.
report() {
    case $2 in
    pass) PASSES=$((PASSES + 1)) ;;
    skip) ;;
    *) FAILURES=$((FAILURES + 1)) ;;
    esac
    if [ "$IN_LAVA" = 1 ]; then
        if [ $# -ge 4 ]; then
            lava-test-case "$1" --result "$2" --measurement "$3" --units "$4"
        else
            lava-test-case "$1" --result "$2"
        fi
    else
        echo "spi-jitter: $*"
    fi
}

# report_reference CASE RESULT URL: a file kept elsewhere, to LAVA or as a plain line.
report_reference() {
    if [ "$2" = pass ]; then PASSES=$((PASSES + 1)); else FAILURES=$((FAILURES + 1)); fi
    if [ "$IN_LAVA" = 1 ]; then
        lava-test-reference "$1" --result "$2" --reference "$3"
    else
        echo "spi-jitter: $1 $2 $3"
    fi
}

finish() {
    echo "spi-jitter: $PASSES passed, $FAILURES failed"
    if [ "$IN_LAVA" = 0 ] && [ "$FAILURES" -gt 0 ]; then
        exit 1
    fi
    exit 0
}

program_path() {
    if [ -n "$PROGRAM_DIR" ]; then
        echo "$PROGRAM_DIR/$1"
    else
        command -v "$1"
    fi
}

SPI_JITTER=$(program_path spi_jitter)
JITTER_REPORT=$(program_path jitter_report)
# What the run is started through, and the signal that ends it: spi_jitter_record, started in the
# background by a shell, ignores SIGINT as every such command does.
RUNNER=$SPI_JITTER
STOP_SIGNAL=INT
if [ "$KERNEL_TRACE" = 1 ]; then
    RUNNER=$(program_path spi_jitter_record)
    STOP_SIGNAL=TERM
fi
for program in "$SPI_JITTER" "$JITTER_REPORT" "$RUNNER"; do
    if [ -z "$program" ] || [ ! -x "$program" ]; then
        echo "spi-jitter: cannot find ${program:-spi_jitter, jitter_report or spi_jitter_record} (see --program-dir)" >&2
        report run fail
        report trace-rules fail
        report max-jitter fail
        report max-exec fail
        finish
    fi
done

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/spi-jitter.XXXXXX") || {
    echo "spi-jitter: cannot create a scratch directory" >&2
    report run fail
    finish
}
# The program runs in the scratch directory, so the kept files' directory is made absolute, and
# emptied of an earlier run's files, which must never pass for this run's.
OUT=${KEEP_DIR:-$SCRATCH}
if ! mkdir -p "$OUT" || ! OUT=$(cd "$OUT" && pwd) \
    || ! rm -f "$OUT/console.txt" "$OUT/trace_jitter.csv" "$OUT/report.json" "$OUT/report.txt" \
        "$OUT/report.err" "$OUT/report.figures" "$OUT/report.junit.xml" "$OUT/trace.dat" \
        "$OUT/kernel-trace.txt"; then
    echo "spi-jitter: cannot use $OUT for the trace and the reports" >&2
    report run fail
    finish
fi
TRACE=$SCRATCH/trace_jitter.csv

# The program writes its trace into the directory it runs in.
run_program() {
    cd "$SCRATCH" || return 1
    "$RUNNER" > "$OUT/console.txt" 2>&1 &
    pid=$!
    if [ "$RUN_SECONDS" -gt 0 ]; then
        sleep "$RUN_SECONDS"
        kill "-$STOP_SIGNAL" "$pid" 2> /dev/null
        (sleep "$STOP_GRACE_SECONDS"; kill -KILL "$pid" 2> /dev/null) &
        watchdog=$!
    fi
    wait "$pid"
    status=$?
    [ -n "${watchdog:-}" ] && kill "$watchdog" 2> /dev/null
    cd / || true
    return "$status"
}

echo "spi-jitter: running $SPI_JITTER for ${RUN_SECONDS} s (0: until the trace is full) in $SCRATCH"
run_program
RUN_STATUS=$?
# The console's first lines say how the run started, its last ones how it ended (the program's
# count of failed exchanges among them); a run without the device has two lines per period.
CONSOLE_LINES=$(wc -l < "$OUT/console.txt")
echo "spi-jitter: exit status $RUN_STATUS; console ($CONSOLE_LINES lines, at most the first 20 and the last 5):"
if [ "$CONSOLE_LINES" -le 25 ]; then
    cat "$OUT/console.txt"
else
    head -n 20 "$OUT/console.txt"
    echo "..."
    tail -n 5 "$OUT/console.txt"
fi
if [ "$RUN_STATUS" = 0 ]; then report run pass; else report run fail; fi

if [ -f "$TRACE" ] && [ "$TRACE" != "$OUT/trace_jitter.csv" ]; then
    mv "$TRACE" "$OUT/trace_jitter.csv"
fi
TRACE=$OUT/trace_jitter.csv
if [ -f "$TRACE" ]; then
    echo "spi-jitter: trace $TRACE, $(wc -l < "$TRACE") lines; first and last:"
    head -n 1 "$TRACE"
    tail -n 1 "$TRACE"
else
    echo "spi-jitter: no trace written"
fi

# The kernel's view of the run: recorded (with spi_jitter_record's count of lost events), and
# explained by jitter_report where it was built with kernel-trace support.
if [ "$KERNEL_TRACE" = 1 ]; then
    if [ -f "$SCRATCH/trace.dat" ] && [ "$SCRATCH" != "$OUT" ]; then
        mv "$SCRATCH/trace.dat" "$OUT/trace.dat"
    fi
    LOST=$(sed -n 's/^spi_jitter_record: trace\.dat written, \([0-9]*\) events lost$/\1/p' \
        "$OUT/console.txt")
    if [ -s "$OUT/trace.dat" ] && [ -n "$LOST" ]; then
        report kernel-trace pass "$LOST" events
    else
        report kernel-trace fail
    fi
    "$JITTER_REPORT" --kernel-trace "$OUT/trace.dat" "$TRACE" > "$OUT/kernel-trace.txt" 2>&1
    case $? in
    0 | 2)
        echo "spi-jitter: the worst periods and the kernel's verdict on each:"
        grep -E '^line [0-9]+: |^  verdict: ' "$OUT/kernel-trace.txt"
        report kernel-trace-explained pass
        ;;
    *)
        cat "$OUT/kernel-trace.txt"
        if grep -q 'no kernel-trace support' "$OUT/kernel-trace.txt"; then
            report kernel-trace-explained skip
        else
            report kernel-trace-explained fail
        fi
        ;;
    esac
fi

# jitter_report checks the trace's rules and computes every figure; exit status 0 within the
# limits, 2 beyond one, 1 when the trace is missing or breaks a rule.
REPORT_JSON=$OUT/report.json
REPORT_TEXT=$OUT/report.txt
"$JITTER_REPORT" --json --max-jitter-us "$MAX_JITTER_US" --max-exec-us "$MAX_EXEC_US" \
    --junit "$OUT/report.junit.xml" "$TRACE" > "$REPORT_JSON" 2> "$OUT/report.err"
REPORT_STATUS=$?
"$JITTER_REPORT" --max-jitter-us "$MAX_JITTER_US" --max-exec-us "$MAX_EXEC_US" "$TRACE" \
    > "$REPORT_TEXT" 2> /dev/null
cat "$REPORT_TEXT" "$OUT/report.err"

if [ "$REPORT_STATUS" != 0 ] && [ "$REPORT_STATUS" != 2 ]; then
    report trace-rules fail
    report max-jitter fail
    report max-exec fail
    finish
fi
report trace-rules pass

# Prints jitter_report's JSON as one "path value" line per figure (execution_time.p99_us 1465.000,
# limits.max_exec_us.exceeded_count 0); arrays are left out.
flatten_json() {
    awk '
        function emit(key, value) { sub(/,$/, "", value); print (depth ? path[depth] "." : "") key, value }
        {
            line = $0
            sub(/^[ \t]+/, "", line)
            if (line ~ /^}/) { depth--; next }
            if (line !~ /^"/) next
            key = line
            sub(/^"/, "", key); sub(/".*/, "", key)
            value = line
            sub(/^"[^"]*": */, "", value)
            if (value == "{") { depth++; path[depth] = (depth > 1 ? path[depth - 1] "." : "") key; next }
            if (value ~ /^\{.*\},?$/) {
                sub(/^\{/, "", value); sub(/\},?$/, "", value)
                n = split(value, pairs, ", ")
                for (i = 1; i <= n; i++) {
                    inner = pairs[i]
                    name = inner
                    sub(/^"/, "", name); sub(/".*/, "", name)
                    sub(/^"[^"]*": */, "", inner)
                    emit(key "." name, inner)
                }
                next
            }
            if (value ~ /^\[/) next
            emit(key, value)
        }' "$REPORT_JSON"
}
flatten_json > "$OUT/report.figures"

figure() {
    awk -v key="$1" '$1 == key { print $2; found = 1; exit } END { if (!found) print "null" }' \
        "$OUT/report.figures"
}

# report_limit CASE KEY FIGURE: jitter_report's verdict on the limit (not met when a period
# exceeds it or no period could be checked against it); the worst period is the measurement.
report_limit() {
    worst=$(figure "$3")
    if [ "$(figure "limits.$2.met")" = true ]; then result=pass; else result=fail; fi
    if [ "$worst" = null ]; then
        report "$1" "$result"
    else
        report "$1" "$result" "$worst" us
    fi
}

report_limit max-jitter max_jitter_us jitter.max_us
report_limit max-exec max_exec_us execution_time.max_us

# A figure of a set without samples is null in the JSON; LAVA takes only numbers as
# measurements, so such a figure is reported without one.
report_measurement() {
    value=$(figure "$2")
    if [ "$value" = null ]; then
        report "$1" pass
    else
        report "$1" pass "$value" "$3"
    fi
}

report_measurement jitter-p50 jitter.p50_us us
report_measurement jitter-p99 jitter.p99_us us
report_measurement jitter-p99_9 jitter.p99_9_us us
report_measurement jitter-max jitter.max_us us
report_measurement jitter-min jitter.min_us us
report_measurement exec-p99 execution_time.p99_us us
report_measurement exec-max execution_time.max_us us
report_measurement overruns overruns.count periods
report_measurement periods periods periods

if [ -n "$ARTEFACT_URL" ]; then
    for file in trace_jitter.csv report.json report.txt report.junit.xml \
        $([ "$KERNEL_TRACE" = 1 ] && echo trace.dat kernel-trace.txt); do
        case_name=artefact-$(echo "$file" | tr '._' '--')
        if command -v curl > /dev/null 2>&1 \
            && curl -fsS -T "$OUT/$file" "$ARTEFACT_URL/$file" > /dev/null; then
            report_reference "$case_name" pass "$ARTEFACT_URL/$file"
        else
            echo "spi-jitter: cannot upload $file to $ARTEFACT_URL (curl missing or the upload failed)" >&2
            report_reference "$case_name" fail "$ARTEFACT_URL/$file"
        fi
    done
fi

echo "spi-jitter: trace and reports kept in $OUT"
finish
