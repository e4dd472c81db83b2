#!/bin/bash
# spi_jitter on the simulated device in real time and cyclictest (rt-tests) with the same policy,
# priority and interval, at the same time, each pinned to a CPU of its own; prints both
# period-jitter distributions and their ratio at p50, p99, p99.9 and max.
#
# Usage: bench/side_by_side.sh [SECONDS]      (default 60; run as root)
# BUILD_DIR names the build with spi_jitter, libspidev_sim.so and jitter_report (default:
# build-bench). The trace must pass jitter_report's checks before its figures are used.
#
# Period jitter is how far one period strayed from the program's period (2,500 us). spi_jitter reports it per period
# (trace column 5, from the fourth line on); cyclictest reports each wake-up's latency behind its
# deadline on a fixed grid, so its period jitter is the difference of two successive latencies.
# Both are compared as absolute values, in us.
set -eu

seconds=${1:-60}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
program=$build/src/spi_jitter
sim=$build/sim/libspidev_sim.so
jitter_report=$build/tools/jitter_report/jitter_report

fail() {
    echo "side_by_side.sh: $*" >&2
    exit 1
}

case $seconds in
'' | *[!0-9]* | 0) fail "SECONDS must be a whole number above 0, not '$seconds'" ;;
esac
command -v cyclictest >/dev/null || fail "needs cyclictest: apt-get install rt-tests"
command -v python3 >/dev/null || fail "needs python3: apt-get install python3"
[ -x "$program" ] && [ -f "$sim" ] && [ -x "$jitter_report" ] ||
    fail "build spi_jitter, spidev_sim and jitter_report in $build first"
[ "$(id -u)" -eq 0 ] || fail "needs root for SCHED_FIFO and memory locking"

# Two CPUs apart from CPU 0, which takes most of the system's housekeeping, where there are enough.
if [ "$(nproc)" -ge 3 ]; then
    cpu_program=1 cpu_cyclictest=2
else
    cpu_program=0 cpu_cyclictest=1
fi

# The program's period, as jitter_report judges it (its flat form names it even without a trace).
period_us=$("$jitter_report" --flat /dev/null 2>/dev/null | awk '$1 == "period" { print $2 }') || true
[ -n "$period_us" ] || fail "$jitter_report --flat names no period"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "side by side for ${seconds} s: spi_jitter on CPU $cpu_program, cyclictest on CPU $cpu_cyclictest"
(cd "$work" && LD_PRELOAD=$sim timeout -s INT "$seconds" taskset -c "$cpu_program" "$program" \
    >"$work/spi_jitter.console") &
program_job=$!
cyclictest --policy=fifo --priority=55 --interval="$period_us" --distance=0 --threads=1 \
    --affinity="$cpu_cyclictest" --mlockall --duration="$seconds" --verbose \
    >"$work/cyclictest.out" 2>"$work/cyclictest.err" || fail "cyclictest failed: $(cat "$work/cyclictest.err")"
wait "$program_job" || true
[ -s "$work/trace_jitter.csv" ] || fail "spi_jitter wrote no trace: $(cat "$work/spi_jitter.console")"
"$jitter_report" "$work/trace_jitter.csv" >"$work/jitter_report.out" \
    2>"$work/jitter_report.err" || fail "the trace breaks its rules: $(cat "$work/jitter_report.err")"
! grep -q '^running columns  extremes that start at 0 and 1$' "$work/jitter_report.out" ||
    fail "the trace's running extremes start at 0 and 1, not at its first sample as this program's do"

python3 - "$work/trace_jitter.csv" "$work/cyclictest.out" <<'EOF'
import re
import sys

def percentile(values, p):
    # Nearest rank: the smallest value with at least p percent of the samples at or below it.
    rank = max(1, -(-len(values) * p // 100))
    return values[int(rank) - 1]

# jitter_report has checked the trace: seven fields a line, no jitter sample on the first three.
with open(sys.argv[1]) as trace:
    program = [abs(int(line.split(", ")[4])) for line in list(trace)[3:]]
latencies = []
with open(sys.argv[2]) as out:
    for line in out:
        sample = re.fullmatch(r"\s*0:\s*\d+:\s*(-?\d+)\s*", line)
        if sample:
            latencies.append(int(sample.group(1)))
peer = [abs(b - a) for a, b in zip(latencies, latencies[1:])]
if not program or not peer:
    sys.exit("side_by_side.sh: too few samples (spi_jitter %d, cyclictest %d)"
             % (len(program), len(peer)))
program.sort()
peer.sort()

points = [("p50", 50), ("p99", 99), ("p99.9", 99.9), ("max", 100)]
print("|period jitter|, us   %8s %8s %8s %8s   samples" % tuple(name for name, _ in points))
rows = []
for name, values in (("spi_jitter", program), ("cyclictest", peer)):
    figures = [percentile(values, p) for _, p in points]
    rows.append(figures)
    print("%-20s  %8d %8d %8d %8d   %d" % ((name,) + tuple(figures) + (len(values),)))
ratios = ["%8.2f" % (a / b) if b else "%8s" % "-" for a, b in zip(rows[0], rows[1])]
print("%-20s  %s" % ("ratio spi/cyclic", " ".join(ratios)))
EOF
