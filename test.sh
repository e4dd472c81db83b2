#!/usr/bin/env bash
# Builds everything and runs every test. On Debian 12 as root it first installs the Debian packages
# that are missing. Stages, all run by default, or only those named on the command line:
#   unit      warnings-as-errors build (benchmarks included), the whole CTest suite, a staged install
#   asan      the suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the suite built with ThreadSanitizer
#   analyse   clang-tidy and cppcheck on src/, sim/ and tools/
#   fuzz      jitter_report's parser under libFuzzer for a bounded time (SPI_JITTER_FUZZ_SECONDS, 60)
#   arm64     the arm64 build and its whole suite under user-mode QEMU, and the Debian packages
#   system    an emulated arm64 board running the program on the kernel's own SPI drivers
# Build trees go to build-test/<stage> beside this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/deps.sh
. "$here/tests/deps.sh"

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(unit asan tsan analyse fuzz arm64 system)
out="$here/build-test"
jobs=$(nproc)
failed=()

install_missing_packages cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev gnuplot-nox \
    clang libclang-rt-14-dev clang-tidy cppcheck util-linux acl

say() { printf '\n==== %s\n' "$*"; }

build_and_test() {
    local name=$1
    shift
    cmake -S "$here" -B "$out/$name" -DSPI_JITTER_WERROR=ON "$@" >/dev/null
    cmake --build "$out/$name" -j "$jobs" >/dev/null
    ctest --test-dir "$out/$name" -j "$jobs" --output-on-failure -LE system
}

stage_unit() {
    # The benchmarks are built here, so that they keep compiling, but never run as tests.
    build_and_test unit -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPI_JITTER_BENCH=ON
    local stage="$out/unit/stage"
    rm -rf "$stage"
    DESTDIR="$stage" cmake --install "$out/unit" --prefix /usr >/dev/null
    test -x "$stage/usr/bin/spi_jitter" && test -x "$stage/usr/bin/jitter_report"
    echo "staged install: $(cd "$stage" && find . -type f | sort | tr '\n' ' ')"
}

stage_asan() {
    # The simulator is preloaded ahead of the sanitizer's runtime, by design.
    ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DSPI_JITTER_SANITIZE=address
}

stage_tsan() {
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build_and_test tsan -DCMAKE_BUILD_TYPE=Debug -DSPI_JITTER_SANITIZE=thread
}

stage_analyse() {
    local dirs=(src sim tools) sources=() includes=() dir
    cmake -S "$here" -B "$out/analyse" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
    for dir in "${dirs[@]}"; do
        mapfile -t -O "${#sources[@]}" sources < <(find "$here/$dir" -name '*.cpp' | sort)
        mapfile -t -O "${#includes[@]}" includes < <(find "$here/$dir" -name '*.hpp' -printf '-I%h\n' | sort -u)
    done
    # A stage runs where errexit does not apply, so each tool's status is kept by hand. clang-tidy
    # counts the warnings it suppressed on standard error; only findings are shown.
    local status=0 findings
    findings=$(clang-tidy -p "$out/analyse" --quiet --warnings-as-errors='*' \
        --header-filter="^$here/(src|sim|tools)/" "${sources[@]}" 2>&1) || status=1
    [ -z "$findings" ] || grep -v ' warnings generated\.$' <<<"$findings" || true
    cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
        --std=c++17 --language=c++ "${includes[@]}" --quiet "${dirs[@]/#/$here/}" || status=1
    [ "$status" -eq 0 ] || return 1
    echo "clang-tidy and cppcheck: no findings in ${dirs[*]}"
}

stage_fuzz() {
    # The fuzzer reports every new input; its log is kept, and shown only in part.
    local log="$out/fuzz.log" status=0
    mkdir -p "$out"
    JITTER_REPORT_FUZZ_DIR="$out/fuzz" bash "$here/tests/fuzz_jitter_report.sh" \
        "${SPI_JITTER_FUZZ_SECONDS:-60}" >"$log" 2>&1 || status=$?
    tail -n "$([ "$status" -eq 0 ] && echo 12 || echo 60)" "$log"
    return "$status"
}

stage_arm64() {
    bash "$here/tests/run_arm64.sh" "$out/arm64"
}

stage_system() {
    local status=0
    bash "$here/tests/system/run_system_test.sh" --build-dir "$out/system" || status=$?
    if [ "$status" -eq 77 ]; then
        echo "system test skipped (see above)"
        return 0
    fi
    return "$status"
}

for stage in "${stages[@]}"; do
    if ! declare -F "stage_$stage" >/dev/null; then
        echo "test.sh: unknown stage '$stage'" >&2
        exit 2
    fi
    say "$stage"
    if "stage_$stage"; then
        echo "stage $stage: passed"
    else
        echo "stage $stage: FAILED"
        failed+=("$stage")
    fi
done

say "summary"
echo "$(( ${#stages[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
