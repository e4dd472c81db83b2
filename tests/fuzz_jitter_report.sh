#!/bin/bash
# Fuzzes jitter_report's trace parser with libFuzzer for a bounded time.
# Usage: tests/fuzz_jitter_report.sh [SECONDS] (default 60). Exits non-zero when the fuzzer finds a
# crash, a sanitizer error or a leak; the input that caused it is left in the artifacts folder and
# belongs in tests/fixtures/jitter_report/ as fuzz_<what>.csv, where the unit tests replay it.
# Needs Debian's clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes): installed
# as root, otherwise the script is skipped with exit status 77 (tests/shlib/deps.sh).
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/shlib/deps.sh
. "$repo/tests/shlib/deps.sh"
# shellcheck source=tests/shlib/command_line.sh
. "$repo/tests/shlib/command_line.sh"
script_help_if_asked "$0" "$@"
seconds=${1:-60}
# Before the build, which takes minutes: libFuzzer would only refuse the time after it.
case $seconds in
'' | *[!0-9]* | 0)
    echo "fuzz_jitter_report.sh: SECONDS must be a whole number above 0, not '$seconds'" >&2
    exit 2
    ;;
esac
out=${JITTER_REPORT_FUZZ_DIR:-$repo/build-report/fuzz}
fixtures=$repo/tests/fixtures/jitter_report

deps_require cmake make clang libclang-rt-14-dev

# The fuzz target and the library it drives, both built by CMake with clang and the sanitizers.
mkdir -p "$out/corpus" "$out/artifacts"
cmake -S "$repo" -B "$out/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSPI_JITTER_SANITIZE=address -DSPI_JITTER_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/build" --target fuzz_trace_csv -j 8 >/dev/null

# New inputs go to the first folder; the fixtures seed the search with real and broken traces.
"$out/build/tools/jitter_report/fuzz_trace_csv" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
    "$out/corpus" "$fixtures"
