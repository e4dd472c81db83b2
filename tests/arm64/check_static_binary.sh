#!/bin/sh
# A statically linked spi_jitter checked on what it shows without a device node or a simulator
# (which a static binary cannot take in through LD_PRELOAD): it starts, reports the missing
# device, runs its periods, and on SIGINT stops in order with a trace_jitter.csv that
# jitter_report accepts and exit status 3, which says that no period reached the device. That the
# binaries are static is checked where they are built (tests/shlib/arm64_static.sh).
#
# Usage: check_static_binary.sh SPI_JITTER JITTER_REPORT [EMULATOR [ARG...]]
#   Both programs run under EMULATOR, when given.
# Exit status 0 pass, 1 fail, 77 skipped (a real device node is present, or no right to
# real-time scheduling).
set -u

bin=$1
jitter_report=$2
shift 2
case $bin in /*) ;; *) bin=$PWD/$bin ;; esac
case $jitter_report in /*) ;; *) jitter_report=$PWD/$jitter_report ;; esac
device=/dev/spidev1.0
wait_limit_s=60

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    for f in out err; do
        [ -s "$work/$f" ] && { echo "--- std$f:"; head -n 20 "$work/$f"; }
    done
    exit 1
}

if [ -e "$device" ]; then
    echo "SKIP: $device exists here; this check needs a machine without the device"
    exit 77
fi

cd "$work" || fail "cannot enter $work"
"$@" "$bin" >out 2>err </dev/null &
pid=$!

# Every period fails its transfer on the missing device with one line; the third such line
# shows the cycle running after set-up.
waited=0
while [ "$(grep -c '^\[ERROR\] output test FAIL!$' out)" -lt 3 ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid"
        status=$?
        if grep -q 'Operation not permitted' err; then
            echo "SKIP: no right to SCHED_FIFO here (run as root or with CAP_SYS_NICE)"
            exit 77
        fi
        fail "spi_jitter ended by itself with status $status before running its periods"
    fi
    if [ "$waited" -ge $((wait_limit_s * 10)) ]; then
        kill -KILL "$pid"
        fail "no periods ran within $wait_limit_s s"
    fi
    sleep 0.1
    waited=$((waited + 1))
done

kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" -eq 3 ] || fail "exit status $status after SIGINT, expected 3 (device not set up)"

[ "$(sed -n 1p out)" = "[INFO] Start" ] || fail "first line is not [INFO] Start"
[ "$(sed -n 2p out)" = "[ERROR] open(spi)" ] || fail "second line is not [ERROR] open(spi)"
grep -qx '\[WARN\] sig = 2' out || fail "no [WARN] sig = 2 line"
grep -qx '\[ERROR\] device not set up, \([0-9]*\) of \1 periods failed' out ||
    fail "no [ERROR] device not set up, N of N periods failed line"
grep -qx '\[INFO\] spi_mcu_deinit()' out || fail "no [INFO] spi_mcu_deinit() line"
[ "$(tail -n 1 out)" = "[INFO] Exit" ] || fail "last line is not [INFO] Exit"
[ ! -s err ] || fail "unexpected output on standard error"

[ -f trace_jitter.csv ] || fail "no trace_jitter.csv written"
lines=$(wc -l <trace_jitter.csv)
[ "$lines" -ge 3 ] || fail "trace_jitter.csv has $lines lines, expected one per period (3 or more)"
"$@" "$jitter_report" trace_jitter.csv >report.out 2>report.err ||
    fail "jitter_report rejects trace_jitter.csv: $(cat report.err)"
# The tool also reads running extremes that start at 0 and 1; this program's first sample sets both
# extremes.
! grep -q '^running columns  extremes that start at 0 and 1$' report.out ||
    fail "the running extremes of trace_jitter.csv start at 0 and 1"

echo "PASS: static spi_jitter started, reported the missing device, ran $lines periods and stopped on SIGINT"
