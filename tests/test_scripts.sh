#!/bin/bash
# run.sh, test.sh, the benchmark scripts and tests/fuzz/run_fuzz_test.sh as users call them, and
# the help of the shell tools (test.sh's also lists its stages).
# Usage: test_scripts.sh CASE, one of
#   arguments       --help answers, any other argument is a usage error (exit status 2) before
#                   anything is built, run or written
#   build-lock      a second build into the same folder waits for the first, says so, goes on
#   skipped-tests   the tests a CTest run skipped are counted and grouped by their reasons
# Exit status 0 pass, 1 fail.
set -u

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/shlib/checks.sh
. "$repo/tests/shlib/checks.sh"

# Waits until FILE holds a line matching PATTERN: a guard against a hang, not a measurement.
wait_for_line() {
    local tries
    for ((tries = 0; tries < 2000; tries++)); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.01
    done
    return 1
}

# The scripts from a copy of the tree without its sources: a script that went on to build would
# fail in a way the checks below see.
copy_scripts() {
    mkdir -p "$work/tree/tests/fuzz" "$work/tree/bench"
    cp "$repo/run.sh" "$repo/test.sh" "$work/tree/"
    cp "$repo/bench/run.sh" "$repo/bench/compare_speed.sh" "$repo/bench/kernel_trace_speed.sh" \
        "$work/tree/bench/"
    cp "$repo/tests/fuzz/run_fuzz_test.sh" "$work/tree/tests/fuzz/"
    cp -r "$repo/shlib" "$work/tree/"
    cp -r "$repo/tests/shlib" "$work/tree/tests/"
}

