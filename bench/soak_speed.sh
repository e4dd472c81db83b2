#!/bin/bash
# Wall time and peak memory of jitter_report pooling a day's soak on one core: 750 runs of a full
# trace each (bench_soak_make), reported in the text form, the flat form with limits, and the plot.
# Prints the median, the fastest and the slowest of RUNS runs of each.
#
# Usage: bench/soak_speed.sh [--help]
# BUILD_DIR: build folder (default: build-bench). RUNS: runs of each (default 5). SOAK_RUNS: runs
# of the soak (default 750).
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
# shellcheck source=shlib/build_lock.sh
. "$repo/shlib/build_lock.sh"
script_help_if_asked "$0" "$@"
if [ $# -gt 0 ]; then
    echo "soak_speed.sh: unknown argument: $1 (usage: bench/soak_speed.sh [--help])" >&2
    exit 2
fi
build=${BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-5}
soak_runs=${SOAK_RUNS:-750}

fail() {
    echo "soak_speed.sh: $*" >&2
    exit 1
}

[ -x /usr/bin/time ] || fail "needs /usr/bin/time: apt-get install time"
command -v taskset >/dev/null || fail "needs taskset: apt-get install util-linux"

build_lock "$build" soak_speed.sh
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPI_JITTER_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target jitter_report bench_soak_make >/dev/null
tool=$build/tools/jitter_report/jitter_report
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/soak"
"$build/bench/bench_soak_make" "$work/soak" "$soak_runs" || fail "cannot make the soak"
echo "== $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), one core"
echo "a soak of $soak_runs runs, $(du -sk "$work/soak" | cut -f1) KiB of manifest and summaries"

# Exit status 2 (a limit exceeded) is as good a run as 0 here.
measure() {
    local what=$1
    shift
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %M" -o "$work/time" taskset -c 0 "$tool" "$@" >/dev/null 2>&1 \
            || [ $? -eq 2 ] || fail "$what failed"
        # The last line: the one before says so when the exit status was not 0.
        tail -n 1 "$work/time"
    done | sort -n | awk -v what="$what" -v runs="$runs" '
        { time[NR] = $1; if ($2 > rss) rss = $2 }
        END { printf "%-22s %.2f s median, %.2f s fastest, %.2f s slowest of %d runs, peak %d KiB\n",
              what, time[int((NR + 1) / 2)], time[1], time[NR], runs, rss }'
}

measure "text" --soak "$work/soak"
measure "flat, limits" --soak "$work/soak" --flat --max-jitter-us 200 --max-exec-us 2000
if command -v gnuplot >/dev/null; then
    measure "plot png" --soak "$work/soak" --plot "$work/soak.png"
fi
