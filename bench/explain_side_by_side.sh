#!/usr/bin/env bash
# jitter_report's explanation side by side with the kernel's timerlat tracer and its auto-analysis
# (rtla timerlat -a), on the emulated board under the instruction-counting clock, one CPU,
# Debian's 6.12 PREEMPT_RT kernel (the SPI controller's interrupt thread at SCHED_FIFO 50, the
# program at 55), with the same disturbers of our own (explain_disturber) beside each:
#   above    one thread at SCHED_FIFO 72, busy 180 us every 41.33 ms: above the program
#   between  one thread at SCHED_FIFO 52, busy 300 us every 50.17 ms: between the interrupt
#            thread and the program
#   below    one thread at SCHED_FIFO 40, busy 300 us every 50.17 ms: below both
#   threads  eight threads of one process at SCHED_FIFO 80, busy 8 us each every 20.17 ms
# For each, one run of spi_jitter under spi_jitter_record explained by jitter_report
# --kernel-trace (its worst periods), and one run of rtla timerlat top -a AA_US --dump-tasks with
# its thread at the program's priority and period. Each is checked against the raw trace: for
# jitter_report, the time the disturber's threads held the CPU in the period's window while the
# program's thread or the interrupt thread waited for it (from the sched_switch and sched_wakeup
# events of trace.dat, read by the host's trace-cmd); for rtla, the thread the trace it saved
# shows on the CPU when its timer fired, and the disturber's own record of its bursts. Prints a
# table of what each tool named, with what figure, and whether it was right.
#
# Usage: bench/explain_side_by_side.sh [--analyse-only] [--build-dir DIR] [--cache-dir DIR]
#   --analyse-only  the table again from the last run's results (a changed jitter_report on the
#                same traces), without booting
#   --build-dir  where the programs, the ramdisk, the console and the results go (default:
#                build-bench; the results in its explain-side-by-side folder)
#   --cache-dir  downloaded Debian packages, kept between runs (default: $SPI_JITTER_KTRACE_CACHE,
#                else board-cache under the build dir)
# RUN_SECONDS (default 6): each run's length. AA_US (default 50): rtla's stop threshold.
# The host is prepared as for the board stages (tests/shlib/provision.sh); not root and something
# missing, it is skipped (exit status 77). Exit status 0 when the runs came back, 1 otherwise;
# a verdict that is wrong is a finding of the table, not a failure.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tests/shlib/board.sh
. "$repo/tests/shlib/board.sh"
# shellcheck source=tests/ktrace/board.sh
. "$repo/tests/ktrace/board.sh"

# --analyse-only: the table again from the last run's results, without booting.
ANALYSE_ONLY=0
if [ "${1:-}" = --analyse-only ]; then
    ANALYSE_ONLY=1
    shift
fi
board_stage_dirs "$0" build-bench board-cache explain-side-by-side "${SPI_JITTER_KTRACE_CACHE:-}" "$@"

RUN_SECONDS=${RUN_SECONDS:-6}
AA_US=${AA_US:-50}
for number in "$RUN_SECONDS" "$AA_US"; do
    case $number in
    '' | *[!0-9]* | 0 | 0*) echo "explain_side_by_side.sh: RUN_SECONDS and AA_US must be whole numbers above 0" >&2; exit 2 ;;
    esac
done
START_UPTIME=13
# NAME:PRIORITY:BUSY_US:PERIOD_US:THREADS, as the guest's init reads them.
DISTURBERS=(above:72:180:41330:1 between:52:300:50170:1 below:40:300:50170:1 threads:80:8:20170:8)
# Within this of the raw trace's figure, a verdict's figure is right; below it, a disturber's time
# in a period is no cause.
MARGIN_US=15