case_arguments() {
    copy_scripts
    mkdir -p "$work/cwd"
    local script args status
    # script, arguments, exit status, start of standard output, start of standard error
    while IFS='|' read -r script args status out err; do
        local -a argv
        read -r -a argv <<<"$args"
        (cd "$work/cwd" && bash "$work/tree/$script" "${argv[@]}" >"$work/out" 2>"$work/err")
        local got=$?
        check "$script $args: exit status $status (got $got)" test "$got" = "$status"
        check "$script $args: output starts '$out'" \
            test "$(head -c "${#out}" "$work/out")" = "$out"
        check "$script $args: errors start '$err'" test "$(head -c "${#err}" "$work/err")" = "$err"
        check "$script $args: nothing built or written" \
            test ! -e "$work/tree/build-run" -a ! -e "$work/tree/build-test" \
            -a ! -e "$work/tree/build-bench" -a ! -e "$work/tree/build-report" \
            -a -z "$(ls -A "$work/cwd")"
    done <<'CASES'
run.sh|--help|0|Builds spi_jitter and the simulated spidev device|
run.sh|-h|0|Builds spi_jitter|
run.sh|--bogus|2||run.sh: unknown argument: --bogus (usage: ./run.sh [--help])
run.sh|trace_jitter.csv|2||run.sh: unknown argument: trace_jitter.csv
run.sh|--help extra|0|Builds spi_jitter|
test.sh|--help|0|Builds everything and runs every test|
test.sh|nosuchstage|2||test.sh: unknown stage 'nosuchstage'
test.sh|unit nosuchstage|2||test.sh: unknown stage 'nosuchstage'
test.sh|--bogus|2||test.sh: unknown stage '--bogus'
bench/run.sh|--help|0|Runs every benchmark of bench/|
bench/run.sh|--bogus|2||run.sh: unknown argument: --bogus (usage: bench/run.sh [--help])
bench/compare_speed.sh|--help|0|Wall time and peak memory of jitter_report comparing|
bench/compare_speed.sh|10|2||compare_speed.sh: unknown argument: 10 (usage: bench/compare_speed.sh [--help])
bench/kernel_trace_speed.sh|--help|0|CPU time, wall time and peak memory of jitter_report|
bench/kernel_trace_speed.sh|a b|2||kernel_trace_speed.sh: one DIR at most
tests/fuzz/run_fuzz_test.sh|--help|0|Fuzzes jitter_report's trace parser|
tests/fuzz/run_fuzz_test.sh|abc|2||run_fuzz_test.sh: SECONDS must be a whole number above 1, not 'abc'
tests/fuzz/run_fuzz_test.sh|0|2||run_fuzz_test.sh: SECONDS must be a whole number above 1, not '0'
CASES
    # The POSIX sh tools that go onto the board: help nobody can read is a failure there too.
    for script in tools/spi_jitter_record/spi_jitter_record tools/spi_jitter_soak/spi_jitter_soak \
        tools/spi_jitter_system/spi_jitter_system lava/spi-jitter.sh; do
        check "$script --help to a closed standard output: exit status 1" \
            test "$(sh "$repo/$script" --help 2>/dev/null >&-; echo $?)" = 1
        check "$script --help to a full disk: exit status 1" \
            test "$(sh "$repo/$script" --help 2>/dev/null >/dev/full; echo $?)" = 1
    done
    # test.sh runs the stages its help lists, in that order: each has its stage_NAME, and no
    # stage_NAME is missing from the list.
    local listed defined
    listed=$(bash "$repo/test.sh" --help | sed -n 's/^  \([a-z0-9][a-z0-9]*\) .*/\1/p' | sort)
    defined=$(sed -n 's/^stage_\([a-z0-9]*\)() {$/\1/p' "$repo/test.sh" | sort)
    check "test.sh: its help lists every stage it has ($(tr '\n' ' ' <<<"$listed"))" \
        test -n "$listed" -a "$listed" = "$defined"
}

case_build_lock() {
    # shellcheck source=shlib/build_lock.sh
    . "$repo/shlib/build_lock.sh"
    mkfifo "$work/release"
    # The first build holds the folder until it is told to go on.
    (build_lock "$work/build" first && echo "first: building" && read -r _ <"$work/release" \
        && echo "first: done") >"$work/first" 2>&1 &
    local first=$!
    check "the first build takes the folder" wait_for_line "$work/first" "first: building"
    (build_lock "$work/build" second && echo "second: building") >"$work/second" 2>&1 &
    local second=$!
    check "the second says it waits" \
        wait_for_line "$work/second" "second: another build is using $work/build; waiting"
    check "the second waits while the first builds" test "$(grep -c building "$work/second")" = 0
    echo go >"$work/release"
    wait "$first"
    check "the second goes on once the first is done" wait_for_line "$work/second" "second: building"
    wait "$second"
    check "and says so" grep -q "second: $work/build is free; going on" "$work/second"
    build_lock "$work/build" third 2>"$work/third"
    check "a build into a free folder says nothing" test ! -s "$work/third"
}

case_skipped_tests() {
    # shellcheck source=tests/shlib/ctest_skips.sh
    . "$repo/tests/shlib/ctest_skips.sh"
    # A CTest project of scripts that pass, skip as a GoogleTest test does, and skip with exit 77.
    mkdir -p "$work/project"
    cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(skips NONE)
enable_testing()
function(script name text)
    add_test(NAME ${name} COMMAND sh -c "printf '${text}'")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
script(Passes "[       OK ] Passes\\n")
script(NeedsRootA "t.cpp:1: Skipped\\nneeds root & a <tty>\\n[  SKIPPED ] NeedsRootA\\n")
script(NeedsRootB "t.cpp:2: Skipped\\nneeds root & a <tty>\\n[  SKIPPED ] NeedsRootB\\n")
script(Emulated "t.cpp:3: Skipped\\nnot under an emulator\\n[  SKIPPED ] Emulated\\n")
add_test(NAME ScriptSkip COMMAND sh -c "echo 'SKIP: missing Debian packages: qemu'; exit 77")
set_tests_properties(ScriptSkip PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME SilentSkip COMMAND sh -c "exit 77")
set_tests_properties(SilentSkip PROPERTIES SKIP_RETURN_CODE 77)
CMAKE
    cmake -S "$work/project" -B "$work/project/build" >/dev/null 2>&1
    ctest --test-dir "$work/project/build" --output-junit "$work/junit.xml" >/dev/null 2>&1
    ctest_skips "$work/junit.xml" >"$work/skips"
    local wanted
    wanted=$(printf '%s\n' "5 of 6 tests skipped" \
        "  2: needs root & a <tty>" "    NeedsRootA" "    NeedsRootB" \
        "  1: not under an emulator" "    Emulated" \
        "  1: missing Debian packages: qemu" "    ScriptSkip" \
        "  1: no reason given" "    SilentSkip")
    check "skips counted and grouped by reason" test "$(cat "$work/skips")" = "$wanted"
    [ "$(cat "$work/skips")" = "$wanted" ] || sed 's/^/    | /' "$work/skips"
    # A run that skipped nothing says nothing.
    ctest --test-dir "$work/project/build" -R '^Passes$' --output-junit "$work/none.xml" >/dev/null 2>&1
    check "nothing said when nothing skipped" test -z "$(ctest_skips "$work/none.xml")"
}

case ${1:-} in
arguments) case_arguments ;;
build-lock) case_build_lock ;;
skipped-tests) case_skipped_tests ;;
*) echo "test_scripts.sh: unknown case '${1:-}'" >&2; exit 2 ;;
esac
[ "$FAILED" -eq 0 ]
