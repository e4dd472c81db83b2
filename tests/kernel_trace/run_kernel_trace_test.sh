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
#
# Usage: run_kernel_trace_test.sh [--build-dir DIR] [--cache-dir DIR]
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
# shellcheck source=tests/kernel_trace/board.sh
. "$repo/tests/kernel_trace/board.sh"

board_stage_dirs "$0" build-ktrace ktrace-cache ktrace "${SPI_JITTER_KTRACE_CACHE:-}" "$@"

# Seconds of each program run, and the guest uptime the first one waits for: the deferred-probe
# work runs in a kworker at about 11.2 s with interrupts off for up to 235 us.
RUN_SECONDS=2
START_UPTIME=13
PERIOD_US=2500

log() { echo "ktrace-test: $*"; }

# figure FILE FILTER: one figure of jitter_report's JSON report on the trace FILE.
figure() { "$JITTER_REPORT" --json "$1" 2>/dev/null | jq -r "$2"; }

# The console of a run that SIGTERM ended, and under spi_jitter_record its count of lost events.
TERM_STDOUT='[INFO] Start
[INFO] spi_mcu_init()
[WARN] sig = 15
[INFO] spi_mcu_deinit()
[INFO] Exit'

# check_run DIR CONSOLE: the checks every run shares.
check_run() {
    local dir=$1 console=$2 lines
    local csv=$dir/trace_jitter.csv grid_points=$((RUN_SECONDS * 1000000 / PERIOD_US))
    lines=$(line_count "$csv")
    check "exit status 0" file_is "$dir/status" 0
    check "console: Start, spi_mcu_init(), sig = 15, spi_mcu_deinit(), Exit${console:+, then $console}" \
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

# The kernel trace that came back: trace-cmd's file, with its header's magic.
trace_dat_sound() { [ -s "$1" ] && [ "$(head -c 10 "$1" | tail -c 7)" = tracing ]; }

main() {
    local started=$SECONDS
    ktrace_prepare
    host_jitter_report_build "$BUILD_DIR/host"

    local boot_started=$SECONDS r=$WORK_DIR/results
    log "booting the board (runs untraced, clean, disturbed; $RUN_SECONDS s each from $START_UPTIME s of uptime)"
    ktrace_boot "$WORK_DIR/board.console" "$r" untraced,clean,disturbed "$RUN_SECONDS" "$START_UPTIME"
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
    done
    check "rt_hog ended by SIGTERM with its count of bursts: $(cat "$r/disturbed/rt_hog.stdout" 2>/dev/null)" \
        grep -q '^rt_hog: [1-9][0-9]* bursts of 300 us every 50170 us$' "$r/disturbed/rt_hog.stdout"

    # What tracing costs: the same exchange, traced and not, under the same clock.
    local untraced traced
    untraced=$(figure "$r/untraced/trace_jitter.csv" .execution_time.p50_us)
    traced=$(figure "$r/clean/trace_jitter.csv" .execution_time.p50_us)
    echo "tracing cost: median execution time $untraced us untraced, $traced us traced" \
        "($(awk -v u="$untraced" -v t="$traced" 'BEGIN { printf "%+.0f %%", (t - u) * 100 / u }'))"

    log "whole test took $((SECONDS - started)) s"
    echo "ktrace-test: $PASSED passed, $FAILED failed"
    [ "$FAILED" = 0 ]
}

main