BOARD_RT_KERNEL=kernel:6.12-rt-arm64
BOARD_CPUS=1
# Under -icount a guest second takes about a second here; the timeout leaves room for a slower host.
BOARD_BOOT_TIMEOUT_S=$((300 + 8 * RUN_SECONDS * 3))
# rtla, from bookworm-backports (bookworm's own is 6.1's), needs libgcc_s.so.1, which its package
# does not list.
ktrace_guest_packages+=(rtla:arm64/bookworm-backports libgcc-s1:arm64)

log() { echo "explain_side_by_side.sh: $*" >&2; }

# rtla_archive OUT: a gzipped cpio archive of rtla and libgcc_s from TRACE_CMD_ROOT, to follow
# the ramdisk and the trace-cmd archive (rtla loads the same libtracefs and libtraceevent).
rtla_archive() {
    local out=$1 root=$1.d lib=lib/aarch64-linux-gnu
    rm -rf "$root"
    mkdir -p "$root/usr/bin" "$root/$lib"
    cp -a "$TRACE_CMD_ROOT/usr/bin/rtla" "$root/usr/bin/"
    cp -a "$TRACE_CMD_ROOT/$lib"/libgcc_s.so.1 "$root/$lib/"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$out"
}

prepare() {
    local will_download=0 initramfs=$WORK_DIR/initramfs.cpio.gz
    board_guest_debs_cached "$CACHE_DIR" "${ktrace_guest_packages[@]}" "$BOARD_RT_KERNEL" \
        || will_download=1
    provision_board_host "$will_download"
    deps_require trace-cmd jq "${deps_kernel_trace_packages[@]}"
    # rtla comes from bookworm-backports, which the host has only where its QEMU came from there.
    [ "$will_download" = 0 ] || [ "$(id -u)" -ne 0 ] || provision_add_backports_source
    board_fetch_guest_debs "$CACHE_DIR" "$WORK_DIR/apt-download.log" "${ktrace_guest_packages[@]}" \
        "$BOARD_RT_KERNEL"
    board_unpack_guest_debs "$CACHE_DIR" "$BOARD_RT_KERNEL"
    ktrace_unpack_trace_cmd "$CACHE_DIR" "$WORK_DIR/guest-root"
    PATCHED_DTB=$WORK_DIR/imx8mp-evk-spidev.dtb
    board_patch_device_tree "$KERNEL_DTB" "$PATCHED_DTB"
    arm64_static_build "$BUILD_DIR/arm64-static"
    aarch64-linux-gnu-g++ -static -O2 -std=c++17 -pthread -Wall -Wextra -Wpedantic \
        "$repo/bench/explain_disturber.cpp" -o "$WORK_DIR/explain_disturber"
    arm64_static_is_static "$WORK_DIR/explain_disturber"
    # The static jitter_report goes beside spi_jitter_record, which asks it for the events to record
    # (jitter_report --kernel-events).
    board_make_initramfs "$initramfs.board" "$repo/bench/explain_side_by_side_init.sh" \
        "$STATIC_SPI_JITTER" "$WORK_DIR/explain_disturber" "$repo/tools/spi_jitter_record/spi_jitter_record" \
        "$STATIC_JITTER_REPORT"
    ktrace_trace_cmd_archive "$initramfs.trace-cmd"
    rtla_archive "$initramfs.rtla"
    cat "$initramfs.board" "$initramfs.trace-cmd" "$initramfs.rtla" >"$initramfs"
    rm "$initramfs.board" "$initramfs.trace-cmd" "$initramfs.rtla"
    INITRAMFS=$initramfs
    host_jitter_report_build "$BUILD_DIR/host-kernel-trace"
}

# disturber_tids DIR: the disturber's threads, from its record, one a line.
disturber_tids() { awk '$1 == "burst" { print $2 }' "$1/disturber.stdout" | sort -un; }

# disturber_process DIR: the disturber's process id, which a verdict names where several of its
# threads took the time together.
disturber_process() { awk '$1 == "process" { print $2 }' "$1/disturber.stdout"; }

