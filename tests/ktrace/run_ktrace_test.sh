#!/usr/bin/env bash
# Kernel-trace stage on the emulated arm64 board: boots the system test's board under the
# instruction-counting clock (-icount shift=0,sleep=off: deterministic guest time, without which a
# traced exchange takes milliseconds of emulation and the thread falls behind its grid) with
# Debian's arm64 trace-cmd, spi_jitter_record and rt_hog in its ramdisk. Past the boot's
# deferred-probe work it runs spi_jitter untraced, then under spi_jitter_record (the control
# run), then under spi_jitter_record with rt_hog beside it (SCHED_FIFO 60, busy 300 us every
# 50.17 ms), and checks from the host what came back: the programs' consoles and exit statuses,
# both trace.dat files, the events lost, the traces through the host's jitter_report, and what
# tracing cost the run.
# A second boot on Debian's PREEMPT_RT kernel runs the warm-up and the control run again, compared
# with the standard kernel's control run (jitter_report --baseline). SPI_JITTER_RT_KERNEL=6.12
# boots Debian's 6.12 PREEMPT_RT kernel there instead (tests/shlib/README.md).
#
# Usage: run_ktrace_test.sh [--build-dir DIR] [--cache-dir DIR]
#   --build-dir  where the host's jitter_report, the initramfs, the console log and the results
#                go (default: build-ktrace under the repository); the static arm64 programs go to
#                $SPI_JITTER_ARM64_STATIC_DIR, else arm64-static under it
#   --cache-dir  downloaded Debian packages and the unpacked kernel, kept between runs
#                (default: $SPI_JITTER_KTRACE_CACHE, else ktrace-cache under the build dir)
#
# The host is prepared by tests/shlib/provision.sh (which says what it changes); not root
# and something missing, the test is skipped with exit status 77. Exit status 0 when every check
# passes, 1 when one fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/shlib/board.sh
. "$repo/tests/shlib/board.sh"
# shellcheck source=tests/ktrace/board.sh
. "$repo/tests/ktrace/board.sh"

board_stage_dirs "$0" build-ktrace ktrace-cache ktrace "${SPI_JITTER_KTRACE_CACHE:-}" "$@"

# Seconds of each program run, and the guest uptime the first one waits for: the deferred-probe
# work runs in a kworker at about 11.2 s with interrupts off for up to 235 us. A warm-up run of 5 s
# comes first: on this board each exchange takes some 8 us longer for about 4 s after the
# program's first start, which would blur what tracing costs. rt_hog's phase
# walks 170 us a burst, so in 6 s (120 bursts) some 4 or 5 of them start within the 95 us from a
# deadline to the end of that period's exchange, and so lengthen the exchange itself: enough for
# the EXPLAIN worst periods by execution time, as for those by jitter, to be its doing.
RUN_SECONDS=6
START_UPTIME=13
EXPLAIN=3
PERIOD_US=2500

log() { echo "ktrace-test: $*"; }

# figure FILE FILTER: one figure of jitter_report's JSON report on the trace FILE.
figure() { "$JITTER_REPORT" --json "$1" 2>/dev/null | jq -r "$2"; }

# The console of a run that SIGTERM ended: that of one SIGINT ended, but for the signal.
TERM_STDOUT=${CLEAN_STDOUT/sig = 2/sig = 15}

# check_run DIR CONSOLE: the checks every run shares.
check_run() {
    local dir=$1 console=$2 lines
    local csv=$dir/trace_jitter.csv grid_points=$((RUN_SECONDS * 1000000 / PERIOD_US))
    lines=$(line_count "$csv")
    check "exit status 0" file_is "$dir/status" 0
    check "console: as a run SIGTERM ended${console:+, then $console}" \
        file_is "$dir/stdout" "$TERM_STDOUT${console:+$'\n'$console}"
    check "nothing on standard error" file_empty "$dir/stderr"
    check "test thread in SCHED_FIFO at priority 55, main thread in the normal policy" \
        threads_sound "$dir/threads"
    # The init script looks for the program's start every 0.1 s (40 periods), and stops it
    # RUN_SECONDS after it has found it.
    check "$lines periods traced, from $grid_points to $((grid_points + 60))" \
        in_range "$lines" "$grid_points" $((grid_points + 60))
    check "jitter_report accepts the trace $(trace_violation "$csv")" trace_sound "$csv"
}

# tracefs_as_found BEFORE AFTER: the guest's records of tracefs before and after a recording
# agree. A buffer not yet allocated before comes back allocated at the size it was to take, which
# the kernel rounds up to whole ring-buffer pages (4 KiB less a page header): less than 4 KiB more.
tracefs_as_found() {
    local wanted got rest
    [ -s "$1" ] && [ -s "$2" ] || return 1
    [ "$(grep -v '^buffer_size_kb' "$1")" = "$(grep -v '^buffer_size_kb' "$2")" ] || return 1
    read -r _ wanted rest < <(grep '^buffer_size_kb' "$1")
    read -r _ got _ < <(grep '^buffer_size_kb' "$2")
    if [ "$rest" = "not yet allocated" ]; then
        [ "$got" -ge "$wanted" ] && [ "$got" -lt $((wanted + 4)) ]
    else
        [ "$got" = "$wanted" ] && [ -z "$rest" ]
    fi
}

# check_left_as_found DIR: after the recording of DIR's run, tracefs reads as it was found, and no
# trace-cmd or spi_jitter process, lock or per-CPU file of it is left.
check_left_as_found() {
    local dir=$1
    check "tracefs read back as it was found ($(paste -sd ';' "$dir/tracefs_before" 2>/dev/null) -> $(paste -sd ';' "$dir/tracefs_after" 2>/dev/null))" \
        tracefs_as_found "$dir/tracefs_before" "$dir/tracefs_after"
    check "nothing of the recording left $(paste -sd ' ' "$dir/left_behind" 2>/dev/null)" \
        file_empty "$dir/left_behind"
}

