# shellcheck shell=bash
# Sourced: one boot of the emulated imx8mp-evk board and the files its init sends back over the
# serial console (emit of tests/shlib/guest_init.sh writes them base64-encoded between
# ===BEGIN scenario/file=== and ===END scenario/file===). Needs tests/shlib/provision.sh sourced
# (BOARD_QEMU).

# Wall-clock limit of one boot; a hung guest must not hang the test.
BOARD_BOOT_TIMEOUT_S=240

# The board's CPUs: the i.MX8MP's four Cortex-A53 cores. Under -icount QEMU emulates them in turn
# on one host thread, each for a slice of instructions, so guest time stays deterministic; a task
# on one CPU that waits for another (an interrupt delivered there, a wake-up sent there) waits
# for that CPU's turn, longer than on the hardware.
BOARD_CPUS=4

# Set by board_stop_on_signals: a folder with an empty file named by the process id of each
# board_limited command under way, and the file "interrupted" once a signal has stopped the stage.
BOARD_RUNNING_DIR=

# board_stop_on_signals: from here on, SIGINT, SIGTERM or SIGHUP to this shell stops every command
# board_limited runs, in this shell or in its subshells, at once: the shell then waits for its
# background jobs to end, says so on standard error and exits with status 130, 143 or 129. Without
# it a Ctrl-C would wait for the emulator, which runs on, to end.
board_stop_on_signals() {
    BOARD_RUNNING_DIR=$(mktemp -d)
    # The word goes to the stage's standard error, whatever the command it interrupts writes to.
    exec {BOARD_STDERR_FD}>&2
    trap 'rm -rf "$BOARD_RUNNING_DIR"' EXIT
    trap 'board_interrupted INT 130' INT
    trap 'board_interrupted TERM 143' TERM
    trap 'board_interrupted HUP 129' HUP
}

# board_interrupted SIGNAL STATUS: what board_stop_on_signals does on SIGNAL.
board_interrupted() {
    trap '' INT TERM HUP
    : >"$BOARD_RUNNING_DIR/interrupted"
    local running
    for running in "$BOARD_RUNNING_DIR"/[0-9]*; do
        [ ! -e "$running" ] || kill -TERM "${running##*/}" 2>/dev/null || true
    done
    # A boot in the background ends with its emulator; the checks it may be making are short.
    wait
    echo "${0##*/}: interrupted by SIG$1; its emulators are stopped" >&"$BOARD_STDERR_FD"
    exit "$2"
}

# board_limited SECONDS OUTPUT COMMAND [ARG...]: runs COMMAND, its standard input /dev/null and its
# output to the file OUTPUT, for at most SECONDS of wall time (then SIGTERM, and exit status 124)
# and returns its exit status; where board_stop_on_signals is in force, a signal to the stage
# stops it at once, and a subshell running it exits with status 130. COMMAND stays in the caller's
# process group, so a Ctrl-C reaches it straight from the terminal.
board_limited() {
    local limit=$1 output=$2 pid status=0
    shift 2
    timeout --foreground "$limit" "$@" </dev/null >"$output" 2>&1 &
    pid=$!
    if [ -n "$BOARD_RUNNING_DIR" ]; then
        : >"$BOARD_RUNNING_DIR/$pid"
        # The stage was stopped before the file above was there to be found.
        [ ! -e "$BOARD_RUNNING_DIR/interrupted" ] || kill -TERM "$pid" 2>/dev/null || true
    fi
    wait "$pid" || status=$?
    if [ -n "$BOARD_RUNNING_DIR" ]; then
        rm -f "$BOARD_RUNNING_DIR/$pid"
        [ ! -e "$BOARD_RUNNING_DIR/interrupted" ] || exit 130
    fi
    return "$status"
}

# board_boot CONSOLE KERNEL INITRD DTB APPEND [QEMU OPTION...]: boots the board until it powers off
# (or BOARD_BOOT_TIMEOUT_S passes) and writes its console to CONSOLE. APPEND is the kernel command
# line after the console settings.
board_boot() {
    local console=$1 kernel=$2 initrd=$3 dtb=$4 append=$5
    shift 5
    local status=0
    # The first serial port is the board's UART1; its console is UART2 (ttymxc1).
    board_limited "$BOARD_BOOT_TIMEOUT_S" "$console" \
        "$BOARD_QEMU" -M imx8mp-evk -smp "$BOARD_CPUS" -m 512M -display none \
        -monitor none -serial null -serial stdio -nic none -no-reboot "$@" \
        -kernel "$kernel" -initrd "$initrd" -dtb "$dtb" \
        -append "console=ttymxc1,115200 panic=-1 quiet nokaslr $append" || status=$?
    [ "$status" -eq 0 ] || echo "$console: emulator exit status $status" >&2
}

# console_demux CONSOLE DIR: writes each file sent in CONSOLE to DIR/SCENARIO/FILE, DIR emptied
# first. A file must decode, and to the guest's sha256 of it where its END line gives one: one that
# does not (damaged on the way back, a kernel message inside its lines), or that never reached its
# END line (the guest stopped), is said on standard error and not written.
console_demux() {
    local console=$1 results=$2
    rm -rf "$results"
    mkdir -p "$results"
    tr -d '\r' <"$console" | awk -v dir="$results" '
        /^===BEGIN .*===$/ { file = substr($2, 1, length($2) - 3); gsub("/", "__", file); out = dir "/" file ".b64"; printf "" > out; next }
        /^===END .*===$/ {
            close(out)
            if (NF >= 3) { sum = substr($3, 1, length($3) - 3); print sum > (out ".sum"); close(out ".sum") }
            out = ""; next
        }
        out != "" { print >> out }
        END { if (out != "") printf "" > (out ".cut") }'
    local b64
    for b64 in "$results"/*.b64; do
        [ -e "$b64" ] || continue
        local base=${b64%.b64}
        local scenario_file=${base##*/}
        local file=$results/${scenario_file%%__*}/${scenario_file#*__}
        mkdir -p "$results/${scenario_file%%__*}"
        if [ -e "$b64.cut" ]; then
            echo "$console: $scenario_file cut short: the console ends before its END line" >&2
        elif ! base64 -d <"$b64" >"$file" 2>/dev/null; then
            echo "$console: $scenario_file damaged on the way back: it does not decode" >&2
            rm -f "$file"
        elif [ -e "$b64.sum" ] && [ "$(sha256sum <"$file" | cut -d ' ' -f 1)" != "$(cat "$b64.sum")" ]; then
            echo "$console: $scenario_file damaged on the way back: its sha256 is not the guest's" >&2
            rm -f "$file"
        fi
        rm -f "$b64" "$b64.sum" "$b64.cut"
    done
}
