#!/usr/bin/env bash
# What recording the kernel's view costs the run it records, on the emulated arm64 board of the
# kernel-trace stage under the instruction-counting clock (-icount shift=0,sleep=off: guest time
# is deterministic, the figures those of the guest's clock): one boot runs spi_jitter alone
# (untraced), under spi_jitter_record --worst (the flight recorder: the kernel keeps its events in
# its ring buffer and a snapshot at the worst period) and under spi_jitter_record (every event of
# the run recorded by trace-cmd), RUN_SECONDS each after a warm-up, and prints the execution time,
# jitter and lateness of the three side by side (jitter_report --baseline, the untraced run the
# baseline), then the kernel events per period each recording wrote.
#
# Usage: bench/flight_cost.sh [--build-dir DIR] [--cache-dir DIR]
#   --build-dir, --cache-dir  as for tests/ktrace/run_ktrace_test.sh (default build
#                             dir: build-flight-cost under the repository)
# RUN_SECONDS: seconds of each run (default 20, some 8,000 periods).
# Exit status: 0, 1 for an error, 77 (skipped) where the board cannot run (not root and something
# missing, as the kernel-trace stage).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tests/shlib/board.sh
. "$repo/tests/shlib/board.sh"
# shellcheck source=tests/ktrace/board.sh
. "$repo/tests/ktrace/board.sh"

board_stage_dirs "$0" build-flight-cost ktrace-cache ktrace "${SPI_JITTER_KTRACE_CACHE:-}" "$@"
run_seconds=${RUN_SECONDS:-20}
# Past the boot's deferred-probe work, as in the kernel-trace stage.
start_uptime=13

ktrace_prepare
deps_require "${deps_kernel_trace_packages[@]}"
host_jitter_report_build "$BUILD_DIR/host"

r=$WORK_DIR/results
rm -rf "$r"
echo "booting the board: warm-up, then untraced, flight and full runs of $run_seconds s" >&2
ktrace_boot "$WORK_DIR/board.console" "$r" warmup,untraced,flight,clean "$run_seconds" \
    "$start_uptime"
for run in untraced flight clean; do
    if [ ! -s "$r/$run/trace_jitter.csv" ] || [ "$(cat "$r/$run/status" 2>/dev/null)" != 0 ]; then
        echo "flight_cost.sh: the $run run failed; see $WORK_DIR/board.console" >&2
        exit 1
    fi
done

echo "== the emulated board (qemu-system-aarch64 -M imx8mp-evk -icount shift=0,sleep=off), $run_seconds s a run"
echo "== columns: untraced (baseline), spi_jitter_record --worst, spi_jitter_record"
"$JITTER_REPORT" --label untraced --baseline "$r/untraced/trace_jitter.csv" \
    --label flight "$r/flight/trace_jitter.csv" --label full "$r/clean/trace_jitter.csv"

# The events per period the full recording wrote, through the explanation; the flight recorder has
# the kernel write the same events into its ring buffer, plus its own measure of each period.
full=$("$JITTER_REPORT" --flat --kernel-trace "$r/clean/trace.dat" "$r/clean/trace_jitter.csv")
figure() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$full"; }
echo "== kernel events per period (of the kinds the explanation reads)"
awk -v e="$(figure kernel-events)" -v p="$(figure kernel-matched)" 'BEGIN {
    printf "full recording   %.1f (%d events over %d periods), read out by trace-cmd as the run goes\n", e / p, e, p
    printf "flight recorder  the same %.1f, plus one synthetic:spi_jitter_period, left in the ring buffer\n", e / p
}'
echo "== the flight recorder's snapshot: $(stat -c %s "$r/flight/trace.dat") bytes, the kernel's worst $(cat "$r/flight/trace.dat.worst_ns") ns"
