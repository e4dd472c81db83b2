# shellcheck shell=bash
# Sourced by the board stages and the scripts' own tests: check(), which prints one pass or FAIL
# line and counts it in PASSED and FAILED, and the checks on what a board sent back that every
# stage running the program makes. The trace's own rules are jitter_report's: JITTER_REPORT names
# the host's jitter_report.

# host_jitter_report_build DIR: builds the host's jitter_report in DIR, the output in DIR.log shown
# only when the build fails, and sets JITTER_REPORT to it.
host_jitter_report_build() {
    local dir=$1
    deps_require cmake g++ make
    echo "building the host's jitter_report in $dir" >&2
    if ! { cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        && cmake --build "$dir" --target jitter_report -j "$(nproc)"; } >"$dir.log" 2>&1; then
        tail -n 40 "$dir.log" >&2
        echo "the host's jitter_report did not build, see $dir.log" >&2
        return 1
    fi
    JITTER_REPORT=$dir/tools/jitter_report/jitter_report
}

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
# no_kernel_fault CONSOLE...: no oops, BUG, WARNING or call trace among the kernel's lines; each
# one found is printed. The guest's files come back in base64 between ===BEGIN and ===END lines,
# where "Oops" turns up by chance, so their base64 lines are not searched; a kernel line printed in
# the middle of a file still is. A console that cannot be read counts as a fault.
no_kernel_fault() {
    awk 'FNR == 1 { framed = 0 }
        /^===BEGIN / { framed = 1; next }
        /^===END / { framed = 0; next }
        framed && /^[A-Za-z0-9+\/=]*\r?$/ { next }
        /Oops|BUG:|WARNING:|Call trace:/ { print FILENAME ": " $0; found = 1 }
        END { exit found }' "$@"
}
guests_done() {
    local console
    for console in "$@"; do
        grep -q '^===DONE===' "$console" || return 1
    done
}
in_range() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }

# flat_figure FLAT NAME: the value of the line NAME in FLAT, jitter_report's flat form of a trace.
flat_figure() { awk -v name="$2" '$1 == name && !seen++ { print $2 }' <<<"$1"; }

# trace_flat CSV: prints jitter_report's flat form of CSV ("name value [unit]" lines); when the
# tool cannot read the trace or the trace breaks a rule, prints the tool's error (never nothing)
# and fails.
trace_flat() {
    local flat status=0
    flat=$("$JITTER_REPORT" --flat "$1" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
        grep '^jitter_report:' <<<"$flat" || echo "jitter_report: exit status $status"
        return 1
    fi
    echo "$flat"
}

# program_period_us CSV: the program's period in us as jitter_report gives it with the figures of
# CSV; its flat form names the period even for a trace it cannot read.
program_period_us() {
    { "$JITTER_REPORT" --flat "$1" 2>/dev/null || true; } \
        | awk '$1 == "period" && $3 == "us" && !seen++ { print $2 }'
}

# jitter_report's verdict on a trace: its first error, nothing when the trace keeps every rule and
# its running columns follow this program's rule (the tool also reads traces whose running
# extremes start at 0 and 1).
trace_violation() {
    if [ ! -f "$1" ]; then
        echo "(no trace)"
        return
    fi
    local flat rule
    flat=$(trace_flat "$1") || { echo "$flat"; return; }
    rule=$(flat_figure "$flat" running-extremes)
    case $rule in
    first_sample | either) ;;
    max0_min1) echo "running columns follow the rule of running extremes that start at 0 and 1" ;;
    *) echo "running columns: rule '$rule'" ;;
    esac
}

trace_sound() { [ -f "$1" ] && [ -z "$(trace_violation "$1")" ]; }

# One thread of the program in SCHED_FIFO (policy 1) at real-time priority 55, next to the main
# thread in the normal policy, read from the threads' /proc stat lines (fields 40 and 41).
threads_sound() {
    [ -f "$1" ] && [ "$(awk '{ print $41 "/" $40 }' "$1" | sort | tr '\n' ' ')" = "0/0 1/55 " ]
}

# The console of a run stopped by SIGINT: start, set-up, the signal's warning, release, exit. No MCU
# sits on the emulated board's bus, so its controller receives only zeros, which the program warns
# of after the run.
CLEAN_STDOUT='[INFO] Start
[INFO] spi_mcu_init()
[WARN] sig = 2
[WARN] no answer from the MCU: the last exchange received only 0x00 (MISO line open or shorted?)
[INFO] spi_mcu_deinit()
[INFO] Exit'

# A run stopped by SIGINT, wherever its clock comes from; MIN_LINES and MAX_LINES bound the periods
# it traced.
check_clean_run() {
    local dir=$1 min_lines=$2 max_lines=$3
    local csv=$dir/trace_jitter.csv
    local lines
    lines=$(line_count "$csv")
    check "exit status 0" file_is "$dir/status" 0
    check "console: Start, spi_mcu_init(), sig = 2, no answer from the MCU, spi_mcu_deinit(), Exit" \
        file_is "$dir/stdout" "$CLEAN_STDOUT"
    check "nothing on standard error" file_empty "$dir/stderr"
    check "test thread in SCHED_FIFO at priority 55, main thread in the normal policy" \
        threads_sound "$dir/threads"
    check "trace_jitter.csv written" test -f "$csv"
    check "$lines periods traced, from $min_lines to $max_lines" in_range "$lines" "$min_lines" "$max_lines"
    check "jitter_report accepts the trace $(trace_violation "$csv")" trace_sound "$csv"
}
