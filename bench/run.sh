#!/bin/bash
# Runs every benchmark of bench/ and prints a summary:
#   1. Google Benchmark: one period's bookkeeping (begin, end, stat, flush with its clock reading)
#      beside the floor (three clock readings) and the same bookkeeping with snprintf; the line
#      alone; saving a full trace with its fsync.
#   2. callgrind: instructions per period of the same three, the same on every run.
#   3. Peak resident memory of a full run (the trace filled on the simulated device's virtual clock).
#   4. bench/side_by_side.sh against cyclictest, when rt-tests is installed and we are root.
#
# Usage: bench/run.sh [--help]
# BUILD_DIR: build folder (default: build-bench). SIDE_BY_SIDE_SECONDS: length of step 4 (30).
# Exit status: 0, 1 for an error, 2 when the bookkeeping exceeds the floor by more than the margin.
# Missing tools: shlib/deps.sh (installed as root, otherwise skipped with exit status 77).
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
script_help_if_asked "$0" "$@"
if [ $# -gt 0 ]; then
    echo "run.sh: unknown argument: $1 (usage: bench/run.sh [--help])" >&2
    exit 2
fi
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
build=${BUILD_DIR:-$repo/build-bench}
side_by_side_seconds=${SIDE_BY_SIDE_SECONDS:-30}
instr_periods=100000
# What one period's bookkeeping may cost beyond its three clock readings: the statistics and the
# formatting of one line.
margin_ns=40
margin_instructions=600

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

deps_require cmake g++ make libbenchmark-dev valgrind python3
# The comparison needs root (SCHED_FIFO, memory locking), and then cyclictest.
[ "$(id -u)" -ne 0 ] || deps_require rt-tests

# shellcheck source=shlib/build_lock.sh
. "$repo/shlib/build_lock.sh"
build_lock "$build" run.sh
cmake -S "$repo" -B "$build" -DSPI_JITTER_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_spi_jitter bench_period_instr bench_peak_rss \
    spi_jitter spidev_sim jitter_report >/dev/null
out=$build/bench-results
mkdir -p "$out"

echo "== machine"
echo "$(uname -srm), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "build: $(grep -m1 '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2), $(c++ --version | head -1)"

echo "== Google Benchmark (median of 5)"
# The save benchmark writes into the folder it runs in: the build's, on the disk a user would use.
(cd "$out" && "$build/bench/bench_spi_jitter" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out=bench.json \
    --benchmark_out_format=json 2>/dev/null | grep -E '^(BM_|-|Benchmark)' | grep -v -E '_(mean|stddev|cv) ')

echo "== callgrind, instructions per period"
for kind in floor bookkeeping snprintf; do
    valgrind --tool=callgrind --toggle-collect='bench_instr_run*' \
        --callgrind-out-file="$out/callgrind.$kind" \
        "$build/bench/bench_period_instr" "$kind" "$instr_periods" 2>"$out/callgrind.$kind.log"
    collected=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/callgrind.$kind.log")
    [ -n "$collected" ] || fail "callgrind gave no count for $kind (see $out/callgrind.$kind.log)"
    echo "$kind $((collected / instr_periods))" | tee -a "$out/instructions.txt.new"
done
mv "$out/instructions.txt.new" "$out/instructions.txt"

echo "== full run on the virtual clock: peak resident memory"
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
started=$(date +%s%N)
(cd "$run_dir" && "$build/bench/bench_peak_rss" env SPI_SIM_CLOCK=virtual \
    LD_PRELOAD="$build/sim/libspidev_sim.so" "$build/src/spi_jitter" >console.txt 2>rss.txt) ||
    fail "the full run failed: $(cat "$run_dir/console.txt" "$run_dir/rss.txt")"
ended=$(date +%s%N)
{
    echo "trace $(stat -c %s "$run_dir/trace_jitter.csv") bytes in $(((ended - started) / 1000000)) ms of wall time"
    cat "$run_dir/rss.txt"
} | tee "$out/full_run.txt"

echo "== summary"
status=0
python3 - "$out/bench.json" "$out/instructions.txt" "$margin_ns" "$margin_instructions" <<'EOF' || status=$?
import json
import sys

bench_json, instructions_txt, margin_ns, margin_instructions = sys.argv[1:]
median = {}
for b in json.load(open(bench_json))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        median[b["run_name"]] = b["real_time"]
instructions = dict((k, int(v)) for k, v in (line.split() for line in open(instructions_txt)))

floor, ours, naive = (median[n] for n in ("BM_FloorThreeClockReadings", "BM_PeriodBookkeeping",
                                          "BM_PeriodBookkeepingSnprintf"))
over_ns = ours - floor
over_instr = instructions["bookkeeping"] - instructions["floor"]
print("floor (three clock readings)   %6.1f ns  %5d instructions" % (floor, instructions["floor"]))
print("bookkeeping, to_chars          %6.1f ns  %5d instructions" % (ours, instructions["bookkeeping"]))
print("bookkeeping, snprintf          %6.1f ns  %5d instructions" % (naive, instructions["snprintf"]))
print("above the floor: %.1f ns (margin %s), %d instructions (margin %s); snprintf: %.1f ns, %d"
      % (over_ns, margin_ns, over_instr, margin_instructions, naive - floor,
         instructions["snprintf"] - instructions["floor"]))
within = over_ns <= float(margin_ns) and over_instr <= int(margin_instructions)
print("within the margin" if within else "ABOVE THE MARGIN")
sys.exit(0 if within else 2)
EOF
case $status in
0 | 2) ;;
*) fail "the summary could not be made from $out" ;;
esac

if [ "$(id -u)" -eq 0 ]; then
    echo "== side by side with cyclictest"
    BUILD_DIR=$build "$repo/bench/side_by_side.sh" "$side_by_side_seconds"
else
    echo "== side by side with cyclictest: SKIP: needs root for SCHED_FIFO and memory locking"
fi
exit "$status"
