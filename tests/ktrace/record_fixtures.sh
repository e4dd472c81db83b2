#!/usr/bin/env bash
# Records the kernel traces that jitter_report's tests keep as fixtures, on the emulated board of
# the kernel-trace stage (tests/ktrace/run_ktrace_test.sh), in one boot past the
# boot's deferred-probe work, each run 1 s (some 400 periods): into OUT_DIR/NAME/ go trace.dat,
# trace_jitter.csv and the guest's notes on the run (uptime at the start of the recorder, of the
# program and at the end; the program's pid and its threads' /proc stat lines; exit status).
#   clean      spi_jitter under spi_jitter_record
#   disturbed  the same with rt_hog beside it (its pid and count of bursts too)
#   lost       a buffer of 8 KiB and the recorder stopped for 0.3 s: events lost
#   nohrtimer  trace-cmd with the same events but the timer ones
#   other      a later run's trace.dat with clean's trace_jitter.csv, which it does not cover
#
# Usage: record_fixtures.sh OUT_DIR [--build-dir DIR] [--cache-dir DIR]
#   --build-dir, --cache-dir  as for run_ktrace_test.sh (default build dir:
#                             build-ktrace-fixtures under the repository)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/shlib/board.sh
. "$repo/tests/shlib/board.sh"
# shellcheck source=tests/ktrace/board.sh
. "$repo/tests/ktrace/board.sh"

script_help_if_asked "$0" "$@"
[ $# -ge 1 ] || { echo "record_fixtures.sh: expects the output directory" >&2; exit 2; }
out=$1
shift
board_stage_dirs "$0" build-ktrace-fixtures ktrace-cache ktrace "${SPI_JITTER_KTRACE_CACHE:-}" "$@"

ktrace_prepare
r=$WORK_DIR/results
ktrace_boot "$WORK_DIR/board.console" "$r" clean,disturbed,lost,nohrtimer,other 1 13
mkdir -p "$out"
for name in clean disturbed lost nohrtimer other; do
    rm -rf "${out:?}/$name"
    cp -a "$r/$name" "$out/$name"
done
cp "$r/clean/trace_jitter.csv" "$out/other/trace_jitter.csv"
echo "record_fixtures.sh: recorded $(cd "$out" && echo */) in $out"
