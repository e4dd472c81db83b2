#!/usr/bin/env bash
# The shared shell library's own rules, on this host and without a board: the checks' verdicts on
# traces (through the built jitter_report), the package cache's look-ups, the board stages'
# command line, and the guest's file framing read back by the host.
#
# Usage: test_shlib.sh JITTER_REPORT
# Exit status 0 when every check passes, 1 when one fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
# shellcheck source=tests/shlib/debs.sh
. "$repo/tests/shlib/debs.sh"
# shellcheck source=tests/shlib/console.sh
. "$repo/tests/shlib/console.sh"
# shellcheck source=tests/shlib/checks.sh
. "$repo/tests/shlib/checks.sh"
# shellcheck source=tests/system/checks.sh
. "$repo/tests/system/checks.sh"
JITTER_REPORT=$1
fixtures=$repo/tests/fixtures/jitter_report
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# trace NAME < "TIMESTAMP EXEC JITTER" lines: writes scratch/NAME.csv with the running columns as
# the program keeps them (the first sample sets both extremes; jitter sampled from line 4).
trace() {
    awk 'BEGIN { OFS = ", " }
        { exec = $2; jit = (NR > 3) ? $3 : 0
          if (NR == 1 || exec > emax) emax = exec
          if (NR == 1 || exec < emin) emin = exec
          if (NR == 4 || (NR > 4 && jit > jmax)) jmax = jit
          if (NR == 4 || (NR > 4 && jit < jmin)) jmin = jit
          print $1, exec, emax, emin, jit, (NR > 3) ? jmax : 0, (NR > 3) ? jmin : 1 }' \
        >"$scratch/$1.csv"
}
# grid N EXEC STEP: N periods STEP us apart of EXEC us each, without jitter.
grid() {
    awk -v n="$1" -v e="$2" -v s="$3" \
        'BEGIN { for (i = 0; i < n; i++) print 1000000 + i * s, e, 0 }'
}

said() { [ "$1" = "$2" ]; }
says() { [[ $1 == *"$2"* ]]; }
not() { ! "$@"; }
is_period() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }

grid 400 75 2500 | trace on_grid
grid 400 75 2500 | awk 'NR == 200 { $2 = 96 } { print }' | trace exec_spread
grid 400 75 2500 | awk 'NR == 200 { $3 = 51 } { print }' | trace late_by_51
grid 400 75 2500 | awk 'NR == 200 { $3 = -51 } { print }' | trace early_by_51
grid 400 75 2501 | trace drifting
grid 2 75 2500 | trace two_lines
printf '#!/bin/sh\nkill -KILL $$\n' >"$scratch/crashing_tool"
chmod +x "$scratch/crashing_tool"

# Each verdict as the checks word it: FUNCTION|TRACE|said (exactly) or says (in part)|WORDS.
echo "trace_violation and icount_violations: jitter_report's verdict, the program's rules"
while IFS='|' read -r function trace match words; do
    check "$function $(basename "$trace"): $match '$words'" \
        "$match" "$("$function" "$trace")" "$words"
done <<CASES
trace_violation|$fixtures/small.csv|said|
trace_violation|$fixtures/extremes_from_0_and_1.csv|says|start at 0 and 1
trace_violation|$fixtures/nul_byte.csv|says|nul_byte.csv:2: expected text
trace_violation|$scratch/none.csv|said|(no trace)
icount_violations|$scratch/on_grid.csv|said|
icount_violations|$scratch/exec_spread.csv|said|execution times from 75 to 96 us
icount_violations|$scratch/late_by_51.csv|said|jitter from 0 to 51 us
icount_violations|$scratch/early_by_51.csv|said|jitter from -51 to 0 us
icount_violations|$scratch/drifting.csv|said|grid drifted by 399 us over 400 lines
icount_violations|$scratch/two_lines.csv|said|
icount_violations|$fixtures/nul_byte.csv|says|nul_byte.csv:2: expected text
CASES
check "trace_sound follows it" trace_sound "$fixtures/small.csv"
check "trace_sound rejects running extremes from 0 and 1" \
    not trace_sound "$fixtures/extremes_from_0_and_1.csv"
check "a tool that dies without a word: a violation, not silence" \
    said "$(JITTER_REPORT=$scratch/crashing_tool trace_violation "$fixtures/small.csv")" \
    "jitter_report: exit status 137"
check "the period from the tool, even without a trace" \
    said "$(program_period_us "$scratch/none.csv")" "$(program_period_us "$fixtures/small.csv")"
check "the period is a number" is_period "$(program_period_us "$fixtures/small.csv")"

