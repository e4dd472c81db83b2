#!/bin/bash
# CPU time, wall time and peak memory of jitter_report --kernel-trace explaining a whole run (the
# program's trace full, about 60,000 periods and 2.4 million kernel events) on one core: the
# fastest and the slowest of RUNS runs of the text report and of the JSON report.
#
# Usage: bench/kernel_trace_speed.sh [DIR]
#   DIR holds trace.dat and trace_jitter.csv of one whole run recorded with spi_jitter_record
#   (default: $SPI_JITTER_KTRACE_FULL_DIR). Such a recording is 6.6 MB and is not kept in the
#   tree; record one on a board, or on the emulated board of the ktrace stage with a run that
#   lasts until the program's trace is full (tests/ktrace/README.md).
# BUILD_DIR: build folder (default: build-bench). RUNS: runs of each (default 5). CPU: the core to
# run on (default: the last one).
# Exit status: 0, 1 for an error, 2 when the slowest run took a second of CPU time or more,
# 77 (skipped) without a recording.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
# shellcheck source=shlib/build_lock.sh
. "$repo/shlib/build_lock.sh"
script_help_if_asked "$0" "$@"
if [ $# -gt 1 ]; then
    echo "kernel_trace_speed.sh: one DIR at most (usage: bench/kernel_trace_speed.sh [DIR])" >&2
    exit 2
fi
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
build=${BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-5}
cpu=${CPU:-$(($(nproc) - 1))}
dir=${1:-${SPI_JITTER_KTRACE_FULL_DIR:-}}

fail() {
    echo "kernel_trace_speed.sh: $*" >&2
    exit 1
}

[ -n "$dir" ] ||
    skip "no whole run's recording: its folder (trace.dat, trace_jitter.csv) as DIR" \
        "or in SPI_JITTER_KTRACE_FULL_DIR"
if [ ! -f "$dir/trace.dat" ] || [ ! -f "$dir/trace_jitter.csv" ]; then
    fail "$dir holds no trace.dat and trace_jitter.csv"
fi
deps_require cmake g++ make time util-linux "${deps_kernel_trace_packages[@]}"

build_lock "$build" kernel_trace_speed.sh
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DJITTER_REPORT_KERNEL_TRACE=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target jitter_report >/dev/null
tool=$build/tools/jitter_report/jitter_report
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== machine"
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "$(uname -srm), $(nproc) CPUs, $model, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "recording: $(stat -c %s "$dir/trace.dat") bytes of trace.dat," \
    "$(wc -l <"$dir/trace_jitter.csv") lines of trace_jitter.csv"

status=0
# measure NAME ARGS...: RUNS runs on core $cpu; prints the fastest and the slowest.
measure() {
    local name=$1 left cpu_s
    shift
    : >"$work/times"
    for ((left = runs; left > 0; left--)); do
        /usr/bin/time -f '%U %S %e %M' -o "$work/time" taskset -c "$cpu" "$tool" "$@" \
            >"$work/out" 2>"$work/err" || fail "$name: $(cat "$work/err")"
        read -r user sys wall rss <"$work/time"
        cpu_s=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
        echo "$cpu_s $wall $rss" >>"$work/times"
    done
    sort -n "$work/times" | sed -n "1p;${runs}p" | {
        read -r fast_cpu fast_wall fast_rss
        read -r slow_cpu slow_wall slow_rss
        printf '%-6s CPU %s to %s s, wall %s to %s s, peak memory %s to %s MiB\n' "$name" \
            "$fast_cpu" "$slow_cpu" "$fast_wall" "$slow_wall" "$((fast_rss / 1024))" \
            "$((slow_rss / 1024))"
        awk -v c="$slow_cpu" 'BEGIN { exit !(c < 1) }'
    } || status=2
}

echo "== jitter_report --kernel-trace, $runs runs on CPU $cpu (fastest and slowest)"
measure text --kernel-trace "$dir/trace.dat" "$dir/trace_jitter.csv"
measure json --json --kernel-trace "$dir/trace.dat" "$dir/trace_jitter.csv"
if [ "$status" -eq 0 ]; then
    echo "every run under one second of CPU time"
else
    echo "A RUN TOOK A SECOND OR MORE"
fi
exit "$status"
