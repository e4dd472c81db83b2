#!/bin/sh
# Fuzzes jitter_report's trace parser with libFuzzer for a bounded time.
# Usage: tests/fuzz_jitter_report.sh [SECONDS] (default 60). Exits non-zero when the fuzzer finds a
# crash, a sanitizer error or a leak; the input that caused it is left in the artifacts folder and
# belongs in tests/fixtures/jitter_report/ as fuzz_<what>.csv, where the unit tests replay it.
# Needs Debian's clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes).
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${JITTER_REPORT_FUZZ_DIR:-$root/build-report/fuzz}
fixtures=$root/tests/fixtures/jitter_report

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz_jitter_report: clang++ not found: install the Debian packages clang and libclang-rt-14-dev" >&2
    exit 1
fi

# The fuzz target and the library it drives, both built by CMake with clang and the sanitizers.
mkdir -p "$out/corpus" "$out/artifacts"
cmake -S "$root" -B "$out/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSPI_JITTER_SANITIZE=address -DSPI_JITTER_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/build" --target fuzz_trace_csv -j 8 >/dev/null

# New inputs go to the first folder; the fixtures seed the search with real and broken traces.
"$out/build/tools/jitter_report/fuzz_trace_csv" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
    "$out/corpus" "$fixtures"