echo "debs: packages found in the cache by name and architecture"
cache=$scratch/cache
mkdir -p "$cache/debs"
host_arch=$(dpkg --print-architecture)
for deb in linux-image-6.1.0-9-arm64_6.1.1-1_arm64 linux-image-6.1.0-10-arm64_6.1.2-1_arm64 \
    linux-image-6.1.0-10-rt-arm64_6.1.2-1_arm64 linux-image-6.12.100+deb12-rt-arm64_6.12.100-1~deb12u1_arm64 \
    linux-image-6.12.9+deb12-rt-arm64_6.12.9-1~bpo12+1_arm64 linux-image-6.12.100+deb12-arm64_6.12.100-1~deb12u1_arm64 \
    rtla_6.12.9-1~bpo12+1_arm64 busybox-static_1%3a1.35.0-4_arm64 lava-server_2023.01-2_all "libc6_2.36-9_$host_arch"; do
    : >"$cache/debs/$deb.deb"
done
check "the newest kernel last (version order, not text order)" \
    said "$(debs_files "$cache" kernel:arm64 | tail -n 1)" \
    "$cache/debs/linux-image-6.1.0-10-arm64_6.1.2-1_arm64.deb"
check "the PREEMPT_RT kernel by its own flavour, and only it" \
    said "$(debs_files "$cache" kernel:rt-arm64)" \
    "$cache/debs/linux-image-6.1.0-10-rt-arm64_6.1.2-1_arm64.deb"
check "the 6.12 PREEMPT_RT kernels by the version in the flavour, the newest last, and only them" \
    said "$(debs_files "$cache" kernel:6.12-rt-arm64 | tr '\n' ' ')" \
    "$cache/debs/linux-image-6.12.9+deb12-rt-arm64_6.12.9-1~bpo12+1_arm64.deb $cache/debs/linux-image-6.12.100+deb12-rt-arm64_6.12.100-1~deb12u1_arm64.deb "
check "the 6.12 standard kernel alone by its flavour" \
    said "$(debs_files "$cache" kernel:6.12-arm64)" "$cache/debs/linux-image-6.12.100+deb12-arm64_6.12.100-1~deb12u1_arm64.deb"
check "a package from a suite found by its name" \
    said "$(debs_files "$cache" rtla:arm64/bookworm-backports)" "$cache/debs/rtla_6.12.9-1~bpo12+1_arm64.deb"
check "the guest's kernel and busybox cached" debs_cached "$cache" kernel:arm64 busybox-static:arm64
check "a package for every architecture, and one of the host's, by name alone" \
    debs_cached "$cache" lava-server libc6
check "no amd64 kernel" not debs_cached "$cache" kernel:amd64
check "no arm64 libc6" not debs_cached "$cache" libc6:arm64
check "a name is not a prefix" not debs_cached "$cache" busybox:arm64
mkdir -p "$scratch/no-apt"
# shellcheck disable=SC2016 # the stand-in expands $0 and $* itself
printf '#!/bin/sh\necho "$0 $*" >>%s/apt-calls\nexit 1\n' "$scratch" >"$scratch/no-apt/apt-get"
cp "$scratch/no-apt/apt-get" "$scratch/no-apt/apt-cache"
chmod +x "$scratch/no-apt/"*
# fetch_without_apt PACKAGE...: debs_fetch from the cache, with apt-get and apt-cache that record
# each call and fail.
fetch_without_apt() {
    PATH="$scratch/no-apt:$PATH" SPI_JITTER_APT_UPDATED=1 \
        debs_fetch "$cache" "$scratch/fetch.log" "$@" 2>"$scratch/fetch.err" \
        && [ ! -e "$scratch/apt-calls" ]
}
check "all cached: nothing fetched" fetch_without_apt kernel:arm64 lava-server
check "one missing: apt asked, and its failure passed on" not fetch_without_apt trace-cmd:arm64
check "unpacking a package not cached fails, saying so" \
    says "$(debs_unpack "$cache" trace-cmd:arm64 2>&1 || echo " status $?")" "no trace-cmd:arm64 in"

echo "command_line: the board stages' command line and a script's help"
# stage ARG...: board_stage_dirs in a shell of its own, as the system stage calls it, with the
# scratch directory for the repository; prints the three directories.
stage() {
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    env repo="$scratch" bash -c '. "$1/shlib/command_line.sh"
        script=$2
        shift 2
        board_stage_dirs "$script" build cache work "" "$@"
        echo "$BUILD_DIR $CACHE_DIR $WORK_DIR"' \
        stage "$repo" "$repo/tests/system/run_system_test.sh" "$@"
}
status_of() { "$@" >/dev/null 2>&1 && echo 0 || echo $?; }
check "defaults under the repository and the build dir" \
    said "$(stage)" "$scratch/build $scratch/build/cache $scratch/build/work"