# snapshot_periods DIR: the kernel's measure of each period in DIR's snapshot, in ns, one a line,
# as the guest's trace-cmd read them.
snapshot_periods() { cat "$1/periods" 2>/dev/null; }

# early_stop_sound DIR: a recording signalled as soon as trace-cmd started gave up with one line,
# or, where tracing came on first, recorded the run the signal ended.
early_stop_sound() {
    { file_is "$1/status" 1 && file_is "$1/stderr" "spi_jitter_record: interrupted before spi_jitter started"; } \
        || { file_is "$1/status" 0 && grep -q 'events lost$' "$1/stdout"; }
}

# The kernel trace that came back: trace-cmd's file, with its header's magic.
trace_dat_sound() { [ -s "$1" ] && [ "$(head -c 10 "$1" | tail -c 7)" = tracing ]; }

# The host's jitter_report was built with libtracecmd: without it --kernel-trace says so.
kernel_trace_supported() {
    ! "$JITTER_REPORT" --kernel-trace /dev/null /dev/null 2>&1 | grep -q 'no kernel-trace support'
}

# explain DIR: jitter_report's explanation of the run in DIR by its kernel trace (the EXPLAIN worst
# periods by jitter and by execution time), as text and as JSON in DIR/explanation.{txt,json};
# fails when jitter_report does.
explain() {
    "$JITTER_REPORT" --kernel-trace "$1/trace.dat" --explain "$EXPLAIN" "$1/trace_jitter.csv" \
        >"$1/explanation.txt" 2>&1 \
        && "$JITTER_REPORT" --json --kernel-trace "$1/trace.dat" --explain "$EXPLAIN" \
            "$1/trace_jitter.csv" >"$1/explanation.json" 2>"$1/explanation.err"
}

# kt DIR FILTER: a figure of the run's explanation (jq on its kernel_trace object).
kt() { jq -r ".kernel_trace | $2" "$1/explanation.json" 2>/dev/null; }

# The pid of the program's real-time thread (policy 1, priority 55) from its threads' stat lines.
rt_thread_pid() { awk '$41 == 1 && $40 == 55 { print $1 }' "$1/threads" 2>/dev/null; }

# check_matching DIR JITTER_OFF_US: the checks of how the explanation tied the kernel trace to the
# CSV. A line's timestamp is a clock reading of its own, taken after the one that ends the period
# for its jitter; lateness steps and jitter agree to the microsecond unless something preempts the
# program between the two, so JITTER_OFF_US is QUIET_JITTER_OFF_US for a run with no disturber and
# rt_hog's burst for the disturbed one.
# With no disturber, only an interrupt comes between the two readings: the kernel's tick, whose
# handler took 14 us there once on this board (where the run's start falls against the tick
# changes from boot to boot).
QUIET_JITTER_OFF_US=20
check_matching() {
    local dir=$1 jitter_off_us=$2 lines
    lines=$(line_count "$dir/trace_jitter.csv")
    check "jitter_report explains the run by its kernel trace $(head -c 200 "$dir/explanation.err" 2>/dev/null)" \
        test -s "$dir/explanation.json"
    check "the program's thread found: $(kt "$dir" .program.label), pid $(rt_thread_pid "$dir") in the guest" \
        test "$(kt "$dir" '[.program.name, .program.pid, .program.class, .program.priority] | join(" ")')" \
        = "spi_jitter $(rt_thread_pid "$dir") rt 55"
    check "every line matched exactly one message ($(kt "$dir" '"\(.matching.matched) of \(.matching.lines) lines, \(.matching.messages) messages"'))" \
        test "$(kt "$dir" '[.matching.lines, .matching.matched, .matching.messages] | join(" ")')" \
        = "$lines $lines $lines"
    check "deadlines from the thread's hrtimer_start step by exactly 2,500,000 ns ($(kt "$dir" .matching.deadline_steps_off) steps off)" \
        test "$(kt "$dir" '"\(.matching.deadlines) \(.matching.deadline_steps_off)"')" = "hrtimer_start 0"
    check "each line's jitter is the difference of two lateness values within $jitter_off_us us (at most $(kt "$dir" .matching.jitter_vs_lateness_max_us) us off)" \
        test "$(kt "$dir" ".matching.jitter_vs_lateness_max_us <= $jitter_off_us")" = true
    check "no events lost ($(kt "$dir" .lost.events))" test "$(kt "$dir" '.lost.events + .lost.gaps')" = 0
}

# The disturbed run's rt_hog against its own record of its bursts ("burst BEGIN_NS END_NS").
# hog_overlaps DIR: for each line of the CSV, from the first explained period's deadline and the
# exact 2,500 us grid, the period's window from its deadline to its trace line, and the ns of
# rt_hog's bursts inside it; prints "LINE NS" for each line a burst overlaps by more than
# -MARGIN_NS (so that bursts just outside are counted too, and those clearly inside can be told
# from them by NS > MARGIN_NS).
HOG_MARGIN_NS=15000
# RECORD, when given, is another file of such lines than DIR/rt_hog.stdout.
hog_overlaps() {
    local dir=$1 record=${2:-$1/rt_hog.stdout} line deadline
    read -r line deadline < <(kt "$dir" '.periods[0] | "\(.line) \(.deadline_ns)"')
    awk -v k="$line" -v dk="$deadline" -v margin=$HOG_MARGIN_NS -v period=$((PERIOD_US * 1000)) '
        FNR == NR { if ($1 == "burst") { begin[++n] = $2; end[n] = $3 }; next }
        {
            split($0, field, ", ")
            from = dk + (FNR - k) * period; to = field[1] * 1000
            for (b = 1; b <= n; b++) {
                inside = (end[b] < to ? end[b] : to) - (begin[b] > from ? begin[b] : from)
                if (inside > -margin) print FNR, inside
            }
        }' "$record" "$dir/trace_jitter.csv"
}

