#!/bin/sh
# Runs spi_jitter on this board for a while, analyses its trace with jitter_report and reports
# each result: as LAVA test cases (lava-test-case) inside a LAVA job, as plain lines otherwise.
# POSIX sh only, so that it runs on a busybox system.
#
# Usage: spi-jitter.sh [--run-seconds N] [--max-jitter-us N] [--max-exec-us N]
#                      [--program-dir DIR] [--artefact-url URL] [--keep-dir DIR]
#                      [--background CMD] [--kernel-trace 0|1|worst] [--soak-seconds N]
#                      [--cpu N]
#   --run-seconds   seconds the program runs before SIGINT ends it; 0 lets it run until its
#                   trace is full (about two minutes). Default 10.
#   --max-jitter-us limit: no period's jitter above N us. Default 200.
#   --max-exec-us   limit: no period's execution time above N us. Default 2000.
#                   Both limits take the ranges jitter_report accepts; others are usage errors.
#   --program-dir   directory holding spi_jitter and jitter_report; empty (the default): PATH.
#   --artefact-url  where to upload the trace and the reports with an HTTP PUT (needs curl);
#                   each upload is recorded as a LAVA test reference. Empty (the default): none.
#   --keep-dir      directory to leave the trace and the reports in (it must be writable);
#                   default: the scratch directory, whose path is printed.
#   --background    shell command run as load during the run, in a process group of its own
#                   (needs setsid); started before the program and stopped (SIGTERM, SIGKILL
#                   after 10 s) once it ends; the last 64 KiB of its output are kept. Empty
#                   (the default): none.
#   --kernel-trace  1: the run is recorded by spi_jitter_record (needs trace-cmd and root), its
#                   trace.dat kept and uploaded with the trace, and jitter_report's explanation
#                   of the worst periods printed; SIGTERM then ends the run. worst: the same,
#                   but the recorder keeps only the kernel's snapshot of the run's worst period
#                   (spi_jitter_record --worst: trace.dat and trace.dat.worst_ns), a small file
#                   whatever the run's length, and the explanation is of that period. Default 0.
#   --soak-seconds  above 0: a soak of that many seconds (spi_jitter_soak, beside jitter_report)
#                   in place of one run, each run lasting --run-seconds (0: a full trace); the
#                   cases are those of the pooled population (jitter_report --soak), run being
#                   the soak's exit status, plus the measurements runs and coverage (%). Not with
#                   --kernel-trace 1 or worst. Default 0.
#   --cpu           run the program on CPU N, placed there by taskset -c N (needs taskset): the
#                   CPU a sign-off setup isolates (isolcpus=, nohz_full=, irqaffinity= on the
#                   kernel command line) and sends the SPI controller's interrupt to. With
#                   --kernel-trace 1 or worst the recorder and trace-cmd run there too. Empty (the
#                   default): wherever the scheduler puts it.
#
# Results, in this order: run (the program's exit status), background (only with --background:
# the load ran until it was stopped), trace-rules (jitter_report accepts the trace), max-jitter
# and max-exec (the limits' verdicts), max-jitter-us and max-exec-us (the worst period, checked
# against each limit), then the measurements jitter_report --lava-cases names, in its order:
# periods (periods), exec-p99, exec-max, jitter-min, jitter-p50, jitter-p99, jitter-p99_9,
# jitter-max (us) and overruns (periods); a measurement the trace has no samples for is a skip.
# A verdict never carries a measurement, and a measurement passes or is skipped. With
# --kernel-trace 1, after run and background, also kernel-trace (trace.dat recorded),
# kernel-trace-explained (a skip where this jitter_report has no kernel-trace
# support), kernel-lost-events (events the kernel lost) and worst-cause (the cause that took most
# time from the worst periods, its time as measurement, its name in the log). With
# --kernel-trace worst the same, worst-cause then being the verdict's cause on the kept period
# (its time in that period), followed by kernel-worst (the kernel's worst period, us, from its
# deadline to the thread's next sleep; the log says whether it is the trace's latest line). Outside LAVA the
# exit status is 1 when any result is a failure, 2 for a usage error; inside LAVA it is 0 and the
# results carry the verdict.