# sched_events DIR: the sched_switch and sched_wakeup events of DIR's trace.dat, one a line:
# "NS switch PREV_PID PREV_STATE NEXT_PID" or "NS wakeup PID", NS on the trace's clock.
sched_events() {
    trace-cmd report -t -i "$1/trace.dat" 2>/dev/null | awk '
        function ns(stamp, part) { split(stamp, part, "."); return part[1] * 1000000000 + part[2] }
        # A task name may hold spaces: the fields are found from the timestamp on.
        match($0, / [0-9]+\.[0-9]+: [a-z_]+: /) == 0 { next }
        { split(substr($0, RSTART + 1, RLENGTH - 3), head, ": "); stamp = head[1]; event = head[2] }
        event == "sched_switch" {
            split($0, side, " ==> ")
            if (match(side[1], /:[0-9]+ \[[0-9]+\] [^ ]+$/) == 0) next
            split(substr(side[1], RSTART + 1), prev, /[] []+/)
            if (match(side[2], /:[0-9]+ \[[0-9]+\]$/) == 0) next
            split(substr(side[2], RSTART + 1), next_task, " ")
            print ns(stamp), "switch", prev[1], prev[3], next_task[1]
        }
        event == "sched_wakeup" {
            if (match($0, /:[0-9]+ \[[0-9]+\] CPU:/) == 0) next
            split(substr($0, RSTART + 1), woken, " ")
            print ns(stamp), "wakeup", woken[1]
        }'
}

# held_off DIR PROGRAM_PID IRQ_PID: for each explained period of DIR's explanation, "LINE US": the
# time the disturber's threads held the CPU between the period's deadline and its trace line while
# the program's thread or the SPI interrupt thread was runnable and waiting for the CPU.
held_off() {
    local dir=$1
    jq -r '.kernel_trace.periods[] | "\(.line) \(.deadline_ns)"' "$dir/explanation.json" \
        | while read -r line deadline; do
            echo "window $line $deadline $(sed -n "${line}p" "$dir/trace_jitter.csv" | cut -d , -f 1)000"
        done >"$dir/windows"
    awk -v program="$2" -v irq="$3" '
        FILENAME == ARGV[1] { if ($1 == "tid") disturber[$2] = 1; else { line[++n] = $2; from[n] = $3; to[n] = $4 }; next }
        function account(until, w, a, b) {
            if (current in disturber && (waiting[program] || waiting[irq]))
                for (w = 1; w <= n; w++) {
                    a = since > from[w] ? since : from[w]; b = until < to[w] ? until : to[w]
                    if (b > a) held[w] += b - a
                }
            since = until
        }
        $2 == "wakeup" { account($1); waiting[$3] = 1; next }
        $2 == "switch" { account($1); if ($4 ~ /^R/) waiting[$3] = 1; waiting[$5] = 0; current = $5 }
        END { for (w = 1; w <= n; w++) printf "%s %.1f\n", line[w], held[w] / 1000 }' \
        <(sed 's/^/tid /' <(disturber_tids "$dir"); cat "$dir/windows") <(sched_events "$dir")
}

