# shellcheck shell=bash
# Sourced by run_system_test.sh: the checks on what the board sent back. Each check() prints one
# pass or FAIL line and counts it. The trace's own rules are jitter_report's: JITTER_REPORT names
# the host's jitter_report.

PASSED=0
FAILED=0
check() {
    local description=$1
    shift
    if "$@"; then
        PASSED=$((PASSED + 1))
        echo "  pass: $description"
    else
        FAILED=$((FAILED + 1))
        echo "  FAIL: $description"
    fi
}

file_is() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
file_empty() { [ -f "$1" ] && [ ! -s "$1" ]; }
line_count() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
no_kernel_fault() { ! grep -E 'Oops|BUG:|WARNING:|Call trace:' "$@"; }
guests_done() {
    local console
    for console in "$@"; do
        grep -q '^===DONE===' "$console" || return 1
    done
}
in_range() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }

# jitter_report's verdict on a trace: its first error, nothing when the trace keeps every rule and
# its running columns follow this program's rule (the tool also reads older writers' traces).
trace_violation() {
    if [ ! -f "$1" ]; then
        echo "(no trace)"
        return
    fi
    local json
    json=$("$JITTER_REPORT" --json "$1" 2>&1) || { echo "$json"; return; }
    jq -r 'if .running_extremes == "max0_min1"
           then "running columns follow the older writers'"'"' rule (maxima from 0, minima from 1)"
           else empty end' <<<"$json"
}

trace_sound() { [ -f "$1" ] && [ -z "$(trace_violation "$1")" ]; }

# Under the instruction-counting clock each exchange costs the same and every period ends on its
# grid point: the execution time and the jitter keep the truncation of the clock to whole
# microseconds, plus now and then a few us where the guest had other work (seen up to 10, for
# instance while the init script reads the threads' state). A cycle that slept for a period instead
# of to a deadline would drift by its execution time (about 75 us) every period. From
# jitter_report's figures, prints what breaks the rules, nothing when all hold:
#  - execution times all within 20 us of each other;
#  - every jitter sample within 50 us;
#  - the last line's timestamp (lines - 1) periods after the first within 50 us.
icount_violations() {
    local json
    json=$("$JITTER_REPORT" --json "$1" 2>&1) || { echo "$json"; return; }
    jq -r --argjson period "$PERIOD_US" '
        def abs: if . < 0 then -. else . end;
        .execution_time as $e | .jitter as $j
        | (.duration_us - (.periods - 1) * $period) as $drift
        | [ if $e.max_us - $e.min_us > 20
              then "execution times from \($e.min_us) to \($e.max_us) us" else empty end,
            if $j.samples > 0 and (($j.min_us | abs) > 50 or ($j.max_us | abs) > 50)
              then "jitter from \($j.min_us) to \($j.max_us) us" else empty end,
            if ($drift | abs) > 50
              then "grid drifted by \($drift) us over \(.periods) lines" else empty end ]
        | join("; ")' <<<"$json"
}

icount_sound() { [ -f "$1" ] && [ -z "$(icount_violations "$1")" ]; }

# One thread of the program in SCHED_FIFO (policy 1) at real-time priority 55, next to the main
# thread in the normal policy, read from the threads' /proc stat lines (fields 40 and 41).
threads_sound() {
    [ -f "$1" ] && [ "$(awk '{ print $41 "/" $40 }' "$1" | sort | tr '\n' ' ')" = "0/0 1/55 " ]
}

# The console of a run stopped by SIGINT: start, set-up, the signal's warning, release, exit.
CLEAN_STDOUT='[INFO] Start
[INFO] spi_mcu_init()
[WARN] sig = 2
[INFO] spi_mcu_deinit()
[INFO] Exit'

# Without the node: the open error, then per period one failed message and one failed output
# test, all in pairs, the warning once (possibly followed by the period in progress), the count of
# failed periods right before release, then release.
nonode_stdout_sound() {
    awk '
        NR == 1 { if ($0 != "[INFO] Start") exit 1; next }
        NR == 2 { if ($0 != "[ERROR] open(spi)") exit 1; next }
        $0 == "[WARN] sig = 2" { warns++; next }
        /^\[ERROR\] device not set up, [0-9]+ of [0-9]+ periods failed$/ { summary = NR; next }
        $0 == "[INFO] spi_mcu_deinit()" { if (summary != NR - 1) exit 1; deinit = NR; next }
        $0 == "[INFO] Exit" { if (deinit != NR - 1) exit 1; exited = NR; next }
        deinit { exit 1 }
        expect_fail { if ($0 != "[ERROR] output test FAIL!") exit 1; expect_fail = 0; pairs++; next }
        $0 == "[ERROR] ioctl(SPI_IOC_MESSAGE(2))" { expect_fail = 1; next }
        { exit 1 }
        END { if (warns != 1 || !exited || expect_fail || pairs == 0) exit 1 }
    ' "$1"
}

nonode_pairs() {
    grep -c '^\[ERROR\] output test FAIL!$' "$1" || true
}

# A run stopped by SIGINT, wherever its clock comes from; MIN_LINES and MAX_LINES bound the periods
# it traced.
check_clean_run() {
    local dir=$1 min_lines=$2 max_lines=$3
    local csv=$dir/trace_jitter.csv
    local lines
    lines=$(line_count "$csv")
    check "exit status 0" file_is "$dir/status" 0
    check "console: Start, spi_mcu_init(), sig = 2, spi_mcu_deinit(), Exit" \
        file_is "$dir/stdout" "$CLEAN_STDOUT"
    check "nothing on standard error" file_empty "$dir/stderr"
    check "test thread in SCHED_FIFO at priority 55, main thread in the normal policy" \
        threads_sound "$dir/threads"
    check "trace_jitter.csv written" test -f "$csv"
    check "$lines periods traced, from $min_lines to $max_lines" in_range "$lines" "$min_lines" "$max_lines"
    check "jitter_report accepts the trace $(trace_violation "$csv")" trace_sound "$csv"
}