RUN_SECONDS=10
MAX_JITTER_US=200
MAX_EXEC_US=2000
PROGRAM_DIR=
ARTEFACT_URL=
KEEP_DIR=
BACKGROUND_CMD=
KERNEL_TRACE=0
SOAK_SECONDS=0
CPU=

# Seconds the program has to end after SIGINT, and the background load after SIGTERM, before
# either is killed.
STOP_GRACE_SECONDS=10
# The most of the background load's output kept, bytes: its end, so that a load that writes
# without pause (yes) cannot fill the disk the trace is saved on.
BACKGROUND_OUTPUT_BYTES=65536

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
# The same with an optional minus sign.
is_signed_whole_number() {
    is_whole_number "${1#-}"
}

while [ $# -gt 0 ]; do
    case $1 in
    --run-seconds | --max-jitter-us | --max-exec-us | --program-dir | --artefact-url | --keep-dir \
        | --background | --kernel-trace | --soak-seconds | --cpu)
        [ $# -ge 2 ] || usage_error "$1 expects a value"
        case $1 in
        --run-seconds) RUN_SECONDS=$2 ;;
        --max-jitter-us) MAX_JITTER_US=$2 ;;
        --max-exec-us) MAX_EXEC_US=$2 ;;
        --program-dir) PROGRAM_DIR=$2 ;;
        --artefact-url) ARTEFACT_URL=$2 ;;
        --keep-dir) KEEP_DIR=$2 ;;
        --background) BACKGROUND_CMD=$2 ;;
        --kernel-trace) KERNEL_TRACE=$2 ;;
        --soak-seconds) SOAK_SECONDS=$2 ;;
        --cpu) CPU=$2 ;;
        esac
        shift 2
        ;;
    -h | --help)
        # The comment block at the top, up to its first line of code. awk only warns when
        # standard output cannot take the help; printf fails.
        help=$(awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0") \
            && printf '%s\n' "$help" 2> /dev/null || exit 1
        exit 0
        ;;
    *) usage_error "unknown argument: $1" ;;
    esac
done
is_whole_number "$RUN_SECONDS" || usage_error "--run-seconds expects a whole number of seconds, found '$RUN_SECONDS'"
is_signed_whole_number "$MAX_JITTER_US" || usage_error "--max-jitter-us expects a whole number of us, found '$MAX_JITTER_US'"
case $KERNEL_TRACE in
0 | 1 | worst) ;;
*) usage_error "--kernel-trace expects 0, 1 or worst, found '$KERNEL_TRACE'" ;;
esac
[ -z "$CPU" ] || is_whole_number "$CPU" || usage_error "--cpu expects a CPU number, found '$CPU'"
is_whole_number "$MAX_EXEC_US" || usage_error "--max-exec-us expects a whole number of us, found '$MAX_EXEC_US'"
is_whole_number "$SOAK_SECONDS" || usage_error "--soak-seconds expects a whole number of seconds, found '$SOAK_SECONDS'"
if [ "$SOAK_SECONDS" -gt 0 ] && [ "$KERNEL_TRACE" != 0 ]; then
    usage_error "--soak-seconds goes without --kernel-trace $KERNEL_TRACE"
fi

if command -v lava-test-case > /dev/null 2>&1; then
    IN_LAVA=1
else
    IN_LAVA=0
fi
PASSES=0
FAILURES=0
SKIPS=0

# report CASE RESULT [MEASUREMENT UNITS]: one result, to LAVA or as a plain line.
report() {
    case $2 in
    pass) PASSES=$((PASSES + 1)) ;;
    skip) SKIPS=$((SKIPS + 1)) ;;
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

# figure_in FILE NAME: the value of one figure, or the result of one check, in a flat report of
# jitter_report; nothing when the report lacks it.
figure_in() {
    while read -r name value _; do
        if [ "$name" = "$2" ]; then
            echo "$value"
            return
        fi
    done < "$1"
}