check "--build-dir and --cache-dir" \
    said "$(stage --cache-dir "$scratch/c" --build-dir "$scratch/b")" \
    "$scratch/b $scratch/c $scratch/b/work"
check "a directory option without its directory: exit status 2" \
    said "$(status_of stage --cache-dir)" 2
check "an unknown argument: exit status 2" said "$(status_of stage --bogus)" 2
check "-h: the script's header comment, exit status 0" \
    said "$(stage -h | head -n 1)" "$(sed -n '2s/^# //p' "$repo/tests/system/run_system_test.sh")"
check "-h to a closed standard output: exit status 1" said "$(stage -h 2>/dev/null >&-; echo $?)" 1
check "-h to a full disk: exit status 1" said "$(stage -h 2>/dev/null >/dev/full; echo $?)" 1

echo "guest_init: the files a guest emits, as console_demux reads them back"
guest=$scratch/guest
mkdir -p "$guest/clean" "$guest/empty" "$guest/out/sub"
printf 'timestamp, exec\n1000, 75\n' >"$guest/clean/trace_jitter.csv"
printf 'nul \000, carriage return \r, no newline at the end' >"$guest/clean/bytes"
printf '0\n' >"$guest/out/status"
# shellcheck disable=SC2016 # the guest's shell expands its own arguments
sh -c '. "$1"; GUEST_FILES=$2; echo "[ 1.0] a kernel line"; emit clean; emit empty; emit out' \
    guest "$repo/tests/shlib/guest_init.sh" "$guest" >"$scratch/console"
console_demux "$scratch/console" "$scratch/demuxed"
for file in clean/trace_jitter.csv clean/bytes out/status; do
    check "$file byte for byte" cmp -s "$guest/$file" "$scratch/demuxed/$file"
done
check "only files, and no scenario without them" \
    said "$(cd "$scratch/demuxed" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" \
    "./clean ./clean/bytes ./clean/trace_jitter.csv ./out ./out/status "
# A character of a file's base64 changed for another, a kernel line inside a file's lines, and a
# console that ends inside a file (the guest stopped).
awk 'after_begin { $0 = (substr($0, 1, 1) == "A" ? "B" : "A") substr($0, 2); after_begin = 0 }
    { print } /^===BEGIN clean\/bytes===$/ { print "[ 2.0] a kernel line inside a file" }
    /^===BEGIN clean\/trace_jitter.csv===$/ { after_begin = 1 }' \
    "$scratch/console" | sed '/^===END out\/status /,$d' >"$scratch/damaged.console"
console_demux "$scratch/damaged.console" "$scratch/damaged" 2>"$scratch/damaged.err"
check "a file changed on the way, one with a kernel line inside it, one cut short: none written" \
    said "$(cd "$scratch/damaged" && find . -type f | LC_ALL=C sort | tr '\n' ' ')" ""
check "each is said on standard error ($(paste -sd "|" "$scratch/damaged.err"))" said "$(cat "$scratch/damaged.err")" \
    "$scratch/damaged.console: clean__bytes damaged on the way back: it does not decode
$scratch/damaged.console: clean__trace_jitter.csv damaged on the way back: its sha256 is not the guest's
$scratch/damaged.console: out__status cut short: the console ends before its END line"

echo "no_kernel_fault: the kernel's faults on a console, not the guest's files"
# Base64 of file bytes that happens to spell the word, as it did once in a ktrace run.
printf '===BEGIN clean/trace.dat===\r\nsi4wXQpO0Oops71lCqoAtADGAP8q\r\n===END clean/trace.dat===\r\n' \
    >"$scratch/framed.console"
cat "$scratch/console" >>"$scratch/framed.console"
check "words inside a guest's file are no fault" no_kernel_fault "$scratch/framed.console"
printf '[   12.5] Internal error: Oops: 0000000096000004 [#1] SMP\r\n' >>"$scratch/framed.console"
check "an oops after the file is one" not no_kernel_fault "$scratch/framed.console"
printf '===BEGIN clean/trace.dat===\nsi4wXQpO\n[   13.0] BUG: scheduling while atomic\nOops71l\n===END clean/trace.dat===\n' \
    >"$scratch/interleaved.console"
check "so is a kernel line printed in the middle of a file" \
    not no_kernel_fault "$scratch/interleaved.console"
check "and so is a WARNING on the second of two consoles" \
    not no_kernel_fault "$scratch/console" <(echo "[ 3.1] WARNING: CPU: 0 PID: 1 at kernel/x.c:1")
check "a console that is not there is not taken as clean" \
    not no_kernel_fault "$scratch/console" "$scratch/no-such.console"

echo "test_shlib: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
