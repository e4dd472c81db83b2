#!/bin/bash
# A Ctrl-C (SIGINT), SIGTERM or SIGHUP stops a board stage and its emulators at once, and the stage
# says it was interrupted and fails, never passes: without a board, with a stand-in for the
# emulator on PATH that runs until it is stopped and then ends with status 0, as QEMU does. First
# a stage script on the board library, its boots one after another or in the background, the
# signal sent to its process group (a Ctrl-C at the terminal) or to the script alone (a
# supervisor); then test.sh running such a stage, which must report it as interrupted and run no
# further stage. Exit status 0 pass, 1 fail.
set -u

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir -p "$work/bin" "$work/tree/shlib" "$work/tree/tests/shlib" "$work/tree/tests/system" \
    "$work/tree/tests/lava"
cp "$repo/test.sh" "$work/tree/"
cp "$repo"/shlib/*.sh "$work/tree/shlib/"
cp "$repo"/tests/shlib/*.sh "$work/tree/tests/shlib/"

# The emulator's stand-in: notes its process id, then runs until a signal ends it with status 0.
cat >"$work/bin/qemu-system-aarch64" <<'EOF'
#!/bin/sh
echo $$ >>"$STANDIN_PIDS"
trap 'exit 0' INT TERM HUP
while :; do sleep 1; done
EOF
chmod +x "$work/bin/qemu-system-aarch64"

# The stage: two boots on the board library, one after the other or both in the background; it
# says when the second has come back and when it has passed.
cat >"$work/tree/tests/system/run_system_test.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$repo/tests/shlib/board.sh"
echo $$ >"$STAGE_PID_FILE"
dir=$(dirname "$STAGE_PID_FILE")
if [ "${STAGE_BOOTS:-sequential}" = sequential ]; then
    board_boot "$dir/first.console" kernel initrd dtb ""
    board_boot "$dir/second.console" kernel initrd dtb ""
    echo "the second boot came back"
else
    (set +e; board_boot "$dir/first.console" kernel initrd dtb "") &
    (
        set +e
        board_boot "$dir/second.console" kernel initrd dtb ""
        echo "the second boot came back"
    ) &
    wait
fi
echo "1 passed, 0 failed"
EOF
# The stage after it in test.sh, which must not run.
printf '#!/bin/sh\necho "the lava stage ran"\n' >"$work/tree/tests/lava/run_lava_test.sh"

# wait_for_lines FILE N: waits until FILE has N lines; false after 30 s.
wait_for_lines() {
    local tries=0
    while [ "$(wc -l <"$1")" -lt "$2" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || return 1
        sleep 0.1
    done
}

# ended PID: PID has ended, within 30 s.
ended() {
    local tries=0
    while kill -0 "$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || return 1
        sleep 0.1
    done
}

# run_case NAME SIGNAL TARGET BOOTS RUNNING STATUS WORDS COMMAND...: starts COMMAND in a process
# group of its own, as a shell starts a command at the terminal (set -m: SIGINT not ignored), waits
# until RUNNING stand-ins run, sends SIGNAL to the process group or to the script alone (TARGET
# group or script), and expects exit status STATUS, WORDS in its output and no stand-in left.
run_case() {
    local name=$1 signal=$2 target=$3 boots=$4 running=$5 expected=$6 words=$7
    shift 7
    local dir=$work/$name
    mkdir -p "$dir"
    : >"$dir/pids"
    set -m
    STANDIN_PIDS=$dir/pids STAGE_PID_FILE=$dir/stage.pid STAGE_BOOTS=$boots PATH="$work/bin:$PATH" \
        "$@" >"$dir/out" 2>&1 </dev/null &
    local pid=$! status=0
    set +m
    if ! wait_for_lines "$dir/pids" "$running"; then
        fail "$name: the stand-in did not start"
        kill -KILL -- "-$pid" 2>/dev/null
        return
    fi
    if [ "$target" = group ]; then
        kill -s "$signal" -- "-$pid"
    else
        kill -s "$signal" "$pid"
    fi
    # A stage that goes on after the signal ends only at its boots' limit (240 s each).
    if ! ended "$pid"; then
        fail "$name: still running 30 s after SIG$signal"
        kill -KILL -- "-$pid" 2>/dev/null
    fi
    wait "$pid" || status=$?
    [ "$status" -eq "$expected" ] || fail "$name: exit status $status, expected $expected"
    grep -q "$words" "$dir/out" || fail "$name: no '$words'"
    if grep -q 'the second boot came back\|: passed\|lava stage ran' "$dir/out"; then
        fail "$name: went on after SIG$signal"
    fi
    local standin
    while read -r standin; do
        if ! ended "$standin"; then
            fail "$name: an emulator is left running (process $standin)"
            kill -KILL "$standin" 2>/dev/null
        fi
    done <"$dir/pids"
    sed 's/^/    /' "$dir/out"
}

stage=$work/tree/tests/system/run_system_test.sh
for case in \
    "boots-in-turn-sigint-to-group INT group sequential 1 130" \
    "boots-in-turn-sigterm-to-script TERM script sequential 1 143" \
    "boots-in-background-sigint-to-group INT group parallel 2 130" \
    "boots-in-background-sighup-to-script HUP script parallel 2 129"; do
    read -r name signal target boots running status <<<"$case"
    echo "$name"
    run_case "$name" "$signal" "$target" "$boots" "$running" "$status" \
        "interrupted by SIG$signal; its emulators are stopped" bash "$stage"
done

for case in \
    "test.sh-sigint-to-group INT group 130" \
    "test.sh-sigterm-to-test.sh TERM script 143"; do
    read -r name signal target status <<<"$case"
    echo "$name"
    run_case "$name" "$signal" "$target" sequential 1 "$status" \
        "^stage system: interrupted by SIG$signal" bash "$work/tree/test.sh" system lava
    grep -qx "interrupted by SIG$signal; not run: lava" "$work/$name/out" \
        || fail "$name: the summary does not say the run was interrupted and what did not run"
    [ "$(tail -n 1 "$work/$name/out")" = "0 passed, 1 failed" ] \
        || fail "$name: closing line '$(tail -n 1 "$work/$name/out")'," \
            "expected '0 passed, 1 failed'"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS: every interrupted stage stopped its emulators, said so and failed"
