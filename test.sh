#!/usr/bin/env bash
# Builds everything and runs every test. On Debian 12 as root each stage first installs the Debian
# packages it is missing (shlib/deps.sh). Stages, all run by default, or only those named on
# the command line:
#   unit      warnings-as-errors build (benchmarks included), the whole CTest suite, a staged install
#   asan      the suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the suite built with ThreadSanitizer
#   analyse   clang-tidy and cppcheck on src/, sim/ and tools/
#   fuzz      jitter_report's CSV parser and trace.dat reader under libFuzzer for a bounded time
#             (SPI_JITTER_FUZZ_SECONDS, 60, half for each)
#   arm64     the arm64 build and its whole suite under user-mode QEMU, the Debian package, lintian
#   packages  the host and arm64 packages installed on clean root file systems, jitter_report
#             --kernel-trace run there
#   system    an emulated arm64 board running the program on the kernel's own SPI drivers
#   lava      the LAVA test definition in lava/ under LAVA's dispatcher on the emulated board
#   ktrace    the kernel's view of traced runs on the emulated board: spi_jitter_record, a known
#             disturbance and a control run
#   powerloss the save cut by power loss at many points on the emulated board's ext4 SD card
# Build trees go to build-test/<stage> beside this script; the static arm64 programs that the arm64,
# system, lava, ktrace and powerloss stages share go to build-test/arm64-static.
# A stage whose tools are missing (not root to install them) is skipped, and the summary says why.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
# shellcheck source=shlib/build_lock.sh
. "$repo/shlib/build_lock.sh"
# shellcheck source=tests/shlib/ctest_skips.sh
. "$repo/tests/shlib/ctest_skips.sh"
script_help_if_asked "$0" "$@"

# Every stage, in the order they run: the names of the list in the help above, each done by its
# stage_NAME below.
mapfile -t all_stages < <(script_help "$0" | sed -n 's/^  \([a-z0-9][a-z0-9]*\) .*/\1/p')
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
out="$repo/build-test"
jobs=$(nproc)
passed=()
failed=()
skipped=()
export SPI_JITTER_ARM64_STATIC_DIR="$out/arm64-static"

# What every build of the suite needs; the kernel-trace reader's tests compare it with trace-cmd's
# own report.
suite_packages=(cmake g++ make libgtest-dev libgmock-dev gnuplot-nox util-linux acl busybox
    "${deps_kernel_trace_packages[@]}" trace-cmd)

say() { printf '\n==== %s\n' "$*"; }

# The tests a stage skipped are listed by reason, and counted on its line in the summary.
build_and_test() {
    local name=$1 status=0
    shift
    cmake -S "$repo" -B "$out/$name" -DSPI_JITTER_WERROR=ON "$@" >/dev/null
    cmake --build "$out/$name" -j "$jobs" >/dev/null
    rm -f "$out/$name/ctest-junit.xml"
    ctest --test-dir "$out/$name" -j "$jobs" --output-on-failure -LE system \
        --output-junit "$out/$name/ctest-junit.xml" || status=$?
    if [ -f "$out/$name/ctest-junit.xml" ]; then
        ctest_skips "$out/$name/ctest-junit.xml" | tee "$SPI_JITTER_TESTS_SKIPPED_FILE"
    fi
    return "$status"
}

stage_unit() {
    deps_require "${suite_packages[@]}" libbenchmark-dev
    # The benchmarks are built here, so that they keep compiling, but never run as tests.
    build_and_test unit -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPI_JITTER_BENCH=ON
    local stage="$out/unit/stage"
    rm -rf "$stage"
    DESTDIR="$stage" cmake --install "$out/unit" --prefix /usr >/dev/null
    test -x "$stage/usr/bin/spi_jitter"
    test -x "$stage/usr/bin/jitter_report"
    echo "staged install: $(cd "$stage" && find . -type f | sort | tr '\n' ' ')"
}

