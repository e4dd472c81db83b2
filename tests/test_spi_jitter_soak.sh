#!/usr/bin/env bash
# spi_jitter_soak on this host, end to end: the real spi_jitter on the simulated device, started
# through a --program wrapper, and the real jitter_report, under dash and under busybox sh. Checks
# the options and their errors, a soak on the virtual clock whose runs follow each other in time
# (a planted stall found at its run and line, the traces kept, Ctrl-C mid-run through the
# simulator), a program that cannot start, the background load, and on the real clock the gaps,
# a SIGKILL of the soak mid-run and, as root, a full disk mid-soak.
#
# Usage: test_spi_jitter_soak.sh SPI_JITTER JITTER_REPORT LIBSPIDEV_SIM
# Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when busybox is missing
# (after the checks under dash have passed).
set -euo pipefail

SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/spi_jitter_soak/spi_jitter_soak
SPI_JITTER=$1
JITTER_REPORT=$2
SIM=$3
# shellcheck source=tests/shlib/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/shlib/checks.sh"

scratch=$(mktemp -d)
mounted=
cleanup() {
    [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
bin=$scratch/bin
mkdir -p "$bin"
ln -s "$JITTER_REPORT" "$bin/jitter_report"

# The wrapper a soak runs: spi_jitter on the simulated device with the clock of CLOCK (virtual:
# each run starts 200 s after the one before on it). Run N takes the stall of STALL_RUN_N and,
# when STOP_AT_RUN is N, is Ctrl-C mid-run: the simulator ends it with SIGINT at its 1000th sleep,
# and once it has ended the soak gets SIGINT too, before it has collected the run, so that the
# run's length does not depend on which of the two signals comes first. FAIL_AT_RUN=N: run N
# stands for a program that cannot start. Its pid goes to $COUNT.pid.
cat >"$scratch/program" <<EOF
#!/bin/sh
n=\$((\$(cat "\$COUNT" 2>/dev/null || echo 0) + 1))
echo "\$n" > "\$COUNT"
echo \$\$ > "\$COUNT.pid"
if [ "\$n" = "\${FAIL_AT_RUN:-}" ]; then
    echo '[ERROR] flock(spi): device in use by another process'
    exit 1
fi
eval "stall=\\\${STALL_RUN_\$n:-}"
[ -z "\$stall" ] || export SPI_SIM_STALL=\$stall
[ "\$CLOCK" = real ] || export SPI_SIM_CLOCK_START_S=\$((1000 + 200 * n))
if [ "\$n" = "\${STOP_AT_RUN:-}" ]; then
    SPI_SIM_SIGINT_AT_SLEEP=1000 SPI_SIM_CLOCK=\$CLOCK LD_PRELOAD="$SIM" "$SPI_JITTER"
    status=\$?
    kill -INT "\$PPID"
    exit "\$status"
fi
SPI_SIM_CLOCK=\$CLOCK LD_PRELOAD="$SIM" exec "$SPI_JITTER"
EOF
chmod +x "$scratch/program"

# A stand-in spi_jitter_record: a trace.dat beside the program's trace, then the program.
# With --worst it writes the kernel's worst beside it too, and its arguments to args.
printf '#!/bin/sh\necho "$*" > args\necho stand-in > trace.dat\n[ "$3" != --worst ] || echo 411625 > trace.dat.worst_ns\nexec "%s"\n' "$scratch/program" >"$bin/spi_jitter_record"
chmod +x "$bin/spi_jitter_record"

# soak SHELL NAME [VAR=VALUE...] -- ARGUMENT...: the soak under SHELL in $scratch/NAME (RUN_DIR),
# where the soak's folder is "soak", the variables given set, standard output and error in
# $scratch/NAME/{out,err}, exit status in STATUS. With BACKGROUND set it runs in the background,
# its pid in SOAK_PID.
BACKGROUND=
soak() {
    local shell=$1 name=$2
    shift 2
    local vars=()
    while [ "$1" != -- ]; do
        vars+=("$1")
        shift
    done
    shift
    RUN_DIR=$scratch/$name
    rm -rf "$RUN_DIR"
    mkdir -p "$RUN_DIR"
    # shellcheck disable=SC2206 # SHELL may be a command with an argument (busybox sh)
    local command=(env PATH="$bin:$PATH" COUNT="$RUN_DIR/count" CLOCK=virtual "${vars[@]}" $shell
        "$SCRIPT" "$@")
    STATUS=0
    if [ -n "$BACKGROUND" ]; then
        # With job control on, the soak does not start with SIGINT ignored, as a command started
        # with & otherwise does, and a shell cannot trap what it started ignoring; at a terminal
        # Ctrl-C reaches it so.
        set -m
        (cd "$RUN_DIR" && exec "${command[@]}" >out 2>err) &
        SOAK_PID=$!
        set +m
    else
        (cd "$RUN_DIR" && exec "${command[@]}" >out 2>err) || STATUS=$?
    fi
}

err_is() { [ "$(cat "$RUN_DIR/err")" = "$1" ]; }
manifest_field() { awk -v run="$1" -v field="$2" '$1 == run { print $field }' "$RUN_DIR/soak/manifest"; }
has() { [ -e "$RUN_DIR/soak/$1" ]; }
flat() { "$JITTER_REPORT" --soak "$RUN_DIR/soak" --flat "$@" 2>/dev/null || true; }
flat_is() { [ "$(flat_figure "$(flat)" "$1")" = "$2" ]; }
# ended_runs: the manifest's lines after the header that end in a line feed and have every field.
ended_runs() { awk 'NR > 1 && NF == 7' "$RUN_DIR/soak/manifest" | wc -l; }

checks_under() {
    local shell=$1
    echo "under $shell:"

    local usage
    for usage in "--keep x soak:--keep expects a whole number, found 'x'" \
        "--duration 0 soak:--duration expects at least 1 second, found '0'" \
        "--kernel-trace some soak:--kernel-trace expects full or worst, found 'some'" \
        "--kernel-trace full --program $scratch/program soak:--kernel-trace records spi_jitter_record's own spi_jitter: not with --program" \
        "--frobnicate soak:unknown option: --frobnicate" \
        ":expected the soak's folder DIR"; do
        # shellcheck disable=SC2086 # the case's words
        soak "$shell" usage -- ${usage%%:*}
        check "usage '${usage%%:*}': status 2 and its line" \
            eval '[ "$STATUS" = 2 ] && [ "$(head -n 1 "$RUN_DIR/err")" = "spi_jitter_soak: ${usage#*:}" ]'
    done
    soak "$shell" background-empty -- --background '' soak
    check "an empty --background is a usage error" [ "$STATUS" = 2 ]

    # Four runs on the virtual clock: a stall in run 2, Ctrl-C during run 4.
    soak "$shell" virtual STALL_RUN_2=500:700 STOP_AT_RUN=4 -- --keep 1 --program "$scratch/program" soak
    check "a soak stopped by Ctrl-C exits 0 after the run it stopped" [ "$STATUS" = 0 ]
    check "four runs, each line of the manifest ended" [ "$(ended_runs)" = 4 ]
    check "the runs follow each other on the clock" \
        [ "$(manifest_field run-0002 6)" -gt "$(manifest_field run-0001 7)" ]
    check "the run stopped by Ctrl-C ended at its 1000th sleep" [ "$(manifest_field run-0004 5)" = 999 ]
    check "every run keeps its console and summary" \
        eval 'has run-0001/summary.txt && has run-0004/summary.txt && has run-0004/console.txt'
    check "--keep 1 keeps the trace of the run with the worst jitter alone" \
        eval 'has run-0002/trace_jitter.csv && ! has run-0001/trace_jitter.csv && ! has run-0003/trace_jitter.csv && ! has run-0004/trace_jitter.csv'
    check "the pool holds every period of the four runs" \
        flat_is periods "$(awk 'NR > 1 { n += $5 } END { print n }' "$RUN_DIR/soak/manifest")"
    check "the stall is found in run 2" flat_is jitter-max-run 2
    local limit_err status=0
    limit_err=$("$JITTER_REPORT" --soak "$RUN_DIR/soak" --max-jitter-us 500 --flat 2>&1 >/dev/null) || status=$?
    check "a limit fails naming the run folder and the stall's line" \
        eval '[ "$status" = 2 ] && [ "${limit_err#*/soak/}" != "$limit_err" ] && case ${limit_err#*/soak/} in "run-0002: line 500: limit --max-jitter-us 500 us: EXCEEDED in 1 of "*) true ;; *) false ;; esac'
    soak "$shell" again -- --program "$scratch/program" "$scratch/virtual/soak"
    check "a folder holding a soak is refused" \
        eval '[ "$STATUS" = 1 ] && err_is "spi_jitter_soak: $scratch/virtual/soak holds a soak already (its manifest): give each soak a folder of its own"'

    # Each run recorded: the kernel trace kept with the trace it explains, and only then.
    soak "$shell" kernel STALL_RUN_2=500:700 STOP_AT_RUN=3 -- --keep 1 --kernel-trace full soak
    check "--kernel-trace full: each run recorded, trace.dat kept beside the kept trace alone" \
        eval '[ "$STATUS" = 0 ] && [ "$(ended_runs)" = 3 ] && has run-0002/trace.dat && has run-0002/trace_jitter.csv && ! has run-0001/trace.dat && ! has run-0003/trace.dat'
    soak "$shell" kernel-worst STALL_RUN_2=500:700 STOP_AT_RUN=3 -- --keep 1 --kernel-trace worst soak
    check "--kernel-trace worst: each run recorded with --worst, the snapshot and its worst kept beside the kept trace alone" \
        eval '[ "$STATUS" = 0 ] && [ "$(ended_runs)" = 3 ] && [ "$(cat "$RUN_DIR/soak/run-0002/args")" = "-o trace.dat --worst" ] && has run-0002/trace.dat && has run-0002/trace.dat.worst_ns && ! has run-0001/trace.dat.worst_ns && ! has run-0003/trace.dat.worst_ns && ! has run-0001/trace.dat'

    # A program that cannot start ends the soak at once.
    soak "$shell" cannot-start FAIL_AT_RUN=2 -- --program "$scratch/program" soak
    check "a program that cannot start ends the soak with status 1 after that run" \
        eval '[ "$STATUS" = 1 ] && [ "$(cat "$RUN_DIR/count")" = 2 ] && [ "$(ended_runs)" = 2 ]'
    check "its line says it left no trace, and the error names the run" \
        eval '[ "$(manifest_field run-0002 4)" = 1 ] && [ "$(manifest_field run-0002 5)" = - ] && grep -q "^spi_jitter_soak: run-0002 failed (exit status 1): the soak ends after 2 runs$" "$RUN_DIR/err" && grep -q "device in use" "$RUN_DIR/err"'

    # The load: one that runs throughout is stopped at the end; one that ends ends the soak.
    soak "$shell" background STOP_AT_RUN=2 -- --program "$scratch/program" --background "echo \$\$ > $scratch/load.pid; exec sleep 600" soak
    check "a load that runs throughout is stopped at the end" \
        eval '[ "$STATUS" = 0 ] && ! kill -0 "$(cat "$scratch/load.pid")" 2>/dev/null'
    soak "$shell" background-ends -- --program "$scratch/program" --background "exit 3" soak
    check "a load that ends ends the soak after the run it ended in" \
        eval '[ "$STATUS" = 1 ] && grep -q "^spi_jitter_soak: background: .exit 3. ended with exit status 3 during run-0001" "$RUN_DIR/err" && [ "$(ended_runs)" = 1 ]'

    # The real clock: runs of one second, Ctrl-C during the third.
    BACKGROUND=1 soak "$shell" real CLOCK=real -- --run-seconds 1 --program "$scratch/program" soak
    wait_until_run 3
    kill -INT "$SOAK_PID"
    STATUS=0
    wait "$SOAK_PID" || STATUS=$?
    local coverage
    coverage=$(flat_figure "$(flat)" coverage)
    check "on the real clock Ctrl-C ends the soak with status 0 after its third run" \
        eval '[ "$STATUS" = 0 ] && [ "$(ended_runs)" = 3 ]'
    # The third run may have been stopped before its first period, and then has nothing to pool.
    check "the gaps are measured, one before each run pooled, the coverage below 100 % ($coverage)" \
        eval '[ "$(flat_figure "$(flat)" gaps)" = "$(flat_figure "$(flat)" runs)" ] && [ "$(flat_figure "$(flat)" runs)" -ge 2 ] && [ "$(flat_figure "$(flat)" gap-max)" -gt 0 ] && awk -v c="$coverage" "BEGIN { exit !(c > 50 && c < 100) }"'

    # SIGKILL of the soak mid-run: the manifest reads back as the runs that ended plus one.
    BACKGROUND=1 soak "$shell" killed CLOCK=real -- --run-seconds 1 --program "$scratch/program" soak
    wait_until_run 2
    kill -KILL "$SOAK_PID"
    wait "$SOAK_PID" 2>/dev/null || true
    # The orphaned program goes on to save its trace, as after any lost console.
    kill -INT "$(cat "$RUN_DIR/count.pid")" 2>/dev/null || true
    local text
    text=$("$JITTER_REPORT" --soak "$RUN_DIR/soak" 2>&1 || true)
    check "after a SIGKILL the runs that ended are pooled and the cut one is named" \
        eval '[ "$(flat_figure "$(flat)" runs)" = 1 ] && [ "${text#*run-0002: did not end}" != "$text" ]'

    # A full disk mid-soak: room for about one trace.
    if [ "$(id -u)" = 0 ]; then
        mkdir -p "$scratch/small"
        if mount -t tmpfs -o size=3m tmpfs "$scratch/small" 2>/dev/null; then
            mounted=$scratch/small
            soak "$shell" full -- --keep 5 --program "$scratch/program" "$scratch/small/soak"
            RUN_DIR=$scratch/full
            local pooled
            pooled=$("$JITTER_REPORT" --soak "$scratch/small/soak" --flat 2>&1 | awk '$1 == "runs" { print $2 }')
            check "a full disk ends the soak with status 1 and one clear line" \
                eval '[ "$STATUS" = 1 ] && grep -q "^spi_jitter_soak: run-0002 failed (exit status 1)\|(disk full?)" "$RUN_DIR/err"'
            check "the runs that ended whole are pooled, none that did not ($pooled)" [ "$pooled" = 1 ]
            umount "$scratch/small"
            mounted=
        else
            echo "  skip: a full disk (cannot mount a tmpfs)"
        fi
    else
        echo "  skip: a full disk (needs root to mount a small tmpfs)"
    fi
}

# wait_until_run N: until run N's program has started (a guard against hangs, not a measurement).
wait_until_run() {
    local tries=0
    while [ "$(cat "$RUN_DIR/count" 2>/dev/null || echo 0)" -lt "$1" ] \
        || ! grep -q 'spi_mcu_init' "$RUN_DIR/soak/$(printf 'run-%04d' "$1")/console.txt" 2>/dev/null; do
        sleep 0.1
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || return 0
    done
}

# The program needs the right to real-time scheduling, as on a board.
probe=$scratch/probe
mkdir -p "$probe"
if ! (cd "$probe" && SPI_SIM_CLOCK=virtual SPI_SIM_SIGINT_AT_SLEEP=5 LD_PRELOAD="$SIM" "$SPI_JITTER" >console 2>&1) \
    && grep -q 'pthread_create' "$probe/console"; then
    echo "skip: spi_jitter may not use real-time scheduling here (needs root or CAP_SYS_NICE)"
    exit 77
fi
checks_under dash
status=0
if command -v busybox >/dev/null 2>&1; then
    checks_under "busybox sh"
else
    echo "skip: busybox not found"
    status=77
fi
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ] || exit 1
exit "$status"