# record_rows NAME DIR: the table's rows for jitter_report on the run in DIR, one per explained
# period: what its verdict named, with what figure, what the raw trace says, and whether it agrees.
record_rows() {
    local name=$1 dir=$2 program irq tids
    "$JITTER_REPORT" --kernel-trace "$dir/trace.dat" --explain 3 "$dir/trace_jitter.csv" \
        >"$dir/explanation.txt" 2>&1 || true
    if ! "$JITTER_REPORT" --json --kernel-trace "$dir/trace.dat" --explain 3 "$dir/trace_jitter.csv" \
        >"$dir/explanation.json" 2>"$dir/explanation.err"; then
        row "$name" jitter_report - - - "(no explanation: $(head -c 60 "$dir/explanation.err"))"
        return
    fi
    program=$(jq -r '.kernel_trace.program.pid' "$dir/explanation.json")
    # The kernel keeps 15 characters of a task's name: irq/NNN-30830000.spi is irq/NNN-3083000.
    irq=$(trace-cmd report -t -i "$dir/trace.dat" 2>/dev/null | grep -o 'irq/[0-9]*-3083000:[0-9]*' \
        | awk -F : 'NR == 1 { print $2 }')
    tids=" $(disturber_tids "$dir" | paste -sd ' ') $(disturber_process "$dir") "
    held_off "$dir" "$program" "${irq:-0}" >"$dir/held_off"
    local line held named figure pids pid ours right
    while read -r line held; do
        named=$(jq -r ".kernel_trace.periods[] | select(.line == $line) | .verdict.text // .not_explained" "$dir/explanation.json")
        # A wait held off names the holder with its own time; the verdict's us is the stage's.
        figure=$(jq -r ".kernel_trace.periods[] | select(.line == $line) | .verdict // {}
            | (if .wait.held_off_by then .wait.held_us else .us end) // 0" "$dir/explanation.json")
        # Every task the verdict names (its cause, and whatever a verdict through a chain adds).
        pids=" $(jq -r ".kernel_trace.periods[] | select(.line == $line) | .verdict // {} | .. | .pid? // empty" \
            "$dir/explanation.json" | paste -sd ' ') "
        ours=0
        for pid in $pids; do
            [[ $tids != *" $pid "* ]] || ours=1
        done
        right=$(awk -v held="$held" -v figure="$figure" -v margin=$MARGIN_US -v ours="$ours" '
            BEGIN { d = figure - held; if (d < 0) d = -d
                    print (held < margin ? !ours : ours && d < margin) ? "right" : "WRONG" }')
        row "$name" jitter_report "$(printf %.1f "$figure")" "$held" "$right" "line $line: $named"
    done <"$dir/held_off"
}

# rtla_rows SETTING DIR: the table's row for rtla's run in DIR with the disturber of SETTING. On a stop,
# the threads its analysis named (the blocking thread, the thread interference) and the us it gave
# the disturber's, against the trace rtla saved: the disturber's thread noise (thread_noise) in the
# last activation, from its timer's interrupt to the timerlat thread's run. Without a stop, its
# worst thread latency, against the disturber's own record: its longest busy stretch (its threads'
# bursts one after the other), which must stop rtla when the disturber is above its thread
# (SCHED_FIFO 55) and the stretch reaches AA_US.
rtla_rows() {
    local setting=$1 dir=$2 name=${1%%:*} priority tids named figure raw right
    priority=$(echo "$setting" | cut -d : -f 2)
    tids=" $(disturber_tids "$dir" | paste -sd ' ') "
    if grep -q 'hit stop tracing' "$dir/stdout"; then
        # Each thread the analysis names is a line "  NAME:PID   13.88 us", under "Blocking
        # thread:" or "Thread interference".
        awk '/hit stop tracing/ { on = 1 } /Thread latency:/ { on = 0 }
            on && /^ +[^ ]+:[0-9]+ +[0-9.]+ us$/ { print $1, $2 }' "$dir/stdout" >"$dir/rtla_named"
        figure=$(awk -v tids="$tids" '{ n = split($1, part, ":"); if (index(tids, " " part[n] " ")) us += $2 }
            END { printf "%.2f", us }' "$dir/rtla_named")
        named="stopped at $(awk '/Thread latency:/ { print $3; exit }' "$dir/stdout") us: blocking"
        named="$named $(awk '/Blocking thread:/ { getline; print $1, $2 " us"; exit }' "$dir/stdout")"
        named="$named$(awk '/Thread interference/ { on = 1; next } on && /^ +[^ ]+:[0-9]+ / { n++; who = $1; sub(/:[0-9]+$/, "", who); us += $2; next }
            on && !/^ +[^ ]+:[0-9]+ / { on = 0 }
            END { if (n) printf ", interference %d thread%s of %s %.2f us", n, (n > 1 ? "s" : ""), who, us }' "$dir/stdout")"
        named="$named, with a stack"
        # In the saved trace, the last timer's activation: "context irq timer_latency", the noise
        # after it, then "context thread timer_latency".
        raw=$(awk -v tids="$tids" '
            / context +irq timer_latency/ { us = 0; open = 1 }
            open && / thread_noise: / { for (f = 1; f <= NF; f++) { if ($f == "thread_noise:") t = $(f + 1); if ($f == "duration") d = $(f + 1) }
                n = split(t, part, ":"); if (index(tids, " " part[n] " ")) us += d / 1000 }
            / context +thread timer_latency/ { open = 0; last = us }
            END { printf "%.2f", last }' "$dir/timerlat_trace.txt" 2>/dev/null || echo 0)
        right=WRONG
        awk -v a="$figure" -v b="$raw" -v m=$MARGIN_US 'BEGIN { exit !(a - b < m && b - a < m) }' && right=right
    else
        figure=$(awk -F '|' '/^ALL/ { split($3, thread, " "); print thread[3]; exit }' "$dir/stdout")
        named="no stop over $AA_US us; worst thread latency ${figure:-?} us"
        raw=$(awk '$1 == "burst" { print $3, $4 }' "$dir/disturber.stdout" | sort -n | awk '
            { if ($1 > end + 5000) { if (end - begin > longest) longest = end - begin; begin = $1 }
              if ($2 > end) end = $2 }
            END { if (end - begin > longest) longest = end - begin; printf "%.1f\n", longest / 1000 }')
        right=right
        awk -v p="$priority" -v r="$raw" -v aa="$AA_US" 'BEGIN { exit !(p > 55 && r >= aa) }' && right=WRONG
    fi
    row "$name" rtla "${figure:--}" "$raw" "$right" "$named"
}

# row DISTURBER TOOL FIGURE RAW RIGHT NAMED: one line of the table.
row() { printf '%-8s %-13s %8s %8s  %-5s  %s\n' "$@"; }

main() {
    local started=$SECONDS console=$WORK_DIR/board.console results=$WORK_DIR/results setting
    if [ "$ANALYSE_ONLY" = 1 ]; then
        [ -d "$results" ] || { log "no results in $results: run it once without --analyse-only"; exit 1; }
        deps_require trace-cmd jq "${deps_kernel_trace_packages[@]}"
        host_jitter_report_build "$BUILD_DIR/host-kernel-trace"
        analyse "$results"
        return
    fi
    prepare
    log "booting the board: 6.12 PREEMPT_RT, one CPU, -icount; ${#DISTURBERS[@]} disturbers, two runs of $RUN_SECONDS s each"
    board_boot "$console" "$KERNEL_IMAGE" "$INITRAMFS" "$PATCHED_DTB" \
        "nowatchdog disturbers=$(IFS=,; echo "${DISTURBERS[*]}") run_seconds=$RUN_SECONDS start_uptime=$START_UPTIME aa_us=$AA_US" \
        -icount shift=0,sleep=off
    console_demux "$console" "$results"
    log "the boot took $((SECONDS - started)) s"
    grep -q '^===DONE===' <(tr -d '\r' <"$console") || { log "the guest did not finish its runs, see $console"; exit 1; }
    analyse "$results"
}

# analyse RESULTS: the table of the runs in RESULTS.
analyse() {
    local results=$1 setting
    row disturber tool figure raw right named
    for setting in "${DISTURBERS[@]}"; do
        record_rows "${setting%%:*}" "$results/${setting%%:*}-record"
        rtla_rows "$setting" "$results/${setting%%:*}-rtla"
    done
    echo "figure: the us the tool gave the disturber (jitter_report: its verdict's, or a wait's holder's time"
    echo "holding off the thread waited for; rtla: its named threads', or without a stop its worst thread"
    echo "latency); raw: the us the raw trace gives the disturber (jitter_report's trace.dat: its time on the"
    echo "CPU in the period while the program's thread or the SPI interrupt thread waited for the CPU; rtla's"
    echo "saved trace: its thread noise in the last activation; without a stop, its own record: its longest"
    echo "busy stretch)"
}

main