# rt_hog's time in an explained period, from its stages, against its own record, in us.
hog_time_sound() {
    local dir=$1 line=$2 explained
    explained=$(kt "$dir" "[.periods[] | select(.line == $line) | .stages[].others[]
        | select(.cause.name == \"rt_hog\") | .us] | add // 0")
    awk -v line="$line" -v got="$explained" -v margin=$HOG_MARGIN_NS '
        $1 == line { want += $2 }
        END { d = got * 1000 - want; exit !(want > margin && d < margin && d > -margin) }' \
        <(hog_overlaps "$dir")
}

# held_time_sound DIR LINE: the time the explanation says rt_hog held the interrupt thread off in
# the period of LINE lies within the part of rt_hog's burst inside that period by its own record
# (15 us of margin), and is more than the margin.
held_time_sound() {
    local dir=$1 line=$2 held
    held=$(kt "$dir" ".periods[] | select(.line == $line) | .verdict.wait.held_us // 0")
    awk -v line="$line" -v got="$held" -v margin=$HOG_MARGIN_NS '
        $1 == line && $2 > 0 { want += $2 }
        END { exit !(got * 1000 > margin && got * 1000 < want + margin) }' <(hog_overlaps "$dir")
}

# stack_checks DIR: in the disturbed run every verdict names rt_hog, which gives the CPU back to
# the program by going to sleep until its next burst: the stack recorded at that switch shows it
# in its clock_nanosleep.
stack_checks() {
    local dir=$1 line
    for line in $(kt "$dir" '.periods[].line'); do
        check "line $line: rt_hog's kernel stack where it gave the CPU back ($(kt "$dir" ".periods[] | select(.line == $line) | .verdict.stack | join(\" <- \")"))" \
            test "$(kt "$dir" ".periods[] | select(.line == $line) | .verdict.stack | join(\" <- \")")" \
            = "do_nanosleep <- hrtimer_nanosleep <- common_nsleep_timens"
    done
}

# rt_wait_checks RESULTS: on the PREEMPT_RT kernel, rt_hog at SCHED_FIFO 52, between the program
# (55) and the SPI controller's interrupt thread (50): on the program's CPU every explained
# period's verdict follows the program's wait to the interrupt thread and names rt_hog holding it
# off, for no longer than rt_hog's own record of its burst in that period; on CPU 0 no verdict
# names rt_hog, which the wait did not pass through.
rt_wait_checks() {
    local results=$1 run d hog_pid cpu line
    for run in between between_other; do
        d=$results/$run
        hog_pid=$(cat "$d/rt_hog.pid" 2>/dev/null)
        cpu=$(cat "$d/rt_hog.cpu" 2>/dev/null)
        echo "PREEMPT_RT kernel: run $run, rt_hog:$hog_pid at SCHED_FIFO 52 on CPU $cpu"
        check "exit status 0, trace.dat written, 0 events lost" test "$(cat "$d/status" 2>/dev/null)" = 0 \
            -a "$(tail -n 1 "$d/stdout" 2>/dev/null)" = "spi_jitter_record: trace.dat written, 0 events lost"
        check "rt_hog ended by SIGTERM with its count of bursts: $(head -n 1 "$d/rt_hog.stdout" 2>/dev/null)" \
            grep -q '^rt_hog: [1-9][0-9]* bursts of 300 us every 50170 us$' "$d/rt_hog.stdout"
        explain "$d" || true
        check_matching "$d" 330
        kt "$d" '.periods[] | "    line \(.line): \(.verdict.text // .not_explained)"'
        if [ "$run" = between ]; then
            for line in $(kt "$d" '.periods[].line'); do
                check "line $line: the wait followed to irq/187-3083000 [RT 50] on CPU $cpu, held off by rt_hog:$hog_pid [RT 52]" \
                    test "$(kt "$d" ".periods[] | select(.line == $line) | .verdict.wait
                        | \"\(.waker.name | test(\"^irq/[0-9]+-3083000\")) \(.waker.priority) \(.waker_cpu) \(.held_off_by.name):\(.held_off_by.pid) \(.held_off_by.priority)\"")" \
                    = "true 50 $cpu rt_hog:$hog_pid 52"
                check "line $line: the time held off ($(kt "$d" ".periods[] | select(.line == $line) | .verdict.wait.held_us") us) within rt_hog's burst in the period" \
                    held_time_sound "$d" "$line"
            done
        else
            check "no verdict names rt_hog on another CPU ($(kt "$d" '[.periods[].verdict | select(.cause.name == "rt_hog" or .wait.held_off_by.name == "rt_hog")] | length') do)" \
                test "$(kt "$d" '[.periods[].verdict | select(.cause.name == "rt_hog" or .wait.held_off_by.name == "rt_hog")] | length')" = 0
        fi
    done
}

# short_run_checks DIR: a run of the short scenarios under spi_jitter_record ended well.
short_run_checks() {
    check "exit status 0, trace.dat written, 0 events lost" test "$(cat "$1/status" 2>/dev/null)" = 0 \
        -a "$(tail -n 1 "$1/stdout" 2>/dev/null)" = "spi_jitter_record: trace.dat written, 0 events lost"
    check_left_as_found "$1"
}