stage_asan() {
    deps_require "${suite_packages[@]}"
    # The simulator is preloaded ahead of the sanitizer's runtime, by design. Leaks are fatal, but
    # for those of libtracecmd itself that tests/lsan_kernel_trace.supp names, each with why it
    # cannot hide one of ours; the count of suppressed ones is not printed, as the tests compare
    # the tools' standard error whole.
    ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
        LSAN_OPTIONS=suppressions="$repo/tests/lsan_kernel_trace.supp":print_suppressions=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DSPI_JITTER_SANITIZE=address
}

stage_tsan() {
    deps_require "${suite_packages[@]}"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build_and_test tsan -DCMAKE_BUILD_TYPE=Debug -DSPI_JITTER_SANITIZE=thread
}

stage_analyse() {
    deps_require cmake g++ clang-tidy cppcheck "${deps_kernel_trace_packages[@]}"
    local dirs=(src sim tools) sources=() includes=() dir
    cmake -S "$repo" -B "$out/analyse" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
    for dir in "${dirs[@]}"; do
        mapfile -t -O "${#sources[@]}" sources < <(find "$repo/$dir" -name '*.cpp' | sort)
        mapfile -t -O "${#includes[@]}" includes < <(find "$repo/$dir" -name '*.hpp' -printf '-I%h\n' | sort -u)
    done
    # Both tools report before the stage fails, so each tool's status is kept by hand. clang-tidy
    # counts the warnings it suppressed on standard error; only findings are shown.
    local status=0 findings
    findings=$(clang-tidy -p "$out/analyse" --quiet --warnings-as-errors='*' \
        --header-filter="^$repo/(src|sim|tools)/" "${sources[@]}" 2>&1) || status=1
    [ -z "$findings" ] || grep -v ' warnings generated\.$' <<<"$findings" || true
    cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
        --std=c++17 --language=c++ "${includes[@]}" --quiet "${dirs[@]/#/$repo/}" || status=1
    [ "$status" -eq 0 ] || return 1
    echo "clang-tidy and cppcheck: no findings in ${dirs[*]}"
}

stage_fuzz() {
    # The fuzzer reports every new input; its log is kept, and shown only in part.
    local log="$out/fuzz.log" status=0
    mkdir -p "$out"
    JITTER_REPORT_FUZZ_DIR="$out/fuzz" bash "$repo/tests/fuzz/run_fuzz_test.sh" \
        "${SPI_JITTER_FUZZ_SECONDS:-60}" >"$log" 2>&1 || status=$?
    tail -n "$([ "$status" -eq 0 ] && echo 12 || echo 60)" "$log"
    return "$status"
}

stage_arm64() {
    bash "$repo/tests/arm64/run_arm64_test.sh" "$out/arm64"
}

stage_packages() {
    bash "$repo/tests/packages/run_packages_test.sh" "$out/packages"
}

# Both board stages boot the same guest kernel: one cache of downloads serves them.
stage_system() {
    bash "$repo/tests/system/run_system_test.sh" --build-dir "$out/system" \
        --cache-dir "${SPI_JITTER_SYSTEM_CACHE:-$out/board-cache}"
}

stage_lava() {
    bash "$repo/tests/lava/run_lava_test.sh" --build-dir "$out/lava" \
        --cache-dir "${SPI_JITTER_LAVA_CACHE:-$out/board-cache}"
}

stage_ktrace() {
    bash "$repo/tests/ktrace/run_ktrace_test.sh" --build-dir "$out/ktrace" \
        --cache-dir "${SPI_JITTER_KTRACE_CACHE:-$out/board-cache}"
}

# The power-loss stage boots the board some hundred times, one emulator a core.
stage_powerloss() {
    bash "$repo/tests/powerloss/run_powerloss_test.sh" --build-dir "$out/powerloss" \
        --cache-dir "${SPI_JITTER_POWERLOSS_CACHE:-$out/board-cache}"
}

for stage in "${stages[@]}"; do
    if [[ " ${all_stages[*]} " != *" $stage "* ]]; then
        echo "test.sh: unknown stage '$stage'" >&2
        exit 2
    fi
done