# flat_line FILE NAME: all that follows NAME on its line of a flat report: a cause's kind and its
# label, which has spaces.
flat_line() {
    while read -r name rest; do
        if [ "$name" = "$2" ]; then
            echo "$rest"
            return
        fi
    done < "$1"
}

is_number() {
    case $1 in
    '' | - | *[!0-9.-]* | ?*-*) return 1 ;;
    *) return 0 ;;
    esac
}

# report_figure_in FILE FIGURE UNITS [CASE]: one figure of a flat report as a measurement, of the
# case named as the figure unless CASE is given. A figure of a set without samples is "-": LAVA
# takes only numbers as measurements, so such a figure is a skip without one. A figure the report
# lacks, or that is no number, fails: a measurement never passes without its value.
report_figure_in() {
    value=$(figure_in "$1" "$2")
    case_name=${4:-$2}
    if is_number "$value"; then
        report "$case_name" pass "$value" "$3"
    elif [ "$value" = - ]; then
        report "$case_name" skip
    else
        echo "spi-jitter: $2: no value in $1" >&2
        report "$case_name" fail
    fi
}

# The log names each explained period's verdict from the explanation's flat form.
log_explained_periods() {
    periods=$(figure_in "$1" kernel-periods)
    is_whole_number "$periods" || return 0
    echo "spi-jitter: the worst periods and the kernel's verdict on each:"
    n=1
    while [ "$n" -le "$periods" ]; do
        period=kernel-period-$n
        line="line $(figure_in "$1" "$period-line"): jitter $(figure_in "$1" "$period-jitter") us,"
        if [ "$(figure_in "$1" "$period-explained")" = pass ]; then
            echo "spi-jitter: $line lateness $(figure_in "$1" "$period-lateness") us," \
                "cause $(flat_line "$1" "$period-cause"), $(figure_in "$1" "$period-cause-time")" \
                "us in stage $(figure_in "$1" "$period-stage")"
        else
            echo "spi-jitter: $line not explained: events were lost in its window"
        fi
        n=$((n + 1))
    done
}

# The cause that took most time from the explained periods (the first of the explanation's
# causes): its time is the measurement, its kind and name go to the log. A run where nothing else
# took time from them has none, a skip.
report_worst_cause() {
    causes=$(figure_in "$1" kernel-causes)
    cause=$(flat_line "$1" kernel-cause-1)
    time=$(figure_in "$1" kernel-cause-1-time)
    if [ "$causes" = 0 ]; then
        echo "spi-jitter: worst-cause: nothing else took time from the worst periods"
        report worst-cause skip
    else
        report_cause "$cause" "$time" "over the worst periods" "$1"
    fi
}

# report_cause CAUSE TIME WHERE FLAT: the worst-cause case of a cause ("KIND LABEL") and its time,
# which the log says it took WHERE; failed when the explanation FLAT gave no cause.
report_cause() {
    if [ -n "$1" ] && is_number "$2"; then
        echo "spi-jitter: worst-cause: ${1#* } (${1%% *}), $2 us $3"
        report worst-cause pass "$2" us
    else
        echo "spi-jitter: worst-cause: no cause in $4" >&2
        report worst-cause fail
    fi
}

# A snapshot's verdict on the period the kernel kept: its cause, that cause's time in the period
# as the measurement. A kept period no other cause took time from has none, a skip.
report_kept_cause() {
    kept=$(figure_in "$1" kernel-snapshot-kept-line)
    periods=$(figure_in "$1" kernel-periods)
    n=1
    while is_whole_number "$periods" && [ "$n" -le "$periods" ] \
        && [ "$(figure_in "$1" "kernel-period-$n-line")" != "$kept" ]; do
        n=$((n + 1))
    done
    cause=$(flat_line "$1" "kernel-period-$n-cause")
    time=$(figure_in "$1" "kernel-period-$n-cause-time")
    if [ -z "$kept" ] || ! is_whole_number "$periods" || [ "$n" -gt "$periods" ]; then
        echo "spi-jitter: worst-cause: no kept period in $1" >&2
        report worst-cause fail
    elif [ "$cause" = none ] || [ "$cause" = - ]; then
        echo "spi-jitter: worst-cause: nothing else took time from the kept period, line $kept"
        report worst-cause skip
    else
        report_cause "$cause" "$time" "in the kept period, line $kept" "$1"
    fi
}

