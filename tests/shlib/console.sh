# shellcheck shell=bash
# Sourced: one boot of the emulated imx8mp-evk board and the files its init sends back over the
# serial console (emit of tests/shlib/guest_init.sh writes them base64-encoded between
# ===BEGIN scenario/file=== and ===END scenario/file===). Needs tests/shlib/provision.sh sourced
# (BOARD_QEMU).

# Wall-clock limit of one boot; a hung guest must not hang the test.
BOARD_BOOT_TIMEOUT_S=240

# board_boot CONSOLE KERNEL INITRD DTB APPEND [QEMU OPTION...]: boots the board until it powers off
# (or BOARD_BOOT_TIMEOUT_S passes) and writes its console to CONSOLE. APPEND is the kernel command
# line after the console settings.
board_boot() {
    local console=$1 kernel=$2 initrd=$3 dtb=$4 append=$5
    shift 5
    local status=0
    # The first serial port is the board's UART1; its console is UART2 (ttymxc1).
    timeout "$BOARD_BOOT_TIMEOUT_S" "$BOARD_QEMU" -M imx8mp-evk -smp 1 -m 512M -display none \
        -monitor none -serial null -serial stdio -nic none -no-reboot "$@" \
        -kernel "$kernel" -initrd "$initrd" -dtb "$dtb" \
        -append "console=ttymxc1,115200 panic=-1 quiet nokaslr $append" \
        </dev/null >"$console" 2>&1 || status=$?
    [ "$status" -eq 0 ] || echo "$console: emulator exit status $status" >&2
}

# console_demux CONSOLE DIR: writes each file sent in CONSOLE to DIR/SCENARIO/FILE, DIR emptied
# first.
console_demux() {
    local console=$1 results=$2
    rm -rf "$results"
    mkdir -p "$results"
    tr -d '\r' <"$console" | awk -v dir="$results" '
        /^===BEGIN .*===$/ { file = substr($2, 1, length($2) - 3); gsub("/", "__", file); out = dir "/" file ".b64"; printf "" > out; next }
        /^===END .*===$/ { close(out); out = ""; next }
        out != "" { print >> out }'
    local b64
    for b64 in "$results"/*.b64; do
        [ -e "$b64" ] || continue
        local base=${b64%.b64}
        local scenario_file=${base##*/}
        mkdir -p "$results/${scenario_file%%__*}"
        base64 -d <"$b64" >"$results/${scenario_file%%__*}/${scenario_file#*__}" \
            || echo "$console: cannot decode $scenario_file" >&2
        rm "$b64"
    done
}
