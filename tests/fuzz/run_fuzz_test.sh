#!/bin/bash
# Fuzzes jitter_report's trace parser and its kernel-trace reader with libFuzzer for a bounded time.
# Usage: tests/fuzz/run_fuzz_test.sh [SECONDS] (default 60), shared between the two targets: half
# for the CSV parser, half for the trace.dat reader. Exits non-zero when the fuzzer finds a crash, a
# sanitizer error or a leak; the input that caused it is left in the artifacts folder and belongs
# in tests/fixtures/jitter_report/ as fuzz_<what>.csv (or, for the reader, beside the kernel-trace
# fixtures), where the unit tests replay it. The reader's corpus is the kernel-trace fixtures in
# file version 7, as recorded, and in version 6, converted by trace-cmd itself.
# Needs Debian's clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes), trace-cmd and
# the kernel-trace libraries: installed as root, otherwise the script is skipped with exit status
# 77 (shlib/deps.sh).
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
script_help_if_asked "$0" "$@"
seconds=${1:-60}
# Before the build, which takes minutes: libFuzzer would only refuse the time after it.
case $seconds in
'' | *[!0-9]* | 0 | 1)
    echo "run_fuzz_test.sh: SECONDS must be a whole number above 1, not '$seconds'" >&2
    exit 2
    ;;
esac
out=${JITTER_REPORT_FUZZ_DIR:-$repo/build-report/fuzz}
fixtures=$repo/tests/fixtures/jitter_report
kernel_fixtures=$repo/tests/fixtures/kernel_trace

deps_require cmake make clang libclang-rt-14-dev trace-cmd "${deps_kernel_trace_packages[@]}"

# The fuzz targets and the library they drive, all built by CMake with clang and the sanitizers.
mkdir -p "$out/corpus" "$out/kernel_corpus" "$out/kernel_seeds" "$out/artifacts"
cmake -S "$repo" -B "$out/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSPI_JITTER_SANITIZE=address -DSPI_JITTER_FUZZ=ON -DJITTER_REPORT_KERNEL_TRACE=ON \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/build" --target fuzz_trace_csv fuzz_kernel_trace -j 8 >/dev/null

# The seeds of the reader: each recording as it is and converted to file version 6.
for dat in "$kernel_fixtures"/*/trace.dat; do
    run=$(basename "$(dirname "$dat")")
    cp "$dat" "$out/kernel_seeds/$run.v7.dat"
    [ -s "$out/kernel_seeds/$run.v6.dat" ] ||
        trace-cmd convert -i "$dat" --file-version 6 -o "$out/kernel_seeds/$run.v6.dat" >/dev/null 2>&1
done

# New inputs go to the first folder; the fixtures seed the search with real and broken files.
# A finding exits 1: libFuzzer's own default, 77, is what a skipped stage exits with.
half=$((seconds / 2))
"$out/build/tools/jitter_report/fuzz_trace_csv" -max_total_time="$half" -max_len=8192 \
    -timeout=10 -error_exitcode=1 -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
    "$out/corpus" "$fixtures"
# A version-6 recording is some 2.8 MB. The library's allocations follow the counts in the file
# that the reader does not check itself; an absurd one must fail as it does outside the
# sanitizer (a null pointer), which the reader then reports.
# libtracecmd's own leaks are suppressed as in the asan stage.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1 \
    LSAN_OPTIONS=suppressions="$repo/tests/lsan_kernel_trace.supp":print_suppressions=0 \
    "$out/build/tools/jitter_report/fuzz_kernel_trace" -max_total_time="$((seconds - half))" \
    -max_len=3000000 -timeout=30 -rss_limit_mb=2048 -error_exitcode=1 \
    -artifact_prefix="$out/artifacts/" \
    -print_final_stats=1 "$out/kernel_corpus" "$out/kernel_seeds"