# Whether the kernel's worst period is the trace's latest line. They may part and both be right:
# the kernel measures to the thread's next sleep, the trace to its line, written before it.
log_kernel_worst() {
    kept=$(figure_in "$1" kernel-snapshot-kept-line)
    latest=$(figure_in "$1" kernel-snapshot-csv-worst-line)
    if [ "$(figure_in "$1" kernel-snapshot-agree)" = pass ]; then
        echo "spi-jitter: kernel-worst: the kept period, line $kept, is the trace's latest line too"
    else
        echo "spi-jitter: kernel-worst: the kept period is line $kept (the kernel's worst" \
            "$(figure_in "$1" kernel-snapshot-kernel-worst) us, kept $(figure_in "$1" kernel-snapshot-kept) us);" \
            "the trace's latest line is line $latest, $(figure_in "$1" kernel-snapshot-csv-worst-lateness) us from its deadline"
    fi
}

# The cases that carry the run's verdict, failed when the run or its analysis could not happen.
report_not_run() {
    report run fail
    [ -n "$BACKGROUND_CMD" ] && report background fail
    report trace-rules fail
    report max-jitter fail
    report max-exec fail
}

finish() {
    skipped=
    [ "$SKIPS" -gt 0 ] && skipped=", $SKIPS skipped"
    echo "spi-jitter: $PASSES passed, $FAILURES failed$skipped"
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
if [ "$KERNEL_TRACE" != 0 ]; then
    RUNNER=$(program_path spi_jitter_record)
    STOP_SIGNAL=TERM
fi
# A soak runs its program itself, a run at a time; started in the background, it too ignores
# SIGINT.
if [ "$SOAK_SECONDS" -gt 0 ]; then
    RUNNER=$(program_path spi_jitter_soak)
    STOP_SIGNAL=TERM
fi
for program in "$SPI_JITTER" "$JITTER_REPORT" "$RUNNER"; do
    if [ -z "$program" ] || [ ! -x "$program" ]; then
        echo "spi-jitter: cannot find ${program:-spi_jitter, jitter_report or spi_jitter_record} (see --program-dir)" >&2
        report_not_run
        finish
    fi
done

if [ -n "$CPU" ] && ! command -v taskset > /dev/null 2>&1; then
    echo "spi-jitter: --cpu needs taskset, which this system lacks" >&2
    report_not_run
    finish
fi

# The limits' ranges are jitter_report's own: it checks each option's value as it reads it, so
# --help after the limits stops it there, with no trace read, or names the range one is outside.
if ! range_error=$("$JITTER_REPORT" --max-jitter-us "$MAX_JITTER_US" --max-exec-us "$MAX_EXEC_US" \
    --help 2>&1 > /dev/null); then
    usage_error "$(echo "$range_error" | sed -n '1{s/^jitter_report: //; s/; try .*$//; p}')"
fi
# The measurements are jitter_report's too: the figures it marks as test cases, "name unit" a
# line in the order of its flat form. Without them no figure could be reported.
if ! MEASUREMENTS=$("$JITTER_REPORT" --lava-cases) || [ -z "$MEASUREMENTS" ]; then
    echo "spi-jitter: $JITTER_REPORT names no measurements (jitter_report --lava-cases)" >&2
    report_not_run
    finish
fi
# shellcheck disable=SC2086 # the log shows them on one line
echo "spi-jitter: measurements, as jitter_report --lava-cases names them:" $MEASUREMENTS

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/spi-jitter.XXXXXX") || {
    echo "spi-jitter: cannot create a scratch directory" >&2
    report_not_run
    finish
}
BACKGROUND_PID=
BACKGROUND_TAIL_PID=
RUN_PID=
# Runs on every exit: stops a run and a load still going (the script ended by INT or TERM: the run
# leads a group of its own and would go on) and, when the files are kept elsewhere, removes the
# scratch directory this run made.
# shellcheck disable=SC2317 # called by the EXIT trap
clean_up() {
    stop_run
    stop_background > /dev/null
    if [ -n "$KEEP_DIR" ]; then rm -rf "$SCRATCH"; fi
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The program runs in the scratch directory, so the kept files' directory is made absolute, and
# emptied of an earlier run's files, which must never pass for this run's. A file made and
# removed in it shows that it takes files, before anything runs.
OUT=${KEEP_DIR:-$SCRATCH}
if ! mkdir -p "$OUT" || ! OUT=$(cd "$OUT" && pwd) \
    || ! (set -C && : > "$OUT/.spi-jitter-probe.$$") 2> /dev/null \
    || ! rm -f "$OUT/.spi-jitter-probe.$$" \
    || ! rm -f "$OUT/console.txt" "$OUT/background.txt" "$OUT/trace_jitter.csv" \
        "$OUT/report.txt" "$OUT/report.err" "$OUT/report.junit.xml" "$OUT/trace.dat" \
        "$OUT/kernel-trace.txt" "$OUT/kernel-trace.json" "$OUT/kernel-trace.flat" \
        "$OUT/trace.dat.worst_ns" "$OUT/system.txt"; then
    echo "spi-jitter: cannot write the trace and the reports to $OUT" >&2
    report_not_run
    finish
fi
TRACE=$SCRATCH/trace_jitter.csv
BACKGROUND_STATUS=$SCRATCH/background.status

# The load runs under a shell of its own that leads a new process group, so that stopping the
# group stops all the load started. That shell writes the command's exit status only when the
# command ends by itself; a stopped load leaves no status. Its output goes through a pipe to tail,
# which keeps the last BACKGROUND_OUTPUT_BYTES and writes them once the load has ended.
start_background() {
    [ -n "$BACKGROUND_CMD" ] || return 0
    if ! command -v setsid > /dev/null 2>&1; then
        echo "spi-jitter: background: cannot start '$BACKGROUND_CMD': no setsid on PATH" >&2
        return 0
    fi
    if ! mkfifo "$SCRATCH/background.pipe"; then
        echo "spi-jitter: background: cannot start '$BACKGROUND_CMD': cannot make a pipe in $SCRATCH" >&2
        return 0
    fi
    tail -c "$BACKGROUND_OUTPUT_BYTES" < "$SCRATCH/background.pipe" > "$OUT/background.txt" &
    BACKGROUND_TAIL_PID=$!
    # shellcheck disable=SC2016 # the group's shell expands its own arguments
    setsid sh -c 'sh -c "$1"; echo "$?" > "$2"' background "$BACKGROUND_CMD" "$BACKGROUND_STATUS" \
        < /dev/null > "$SCRATCH/background.pipe" 2>&1 &
    BACKGROUND_PID=$!
    echo "spi-jitter: background: started '$BACKGROUND_CMD' as process group $BACKGROUND_PID," \
        "the last $BACKGROUND_OUTPUT_BYTES bytes of its output in $OUT/background.txt"
}

# Stops the load's whole process group: SIGTERM, then SIGKILL to what is left after the grace.
stop_background() {
    [ -n "$BACKGROUND_PID" ] || return 0
    kill -TERM -"$BACKGROUND_PID" 2> /dev/null
    wait "$BACKGROUND_PID"
    waited=0
    while kill -0 -"$BACKGROUND_PID" 2> /dev/null && [ "$waited" -lt "$STOP_GRACE_SECONDS" ]; do
        sleep 1
        waited=$((waited + 1))
    done
    kill -KILL -"$BACKGROUND_PID" 2> /dev/null
    BACKGROUND_PID=
    # tail writes what it kept once no process holds the pipe; one the load moved out of its group
    # may hold it past the grace, and then that output is lost.
    waited=0
    while kill -0 "$BACKGROUND_TAIL_PID" 2> /dev/null && [ "$waited" -lt $((STOP_GRACE_SECONDS * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -KILL "$BACKGROUND_TAIL_PID" 2> /dev/null
    BACKGROUND_TAIL_PID=
    rm -f "$SCRATCH/background.pipe"
}

# The background case: the load must have run throughout, until this script stopped it.
report_background() {
    [ -n "$BACKGROUND_CMD" ] || return 0
    if [ -z "$BACKGROUND_PID" ]; then
        report background fail
        return
    fi
    stop_background
    if [ -f "$BACKGROUND_STATUS" ]; then
        # An empty status: the disk was full when the load's shell wrote it.
        ended_status=$(cat "$BACKGROUND_STATUS")
        echo "spi-jitter: background: '$BACKGROUND_CMD' ended with exit status" \
            "${ended_status:-unknown (it could not be saved)} before the run did; its last lines:"
        tail -n 5 "$OUT/background.txt"
        report background fail
    else
        echo "spi-jitter: background: '$BACKGROUND_CMD' ran until the run ended, then stopped"
        report background pass
    fi
}

# The program writes its trace into the directory it runs in. PROGRAM_STARTED tells its own
# exit status from the shell's failure to start it. Where setsid is there, the run leads a process
# group of its own, so that the watchdog's SIGKILL ends all of it: spi_jitter_record and the
# trace-cmd and spi_jitter it started, not the recorder alone. An async command is never a group
# leader, so setsid makes the group in the same process, whose pid the shell waits for.
run_program() {
    cd "$SCRATCH" || return 1
    pid=
    own_group=
    command -v setsid > /dev/null 2>&1 && own_group=setsid
    # The soak's runs go to its folder in the scratch directory, each of --run-seconds.
    set --
    if [ "$SOAK_SECONDS" -gt 0 ]; then
        set -- --duration "$SOAK_SECONDS" --program "$SPI_JITTER" "$SCRATCH/soak"
        [ "$RUN_SECONDS" = 0 ] || set -- --run-seconds "$RUN_SECONDS" "$@"
    fi
    [ "$KERNEL_TRACE" != worst ] || set -- --worst
    placed=
    [ -z "$CPU" ] || placed="taskset -c $CPU"
    # shellcheck disable=SC2086 # "taskset -c N": three words, N a number
    { $own_group $placed "$RUNNER" "$@" 2>&1 & pid=$!; } > "$OUT/console.txt"
    if [ -z "$pid" ]; then
        echo "spi-jitter: cannot start $RUNNER: cannot write $OUT/console.txt" >&2
        cd / || true
        return 1
    fi
    PROGRAM_STARTED=1
    RUN_PID=$pid
    if [ "$RUN_SECONDS" -gt 0 ] && [ "$SOAK_SECONDS" = 0 ]; then
        sleep "$RUN_SECONDS"
        stop_run
        status=$STOPPED_STATUS
    else
        wait "$pid"
        status=$?
        RUN_PID=
    fi
    cd / || true
    return "$status"
}

# Ends the run with its stop signal, so that it saves its trace, and waits for it; what of it is
# still there after the grace is killed, its whole group where it has one. STOPPED_STATUS is its
# exit status.
stop_run() {
    [ -n "$RUN_PID" ] || return 0
    kill "-$STOP_SIGNAL" "$RUN_PID" 2> /dev/null
    (sleep "$STOP_GRACE_SECONDS"; kill -KILL -"$RUN_PID" 2> /dev/null || kill -KILL "$RUN_PID" 2> /dev/null) &
    watchdog=$!
    wait "$RUN_PID"
    STOPPED_STATUS=$?
    kill "$watchdog" 2> /dev/null
    RUN_PID=
    [ "$KERNEL_TRACE" != 0 ] && [ "$STOPPED_STATUS" = 137 ] && wait_for_recording
}

# spi_jitter_record killed outright leaves its recording to stop by itself: the recorder's keeper,
# in a session of its own that the kill does not reach, stops trace-cmd and puts tracing back as
# it was found, then gives up the recorder's lock. Nothing is moved or removed before that (the
# keeper has STOP_GRACE_SECONDS beyond trace-cmd's 30 s to stop it).
wait_for_recording() {
    lock=${SPI_JITTER_RECORD_LOCK:-/run/spi_jitter_record.lock}
    waited=0
    while holder=$(cat "$lock" 2> /dev/null) && kill -0 "$holder" 2> /dev/null \
        && [ "$waited" -lt $(((30 + STOP_GRACE_SECONDS) * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
}

# The facts of this system beside the trace, where every jitter_report run below reads them.
SYSTEM_FACTS=$(program_path spi_jitter_system)
if [ -n "$SYSTEM_FACTS" ] && [ -x "$SYSTEM_FACTS" ] \
    && "$SYSTEM_FACTS" "$SPI_JITTER" > "$OUT/system.txt"; then
    echo "spi-jitter: the system, in $OUT/system.txt:"
    cat "$OUT/system.txt"
else
    rm -f "$OUT/system.txt"
    echo "spi-jitter: no spi_jitter_system beside the programs: the reports name no system"
fi

start_background
if [ "$SOAK_SECONDS" -gt 0 ]; then
    echo "spi-jitter: soak of $SOAK_SECONDS s with $RUNNER, runs of ${RUN_SECONDS} s (0: until the trace is full), in $SCRATCH/soak"
else
    echo "spi-jitter: running $RUNNER for ${RUN_SECONDS} s (0: until the trace is full) in $SCRATCH"
fi
PROGRAM_STARTED=0
run_program
RUN_STATUS=$?
if [ "$PROGRAM_STARTED" = 0 ]; then
    echo "spi-jitter: the program did not start"
elif [ "$RUN_STATUS" -gt 128 ]; then
    echo "spi-jitter: the program was ended by signal $((RUN_STATUS - 128))"
elif [ "$RUN_STATUS" = 126 ] || [ "$RUN_STATUS" = 127 ]; then
    echo "spi-jitter: the shell could not execute $RUNNER (exit status $RUN_STATUS)"
fi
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
if [ "$PROGRAM_STARTED" = 1 ] && [ "$RUN_STATUS" = 0 ]; then report run pass; else report run fail; fi
report_background

# The soak's folder is what its report reads, kept with the other files.
if [ "$SOAK_SECONDS" -gt 0 ]; then
    if [ -d "$SCRATCH/soak" ] && [ "$SCRATCH" != "$OUT" ]; then
        rm -rf "$OUT/soak"
        mv "$SCRATCH/soak" "$OUT/soak"
    fi
    echo "spi-jitter: soak $OUT/soak, $(($(wc -l < "$OUT/soak/manifest" 2> /dev/null || echo 1) - 1)) runs"
elif [ -f "$TRACE" ] && [ "$TRACE" != "$OUT/trace_jitter.csv" ]; then
    mv "$TRACE" "$OUT/trace_jitter.csv"
fi
TRACE=$OUT/trace_jitter.csv
if [ "$SOAK_SECONDS" -gt 0 ]; then
    :
elif [ -f "$TRACE" ]; then
    echo "spi-jitter: trace $TRACE, $(wc -l < "$TRACE") lines; first and last:"
    head -n 1 "$TRACE"
    tail -n 1 "$TRACE"
else
    echo "spi-jitter: no trace written"
fi

# The kernel's view of the run: recorded, and explained by jitter_report where it was built with
# kernel-trace support. Everything the script takes from the explanation is in its flat form;
# the text and the JSON are kept for people and other tools.
if [ "$KERNEL_TRACE" != 0 ]; then
    for file in trace.dat trace.dat.worst_ns; do
        if [ -f "$SCRATCH/$file" ] && [ "$SCRATCH" != "$OUT" ]; then
            mv "$SCRATCH/$file" "$OUT/$file"
        fi
    done
    if [ -s "$OUT/trace.dat" ]; then report kernel-trace pass; else report kernel-trace fail; fi
    KERNEL_FLAT=$OUT/kernel-trace.flat
    "$JITTER_REPORT" --flat --kernel-trace "$OUT/trace.dat" "$TRACE" > "$KERNEL_FLAT" \
        2> "$OUT/kernel-trace.txt"
    case $? in
    0 | 2)
        "$JITTER_REPORT" --kernel-trace "$OUT/trace.dat" "$TRACE" > "$OUT/kernel-trace.txt" 2>&1
        "$JITTER_REPORT" --json --kernel-trace "$OUT/trace.dat" "$TRACE" \
            > "$OUT/kernel-trace.json" 2> /dev/null
        explained=pass
        log_explained_periods "$KERNEL_FLAT"
        ;;
    *)
        cat "$OUT/kernel-trace.txt"
        explained=fail
        [ "$(figure_in "$KERNEL_FLAT" kernel-trace-support)" = fail ] && explained=skip
        ;;
    esac
    report kernel-trace-explained "$explained"
    if [ "$explained" = pass ]; then
        report_figure_in "$KERNEL_FLAT" kernel-lost-events events
        if [ "$KERNEL_TRACE" = worst ]; then report_kept_cause "$KERNEL_FLAT"; else report_worst_cause "$KERNEL_FLAT"; fi
    else
        report kernel-lost-events "$explained"
        report worst-cause "$explained"
    fi
    if [ "$KERNEL_TRACE" = worst ]; then
        if [ "$explained" = pass ]; then
            log_kernel_worst "$KERNEL_FLAT"
            report_figure_in "$KERNEL_FLAT" kernel-snapshot-kernel-worst us kernel-worst
        else
            report kernel-worst "$explained"
        fi
    fi
fi

# One run of jitter_report checks the trace's rules and computes every figure, in its flat form:
# a "name value unit" line per figure, a "name pass|fail" line per check. Its exit status is 0
# within the limits, 2 beyond one, 1 when the trace is missing or breaks a rule; REPORT_RAN tells
# that status from the shell's failure to start it.
REPORT=$OUT/report.txt
REPORT_RAN=0
# A soak is reported as one population of all its runs' periods.
set -- "$TRACE"
[ "$SOAK_SECONDS" = 0 ] || set -- --soak "$OUT/soak"
{
    REPORT_RAN=1
    "$JITTER_REPORT" --flat --max-jitter-us "$MAX_JITTER_US" --max-exec-us "$MAX_EXEC_US" \
        --junit "$OUT/report.junit.xml" "$@"
} > "$REPORT" 2> "$OUT/report.err"
REPORT_STATUS=$?
cat "$REPORT" "$OUT/report.err"

figure() { figure_in "$REPORT" "$1"; }

if [ "$REPORT_RAN" = 0 ] || { [ "$REPORT_STATUS" != 0 ] && [ "$REPORT_STATUS" != 2 ]; } \
    || [ "$(figure trace-rules)" != pass ]; then
    [ "$REPORT_RAN" = 1 ] || echo "spi-jitter: cannot run $JITTER_REPORT: cannot write $REPORT" >&2
    report trace-rules fail
    report max-jitter fail
    report max-exec fail
    finish
fi
report trace-rules pass

# A limit is two cases, so that every dashboard keeps both: its verdict (jitter_report's: not met
# when a period exceeds it or no period could be checked against it) and, as CASE-us, the worst
# period it was checked against.
for name in max-jitter max-exec; do
    if [ "$(figure "$name")" = pass ]; then report "$name" pass; else report "$name" fail; fi
done
report_figure_in "$REPORT" jitter-max us max-jitter-us
report_figure_in "$REPORT" exec-max us max-exec-us

# shellcheck disable=SC2086 # "name unit" pairs of single words, split on white space
set -- $MEASUREMENTS
while [ $# -ge 2 ]; do
    report_figure_in "$REPORT" "$1" "$2"
    shift 2
done
if [ "$SOAK_SECONDS" -gt 0 ]; then
    report_figure_in "$REPORT" runs runs
    report_figure_in "$REPORT" coverage %
fi

if [ -n "$ARTEFACT_URL" ]; then
    # A soak's traces stay in its folder: its reports go up.
    for file in $([ "$SOAK_SECONDS" = 0 ] && echo trace_jitter.csv) report.txt report.junit.xml \
        $([ -f "$OUT/system.txt" ] && echo system.txt) \
        $([ "$KERNEL_TRACE" != 0 ] && echo trace.dat kernel-trace.txt kernel-trace.json) \
        $([ "$KERNEL_TRACE" = worst ] && echo trace.dat.worst_ns); do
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