# A stop signal (Ctrl-C, SIGTERM, SIGHUP) is passed on to the stage under way, whose board stages
# stop their emulators; the stage is then reported as interrupted, no further stage runs, and
# test.sh exits with 128 + the signal's number.
interrupted=""
stage_pid=""
stop_stage() {
    [ -n "$interrupted" ] || interrupted=$1
    [ -z "$stage_pid" ] || kill -s "$1" -- "-$stage_pid" 2>/dev/null || true
}
trap 'stop_stage INT' INT
trap 'stop_stage TERM' TERM
trap 'stop_stage HUP' HUP

# Each stage runs in a subshell of its own with errexit in force (an if or || around it would
# switch errexit off inside), so that its first failing command fails it and a skip (exit status
# 77) ends only that stage. The subshell is a process group of its own (set -m) in the background,
# so that test.sh can act on a signal at once and pass it on to every process of the stage; it
# reads nothing from the terminal.
# Two test.sh at once share build-test/<stage>: the second waits for the first's stage.
mkdir -p "$out"
tests_skipped=()
not_run=()
for stage in "${stages[@]}"; do
    if [ -n "$interrupted" ]; then
        not_run+=("$stage")
        continue
    fi
    say "$stage"
    reason_file="$out/$stage.skip-reason"
    skipped_tests_file="$out/$stage.skipped-tests"
    rm -f "$reason_file" "$skipped_tests_file"
    started=$SECONDS
    set +e -m
    (
        # The subshell outlives the commands a signal stops, so that test.sh waits for their end.
        trap : INT TERM HUP
        set -e
        export SPI_JITTER_SKIP_FILE="$reason_file" SPI_JITTER_TESTS_SKIPPED_FILE="$skipped_tests_file"
        build_lock "$out/$stage" test.sh
        "stage_$stage"
    ) </dev/null &
    stage_pid=$!
    set +m
    # A signal that came before the stage's process id was known.
    [ -z "$interrupted" ] || stop_stage "$interrupted"
    wait "$stage_pid"
    status=$?
    # A signal ends that wait at once; the stage, told by stop_stage, is waited for to its end.
    while [ -n "$interrupted" ] && ! wait; do :; done
    stage_pid=""
    set -e
    took="$((SECONDS - started)) s"
    # "K of N tests skipped" and a line per reason, for the stage line and the summary.
    skipped_tests=""
    if [ -s "$skipped_tests_file" ]; then
        skipped_tests=$(head -n 1 "$skipped_tests_file")
        tests_skipped+=("$stage: $skipped_tests" "$(sed -n 's/^  \([0-9]\)/    \1/p' "$skipped_tests_file")")
        took="$took; $skipped_tests"
    fi
    if [ -n "$interrupted" ]; then
        echo "stage $stage: interrupted by SIG$interrupted ($took)"
        failed+=("$stage")
    elif [ "$status" -eq 0 ]; then
        echo "stage $stage: passed ($took)"
        passed+=("$stage")
    elif [ "$status" -eq 77 ]; then
        reason=$(cat "$reason_file" 2>/dev/null || echo "no reason given")
        echo "stage $stage: skipped: $reason"
        skipped+=("$stage: $reason")
    else
        echo "stage $stage: FAILED (exit status $status, $took)"
        failed+=("$stage")
    fi
done

say "summary"
for line in "${skipped[@]}"; do
    echo "skipped $line"
done
for line in "${tests_skipped[@]}"; do
    echo "$line"
done
[ ${#failed[@]} -eq 0 ] || echo "failed: ${failed[*]}"
if [ -n "$interrupted" ]; then
    echo "interrupted by SIG$interrupted${not_run[*]:+; not run: ${not_run[*]}}"
fi
echo "${#passed[@]} passed, ${#failed[@]} failed${skipped[*]:+, ${#skipped[@]} skipped}"
case $interrupted in
INT) exit 130 ;;
HUP) exit 129 ;;
TERM) exit 143 ;;
esac
[ ${#failed[@]} -eq 0 ]