# process_us DIR LINE TIDS: the time the explanation gives the threads TIDS (a list of pids in
# spaces) in the period of LINE, over its stages, in us.
process_us() {
    local tids
    # shellcheck disable=SC2086 # one pid a word
    tids=$(printf '%s\n' $3 | paste -sd ,)
    kt "$1" "[.periods[] | select(.line == $2) | .stages[].others[]
        | select(.cause.kind == \"task\" and (.cause.pid as \$p | [$tids] | index(\$p) != null)) | .us] | add // 0"
}

# process_time_sound DIR LINE TIDS: the process's time in the period of LINE (process_us) against
# its threads' own record of their bursts inside the period: no less than the record less the
# margin, and no more than the record plus the margin for each thread (a thread's record starts at
# its first clock reading after it took the CPU and ends at its last before it gave the CPU back,
# while the switches to and from it, and their tracing, are its time in the kernel trace).
process_time_sound() {
    local dir=$1 line=$2 threads
    # shellcheck disable=SC2086 # one pid a word
    threads=$(printf '%s\n' $3 | wc -l)
    awk -v line="$line" -v got="$(process_us "$dir" "$line" "$3")" -v margin=$HOG_MARGIN_NS -v threads="$threads" '
        $1 == line && $2 > 0 { want += $2 }
        END { d = got * 1000 - want; exit !(want > margin && d > -margin && d < margin * threads) }' \
        <(hog_overlaps "$dir" "$dir/bursts")
}

# threads_checks DIR: explain_disturber's eight threads of one process at SCHED_FIFO 80 on the
# program's CPU: every explained period's verdict names the process, not one of its threads, at
# its priority, lists only its threads, and gives it the time of their bursts inside the period by
# their own record.
threads_checks() {
    local d=$1 tgid line tids
    tgid=$(awk '$1 == "process" { print $2 }' "$d/disturber.stdout" 2>/dev/null)
    echo "run threads: explain_disturber:$tgid, 8 threads at SCHED_FIFO 80 busy 40 us every 20.17 ms, beside spi_jitter_record"
    short_run_checks "$d"
    check "the disturber ended by SIGTERM with its record ($(grep -c '^burst ' "$d/disturber.stdout" 2>/dev/null) bursts of $(awk '$1 == "burst" { t[$2] } END { print length(t) }' "$d/disturber.stdout" 2>/dev/null) threads)" \
        test "$(cat "$d/disturber.status" 2>/dev/null)" = 0 -a -n "$tgid" \
        -a "$(awk '$1 == "burst" { t[$2] } END { print length(t) }' "$d/disturber.stdout" 2>/dev/null)" = 8
    awk '$1 == "burst" { print "burst", $3, $4 }' "$d/disturber.stdout" >"$d/bursts" 2>/dev/null || true
    explain "$d" || true
    # The eight bursts one after the other, 320 us, and their switches.
    check_matching "$d" 400
    kt "$d" '.periods[] | "    line \(.line): \(.verdict.text // .not_explained)"'
    tids=" $(awk '$1 == "burst" { print $2 }' "$d/disturber.stdout" 2>/dev/null | sort -un | paste -sd ' ') "
    for line in $(kt "$d" '.periods[].line'); do
        check "line $line: the verdict names process explain_disturb:$tgid [RT 80] ($(kt "$d" ".periods[] | select(.line == $line) | .verdict.cause.label"))" \
            test "$(kt "$d" ".periods[] | select(.line == $line) | .verdict.cause
                | \"\(.kind) \(.name):\(.pid) \(.class) \(.priority)\"")" = "process explain_disturb:$tgid rt 80"
        check "line $line: the threads it lists are the disturber's ($(kt "$d" "[.periods[] | select(.line == $line) | .verdict.threads[]? | .cause.pid] | join(\" \")"))" \
            threads_listed_sound "$d" "$line" "$tids"
        check "line $line: the process's time in the period ($(process_us "$d" "$line" "$tids") us) is that of its threads' bursts inside it ($(hog_overlaps "$d" "$d/bursts" | awk -v line="$line" '$1 == line && $2 > 0 { w += $2 } END { printf "%.1f", w / 1000 }') us by their record), within 15 us less and 15 us a thread more" \
            process_time_sound "$d" "$line" "$tids"
    done
}

# threads_listed_sound DIR LINE TIDS: the period's verdict lists threads, each one of TIDS.
threads_listed_sound() {
    local pid listed=0
    for pid in $(kt "$1" ".periods[] | select(.line == $2) | .verdict.threads[]? | .cause.pid"); do
        case $3 in *" $pid "*) listed=$((listed + 1)) ;; *) return 1 ;; esac
    done
    [ "$listed" -gt 0 ]
}

# console_events DIR: the CLOCK_MONOTONIC ns of each printk:console event in DIR's trace.dat, one a
# line, as the host's trace-cmd reads them.
console_events() {
    trace-cmd report -t -i "$1/trace.dat" 2>/dev/null | awk '
        match($0, / [0-9]+\.[0-9]+: console: /) {
            split(substr($0, RSTART + 1, RLENGTH - 1), stamp, /[.:]/)
            print stamp[1] * 1000000000 + stamp[2]
        }'
}

# console_count_sound DIR LINE: the kernel messages the explanation counts in the period of LINE,
# from its deadline to its line, are the printk:console events of the raw trace in that window.
console_count_sound() {
    local dir=$1 line=$2 counted deadline to
    read -r counted deadline < <(kt "$dir" ".periods[] | select(.line == $line) | \"\(.verdict.console_messages // 0) \(.deadline_ns)\"")
    to=$(awk -F ', ' -v line="$line" 'NR == line { printf "%.0f", $1 * 1000 }' "$dir/trace_jitter.csv")
    [ "$counted" = "$(awk -v from="$deadline" -v to="$to" '$1 >= from && $1 <= to { n++ } END { print n + 0 }' "$dir/console_events")" ]
}

