#!/bin/bash
# Wall time and peak memory of jitter_report comparing ten full traces (2 MiB each) on one core:
# ten synthetic traces of the program's exact format, noise drawn from a fixed seed, the first the
# baseline. Prints the fastest and the slowest of RUNS runs of the text report, the JSON report
# and the plot.
#
# Usage: bench/compare_speed.sh [--help]
# BUILD_DIR: build folder (default: build-bench). RUNS: runs of each (default 5).
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
# shellcheck source=shlib/build_lock.sh
. "$repo/shlib/build_lock.sh"
script_help_if_asked "$0" "$@"
if [ $# -gt 0 ]; then
    echo "compare_speed.sh: unknown argument: $1 (usage: bench/compare_speed.sh [--help])" >&2
    exit 2
fi
build=${BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-5}

fail() {
    echo "compare_speed.sh: $*" >&2
    exit 1
}

command -v python3 >/dev/null || fail "needs python3: apt-get install python3"
[ -x /usr/bin/time ] || fail "needs /usr/bin/time: apt-get install time"
command -v taskset >/dev/null || fail "needs taskset: apt-get install util-linux"

build_lock "$build" compare_speed.sh
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target jitter_report >/dev/null
tool=$build/tools/jitter_report/jitter_report
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program's period, as the tool judges it (its flat form names it even without a trace).
period_us=$("$tool" --flat /dev/null 2>/dev/null | awk '$1 == "period" { print $2 }') || true
[ -n "$period_us" ] || fail "$tool --flat names no period"

# As the program writes them: lines until the next would pass 2 MiB, the running columns kept,
# no jitter sample on the first three lines.
python3 - "$work" "$period_us" <<'PY'
import random, sys
limit = 2 * 1024 * 1024
period_us = int(sys.argv[2])
for n in range(10):
    rng = random.Random(n)
    out, size, t = [], 0, 1000000000
    exec_max = exec_min = None
    jitter_max, jitter_min = 0, 1
    i = 0
    while True:
        e = 1375 + round(rng.expovariate(1 / 12))
        j = round(rng.expovariate(1 / 4) * rng.choice((1, -1)))
        if rng.random() < 0.01:
            j += round(rng.expovariate(1 / 60))
        if i < 3:
            j = 0
        t += period_us + j
        exec_max = e if exec_max is None else max(exec_max, e)
        exec_min = e if exec_min is None else min(exec_min, e)
        if i == 3:
            jitter_max = jitter_min = j
        elif i > 3:
            jitter_max, jitter_min = max(jitter_max, j), min(jitter_min, j)
        line = f"{t}, {e}, {exec_max}, {exec_min}, {j}, {jitter_max}, {jitter_min}\n"
        if size + len(line) > limit:
            break
        out.append(line)
        size += len(line)
        i += 1
    with open(f"{sys.argv[1]}/trace_{n}.csv", "w") as f:
        f.write("".join(out))
PY

traces=("$work"/trace_0.csv --label 1 "$work"/trace_1.csv)
for n in 2 3 4 5 6 7 8 9; do
    traces+=(--label "$n" "$work/trace_$n.csv")
done
echo "== $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), one core"
echo "ten traces of $(wc -l < "$work/trace_0.csv") lines, $(stat -c %s "$work/trace_0.csv") bytes each"

# Exit status 2 (a limit exceeded) is as good a run as 0 here.
measure() {
    local what=$1
    shift
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %M" -o "$work/time" taskset -c 0 "$tool" "$@" >/dev/null 2>&1 \
            || [ $? -eq 2 ] || fail "$what failed"
        cat "$work/time"
    done | sort -n | awk -v what="$what" -v runs="$runs" '
        NR == 1 { fastest = $1 } { slowest = $1; if ($2 > rss) rss = $2 }
        END { printf "%-28s %.2f s fastest, %.2f s slowest of %d runs, peak %d KiB\n",
              what, fastest, slowest, runs, rss }'
}

measure "text, --baseline" --label 0 --baseline "${traces[@]}" --max-regression-us 10
measure "json, --baseline" --json --label 0 --baseline "${traces[@]}"
if command -v gnuplot >/dev/null; then
    measure "plot png, --baseline" --plot "$work/compare.png" --label 0 --baseline "${traces[@]}"
fi