# held_span_us DIR LINE PID: from the raw trace, in us, how long the task PID kept the CPU after
# the program's thread was woken in the period of LINE: from the thread's sched_wakeup after the
# deadline to the sched_switch from PID to it.
held_span_us() {
    local dir=$1 line=$2 pid=$3 program deadline
    read -r program deadline < <(kt "$dir" "\"\(.program.pid) \(.periods[] | select(.line == $line) | .deadline_ns)\"")
    trace-cmd report -t -i "$dir/trace.dat" 2>/dev/null | awk -v from="$deadline" -v program="$program" -v pid="$pid" '
        match($0, / [0-9]+\.[0-9]+: (sched_wakeup|sched_switch): /) == 0 { next }
        {
            split(substr($0, RSTART + 1, RLENGTH - 1), stamp, /[.:]/)
            ns = stamp[1] * 1000000000 + stamp[2]
            if (ns < from) next
        }
        # Read to the end: trace-cmd stopped early by a closed pipe would fail the pipeline.
        done { next }
        / sched_wakeup: / && woken == "" && index($0, ":" program " [") { woken = ns }
        / sched_switch: / && woken != "" && index($0, ":" pid " [") && index($0, "==> ") \
            && index(substr($0, index($0, "==> ")), ":" program " [") {
            printf "%.3f\n", (ns - woken) / 1000; done = 1
        }'
}

# console_checks DIR: a flood of kernel messages to the serial console beside spi_jitter_record:
# the trace holds them as printk:console events and the explanation reads them (each explained
# period's count of them is the raw trace's; a period where the kernel printed says so with that
# count). The flood's writer, a task of the normal policy, cannot preempt the program, yet holds
# the CPU in the kernel: each verdict naming it says so, with its stack, for the time the raw trace
# shows it keeping the CPU after the thread was woken, within 15 us and the interrupts' time the
# explanation gives the period.
console_checks() {
    local d=$1 line messages flood
    echo "run console: a flood of kernel messages to the serial console beside spi_jitter_record"
    short_run_checks "$d"
    console_events "$d" >"$d/console_events" 2>/dev/null || true
    check "the trace holds the flood's messages as printk:console events ($(wc -l <"$d/console_events"); $(trace-cmd report -i "$d/trace.dat" 2>/dev/null | grep -c ' console: .*console flood ') of them the flood's)" \
        test "$(trace-cmd report -i "$d/trace.dat" 2>/dev/null | grep -c ' console: .*console flood ')" -gt 0
    explain "$d" || true
    check_matching "$d" "$QUIET_JITTER_OFF_US"
    kt "$d" '.periods[] | "    line \(.line): \(.verdict.text // .not_explained)"'
    flood=$(cat "$d/flood.pid" 2>/dev/null)
    for line in $(kt "$d" '.periods[].line'); do
        messages=$(kt "$d" ".periods[] | select(.line == $line) | .verdict.console_messages // 0")
        check "line $line: $messages kernel messages printed in the period, as the raw trace's printk:console events" \
            console_count_sound "$d" "$line"
        [ "$messages" = 0 ] || check "line $line: the verdict names the console flood" \
            grep -q "console flood.*[ (]$messages kernel message" <(kt "$d" ".periods[] | select(.line == $line) | .verdict.text")
        [ "$(kt "$d" ".periods[] | select(.line == $line) | .verdict.cause.pid")" != "$flood" ] \
            || held_checks "$d" "$line" "$flood"
    done
    echo "    periods with kernel messages printed: $(kt "$d" '[.periods[] | select(.verdict.console_messages > 0)] | length') of $(kt "$d" '.periods | length') explained; $(wc -l <"$d/console_events") messages in the run; execution time p50 / max $(figure "$d/trace_jitter.csv" .execution_time.p50_us) / $(figure "$d/trace_jitter.csv" .execution_time.max_us) us, jitter max $(figure "$d/trace_jitter.csv" .jitter.max_us) us"
}

# held_checks DIR LINE PID: the verdict of the period of LINE, which names the script's task PID
# (comm init, nice 0, which cannot preempt the program), says it held the CPU in the kernel, with
# its stack, for the time the raw trace shows it keeping the CPU from the thread's wake-up to the
# switch to the thread, within 15 us and (less) the interrupts' time the explanation gives the
# period.
held_checks() {
    local d=$1 line=$2 pid=$3 text span held interrupts
    text=$(kt "$d" ".periods[] | select(.line == $line) | .verdict.text")
    check "line $line: init:$pid held the CPU in the kernel, with its stack" \
        grep -Eq "^init:$pid \[nice 0\] held the CPU in the kernel for [0-9.]+ us.*, in [a-z_0-9.]+ <- " <(echo "$text")
    span=$(held_span_us "$d" "$line" "$pid")
    held=$(kt "$d" "[.periods[] | select(.line == $line) | .stages[].others[] | select(.cause.pid == $pid) | .us] | add // 0")
    interrupts=$(kt "$d" "[.periods[] | select(.line == $line) | .stages[].others[] | select(.cause.kind == \"irq\" or .cause.kind == \"softirq\" or .cause.kind == \"ipi\") | .us] | add // 0")
    check "line $line: its time, $held us, is the raw trace's from the thread's wake-up to the switch to it, ${span:-no} us, within 15 us and the period's interrupts, $interrupts us" \
        awk -v got="$held" -v want="${span:-x}" -v irq="$interrupts" 'BEGIN { d = got - want; exit !(want ~ /^[0-9.]+$/ && d < 15 && d > -15 - irq) }'
}

# nopreempt_checks DIR: the script's task opening /dev/kmsg for each message, which costs it some
# 550 us in the kernel without a preemption point: each explained period's verdict names it as
# held_checks says.
nopreempt_checks() {
    local d=$1 line opener
    opener=$(cat "$d/flood.pid" 2>/dev/null)
    echo "run nopreempt: init:$opener opening /dev/kmsg for each message beside spi_jitter_record"
    short_run_checks "$d"
    explain "$d" || true
    check_matching "$d" "$QUIET_JITTER_OFF_US"
    kt "$d" '.periods[] | "    line \(.line): \(.verdict.text // .not_explained)"'
    for line in $(kt "$d" '.periods[].line'); do
        check "line $line: the verdict names init:$opener ($(kt "$d" ".periods[] | select(.line == $line) | .verdict.cause.label"))" \
            test "$(kt "$d" ".periods[] | select(.line == $line) | .verdict.cause.pid")" = "$opener"
        held_checks "$d" "$line" "$opener"
    done
}

# rt_kernel_boot_and_checks: the warm-up and the control run again on the PREEMPT_RT kernel, its
# files in WORK_DIR/rt, compared with the standard kernel's control run as the baseline.
# check_snapshot_explained WORST FULL: the host's explanation of the --worst run's snapshot in
# WORST keeps the kernel's worst period, agrees with the CSV on it, and names rt_hog for the part
# of its burst inside the kept period by rt_hog's own record, as the disturbed run's checks do.
# The full recording FULL of the same scenario is another run, whose bursts land elsewhere in
# their periods: its worst period's figure is printed beside the snapshot's, 307.0 to 308.0 us
# against 307.25 to 310.25 us in the stage's runs so far (the host's unit test shows the same
# period explained from a full recording and from a snapshot of it alike, to the ns).
check_snapshot_explained() {
    local worst=$1 full=$2 hog_pid kept snapshot_us full_us
    echo "run worst: the snapshot explained by the host's jitter_report"
    "$JITTER_REPORT" --json --kernel-trace "$worst/trace.dat" "$worst/trace_jitter.csv" \
        >"$worst/explanation.json" 2>"$worst/explanation.err" || true
    check "jitter_report explains the snapshot ($(head -n 1 "$worst/explanation.err"))" \
        file_empty "$worst/explanation.err"
    check "it keeps the line of the kernel's worst period, $(jq -r .kernel_snapshot.kept_us "$worst/explanation.json" 2>/dev/null) us, and the CSV agrees (line $(jq -r .kernel_snapshot.kept_line "$worst/explanation.json" 2>/dev/null))" \
        test "$(jq -r '.kernel_snapshot | "\(.agree) \(.kept_us * 1000 | round)"' "$worst/explanation.json" 2>/dev/null)" \
        = "true $(cat "$worst/trace.dat.worst_ns" 2>/dev/null)"
    hog_pid=$(cat "$worst/rt_hog.pid" 2>/dev/null)
    kept=$(jq -r .kernel_snapshot.kept_line "$worst/explanation.json" 2>/dev/null)
    snapshot_us=$(kt "$worst" "[.periods[] | select(.line == $kept)][0].verdict | select(.cause.name == \"rt_hog\" and .cause.pid == $hog_pid) | .us")
    full_us=$(kt "$full" '.periods[0].verdict | select(.cause.name == "rt_hog") | .us')
    check "the kept period's verdict names rt_hog:$hog_pid, for ${snapshot_us:-no} us (the full recording's worst: ${full_us:-no} us)" \
        test -n "$snapshot_us" -a -n "$full_us"
    check "rt_hog's time in the kept period is that of its burst inside it, within 15 us" \
        hog_time_sound "$worst" "$kept"
}

rt_kernel_boot_and_checks() {
    local rt=$WORK_DIR/rt boot_started=$SECONDS
    mkdir -p "$rt"
    board_unpack_guest_debs "$CACHE_DIR" "$BOARD_RT_KERNEL"
    PATCHED_DTB=$rt/imx8mp-evk-spidev.dtb
    board_patch_device_tree "$KERNEL_DTB" "$PATCHED_DTB"
    KTRACE_INITRAMFS=$rt/initramfs.cpio.gz
    ktrace_make_initramfs "$KTRACE_INITRAMFS" "$STATIC_SPI_JITTER" "$WORK_DIR/rt_hog" \
        "$repo/tools/spi_jitter_record/spi_jitter_record" "$STATIC_JITTER_REPORT"
    log "booting the PREEMPT_RT kernel (a warm-up, the control run, rt_hog between the interrupt thread and the program)"
    ktrace_boot "$rt/board.console" "$rt/results" warmup,clean,between,between_other "$RUN_SECONDS" "$START_UPTIME"
    log "the boot took $((SECONDS - boot_started)) s"

    local c=$rt/results/clean
    echo "PREEMPT_RT kernel: the control run"
    check "no oops, BUG or WARNING on the console" no_kernel_fault "$rt/board.console"
    check "the guest finished its runs" guests_done "$rt/board.console"
    check_run "$c" "spi_jitter_record: trace.dat written, 0 events lost"
    explain "$c" || true
    check_matching "$c" "$QUIET_JITTER_OFF_US"
    kt "$c" '.periods[] | "    line \(.line): \(.verdict.text // .not_explained)"'
    # The kernel keeps 15 characters of a task's name: irq/187-30830000.spi is irq/187-3083000.
    check "the SPI controller's interrupt thread is a task of the run, at SCHED_FIFO 50 ($(kt "$c" '[.run_tasks[].cause | select(.name | test("^irq/[0-9]+-3083000")) | .label] | unique | join(", ")'))" \
        test "$(kt "$c" '[.run_tasks[].cause | select((.name | test("^irq/[0-9]+-3083000")) and .class == "rt" and .priority == 50)] | length > 0')" = true
    "$JITTER_REPORT" --label standard --baseline "$WORK_DIR/results/clean/trace_jitter.csv" \
        --label PREEMPT_RT "$c/trace_jitter.csv" >"$rt/comparison.txt" 2>&1 || true
    sed 's/^/    /' "$rt/comparison.txt"
    rt_wait_checks "$rt/results"
}

main() {
    local started=$SECONDS
    ktrace_prepare
    deps_require trace-cmd "${deps_kernel_trace_packages[@]}"
    host_jitter_report_build "$BUILD_DIR/host"

    local boot_started=$SECONDS r=$WORK_DIR/results
    # Sixteen scenarios in one boot: some 145 s idle, more on a loaded host than the boards' usual
    # limit allows.
    BOARD_BOOT_TIMEOUT_S=420
    log "booting the board (a warm-up, then runs untraced, clean, disturbed; $RUN_SECONDS s each from $START_UPTIME s of uptime; then recordings ended in other ways)"
    ktrace_boot "$WORK_DIR/board.console" "$r" \
        warmup,untraced,clean,disturbed,worst,threshold_hit,threshold_none,int_early,int_mid,term_early,refused,killed,read_only,threads,console,nopreempt \
        "$RUN_SECONDS" "$START_UPTIME"
    log "the boot took $((SECONDS - boot_started)) s"

    echo "boot: the kernel reported no fault"
    check "no oops, BUG or WARNING on the console" no_kernel_fault "$WORK_DIR/board.console"
    check "the guest finished its runs" guests_done "$WORK_DIR/board.console"

    echo "run untraced: spi_jitter alone"
    check_run "$r/untraced" ""
    local run
    for run in clean disturbed; do
        echo "run $run: spi_jitter under spi_jitter_record$([ $run = disturbed ] && echo ", rt_hog beside it")"
        check_run "$r/$run" "spi_jitter_record: trace.dat written, 0 events lost"
        check "trace.dat came back ($(wc -c <"$r/$run/trace.dat" 2>/dev/null || echo 0) bytes)" \
            trace_dat_sound "$r/$run/trace.dat"
        check_left_as_found "$r/$run"
    done

    check "rt_hog ended by SIGTERM with its count of bursts: $(head -n 1 "$r/disturbed/rt_hog.stdout" 2>/dev/null)" \
        grep -q '^rt_hog: [1-9][0-9]* bursts of 300 us every 50170 us$' "$r/disturbed/rt_hog.stdout"

    # The flight recordings: the kernel's own measure of each period and its snapshot.
    echo "run worst: spi_jitter under spi_jitter_record --worst, rt_hog beside it"
    local worst_ns
    worst_ns=$(cat "$r/worst/trace.dat.worst_ns" 2>/dev/null) || true
    check_run "$r/worst" "spi_jitter_record: trace.dat written, the kernel's snapshot at the worst period; the kernel's worst: $(awk -v ns="$worst_ns" 'BEGIN { printf "%.3f", ns / 1000 }') us from its deadline to its next sleep"
    check "the snapshot came back ($(wc -c <"$r/worst/trace.dat" 2>/dev/null || echo 0) bytes)" \
        trace_dat_sound "$r/worst/trace.dat"
    check "the snapshot ends with the kernel's worst period, $worst_ns ns ($(snapshot_periods "$r/worst" | tail -n 1))" \
        test -n "$worst_ns" -a "$(snapshot_periods "$r/worst" | tail -n 1)" = "$worst_ns"
    check "the snapshot holds the period before it too ($(snapshot_periods "$r/worst" | wc -l) periods)" \
        test "$(snapshot_periods "$r/worst" | wc -l)" -ge 2
    check_left_as_found "$r/worst"

    echo "run threshold_hit: spi_jitter_record --threshold-us 200, rt_hog beside it"
    check "exit status 0, the first period beyond 200 us kept ($(tail -n 1 "$r/threshold_hit/stdout" 2>/dev/null))" \
        test "$(cat "$r/threshold_hit/status" 2>/dev/null)" = 0 -a "$(tail -n 1 "$r/threshold_hit/stdout" 2>/dev/null | cut -d ';' -f 1)" \
        = "spi_jitter_record: trace.dat written, the kernel's snapshot at the first period longer than 200 us"
    # shellcheck disable=SC2016 # awk's fields
    check "the snapshot ends with the first period beyond 200 us, none before it ($(snapshot_periods "$r/threshold_hit" | paste -sd ' ' | tail -c 80))" \
        awk 'END { exit !(NR >= 2 && $1 > 200000 && beyond == 1) } $1 > 200000 { beyond++ }' <(snapshot_periods "$r/threshold_hit")
    check_left_as_found "$r/threshold_hit"

    echo "run threshold_none: spi_jitter_record --threshold-us 100000 alone"
    check_run "$r/threshold_none" "$(tail -n 1 "$r/threshold_none/stdout" 2>/dev/null | grep -x "spi_jitter_record: no period longer than 100000 us (the kernel's worst: [0-9]*\.[0-9]* us); no snapshot, no trace.dat written")"
    check "no snapshot written" test ! -e "$r/threshold_none/trace.dat"
    check_left_as_found "$r/threshold_none"

    # The other ways a recording ends. A signal as soon as trace-cmd has started comes before it
    # takes SIGINT, and most often before tracing is on, when the recorder gives up; should tracing
    # come on first, the program starts and takes the signal, and the run is recorded.
    local way
    for way in int_early term_early; do
        echo "recording ended by SIG$(echo "${way%_early}" | tr '[:lower:]' '[:upper:]') as soon as trace-cmd started"
        check "exit status 1 with one line, or the run recorded ($(cat "$r/$way/status" 2>/dev/null): $(head -n 1 "$r/$way/stderr" 2>/dev/null))" \
            early_stop_sound "$r/$way"
        check_left_as_found "$r/$way"
    done
    # The program takes the group's SIGINT and the one the recorder passes on, so its sig line
    # may come twice.
    echo "recording ended by a Ctrl-C 2 s into the run"
    check "exit status 0, the program stopped by SIGINT, trace.dat written" \
        test "$(cat "$r/int_mid/status" 2>/dev/null)" = 0 -a "$(grep -c '^\[WARN\] sig = 2$' "$r/int_mid/stdout")" -ge 1 \
        -a "$(tail -n 1 "$r/int_mid/stdout")" = "spi_jitter_record: trace.dat written, 0 events lost"
    check_left_as_found "$r/int_mid"
    echo "recording of a program that refuses to start (another run has the device)"
    check "the program's exit status 1" file_is "$r/refused/status" 1
    check "the program said why" grep -qxF '[ERROR] flock(spi): device in use by another process' "$r/refused/stdout"
    check_left_as_found "$r/refused"
    echo "recording whose trace-cmd is killed 1 s into the run"
    check "exit status 1, trace-cmd's failure said ($(head -n 1 "$r/killed/stderr" 2>/dev/null))" \
        test "$(cat "$r/killed/status" 2>/dev/null)" = 1 -a "$(head -n 1 "$r/killed/stderr" 2>/dev/null)" \
        = "spi_jitter_record: trace-cmd record failed: exit status 137; its last lines:"
    check_left_as_found "$r/killed"
    echo "recording into a read-only directory"
    check "exit status 1 before anything ran, one line" \
        test "$(cat "$r/read_only/status" 2>/dev/null)" = 1 -a "$(cat "$r/read_only/stderr" 2>/dev/null)" \
        = "spi_jitter_record: cannot write /run/read-only/trace.dat: cannot create a file in /run/read-only"
    check_left_as_found "$r/read_only"

    echo "kernel traces explained by the host's jitter_report"
    check "the host's jitter_report reads kernel traces" kernel_trace_supported
    local run jitter_off_us
    for run in clean disturbed; do
        echo "run $run: matching"
        explain "$r/$run" || true
        # The disturbed run's: rt_hog's burst of 300 us, and the few us of its wake-up and switches.
        jitter_off_us=$QUIET_JITTER_OFF_US
        [ "$run" = clean ] || jitter_off_us=330
        check_matching "$r/$run" "$jitter_off_us"
    done

    local d=$r/disturbed hog_pid
    hog_pid=$(cat "$d/rt_hog.pid" 2>/dev/null)
    echo "run disturbed: each explained period blames rt_hog:$hog_pid [RT 60] for the part of its burst inside the period"
    kt "$d" '.periods[] | "    line \(.line): \(.verdict.text // .not_explained)"'
    local line
    for line in $(kt "$d" '.periods[].line'); do
        check "line $line: the verdict names rt_hog:$hog_pid at SCHED_FIFO 60" \
            test "$(kt "$d" ".periods[] | select(.line == $line) | .verdict.cause
                | \"\(.name):\(.pid) \(.class) \(.priority)\"")" = "rt_hog:$hog_pid rt 60"
        check "line $line: rt_hog's time in the period is that of its burst inside it, within 15 us" \
            hog_time_sound "$d" "$line"
    done
    local hits_inside hits_near hits
    hits_inside=$(hog_overlaps "$d" | awk -v margin=$HOG_MARGIN_NS '$2 > margin { n[$1] } END { print length(n) }')
    hits_near=$(hog_overlaps "$d" | awk '{ n[$1] } END { print length(n) }')
    hits=$(kt "$d" "[.run_tasks[] | select(.cause.name == \"rt_hog\") | .periods_hit] | add // 0")
    check "periods rt_hog hit: $hits by its sched_switch events, $hits_inside to $hits_near by its own record" \
        in_range "$hits" "$hits_inside" "$hits_near"
    stack_checks "$d"

    check_snapshot_explained "$r/worst" "$d"

    echo "run clean: the control run"
    kt "$r/clean" '.periods[] | "    line \(.line): \(.verdict.text // .not_explained)"'
    check "no real-time task but the program had the CPU in any period ($(kt "$r/clean" '[.causes[], .run_tasks[] | .cause | select(.class == "rt") | .label] | unique | join(", ")'))" \
        test "$(kt "$r/clean" '[.causes[], .run_tasks[] | .cause | select(.class == "rt")] | length')" = 0

    # What tracing costs: the same exchange, traced and not, under the same clock; the flight
    # recording's run with no period beyond its threshold is the one alone.
    local untraced traced flight
    untraced=$(figure "$r/untraced/trace_jitter.csv" .execution_time.p50_us)
    traced=$(figure "$r/clean/trace_jitter.csv" .execution_time.p50_us)
    flight=$(figure "$r/threshold_none/trace_jitter.csv" .execution_time.p50_us)
    echo "tracing cost: median execution time $untraced us untraced, $traced us traced" \
        "($(awk -v u="$untraced" -v t="$traced" 'BEGIN { printf "%+.0f %%", (t - u) * 100 / u }')), $flight us" \
        "under the flight recording ($(awk -v u="$untraced" -v t="$flight" 'BEGIN { printf "%+.0f %%", (t - u) * 100 / u }'))"

    # The last scenarios of the boot: a boot stopped short of one leaves no folder of it, which is
    # a failure of its own, not a reason to stop checking.
    local kind
    for kind in threads console nopreempt; do
        if [ -d "$r/$kind" ]; then
            "${kind}_checks" "$r/$kind"
        else
            check "run $kind: its results came back from the board" false
        fi
    done

    rt_kernel_boot_and_checks

    log "whole test took $((SECONDS - started)) s"
    echo "ktrace-test: $PASSED passed, $FAILED failed"
    [ "$FAILED" = 0 ]
}

main
