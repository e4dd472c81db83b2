#!/usr/bin/env bash
# System test on an emulated arm64 board: boots Debian's arm64 kernel, then its PREEMPT_RT build,
# under qemu-system-aarch64 (machine imx8mp-evk, four CPUs), where the kernel's own spi-imx
# controller driver and spidev driver provide /dev/spidev1.0, runs the static arm64 spi_jitter
# there in several scenarios, and checks from the host what the guest reported over its serial
# console, the traces through the host's jitter_report.
#
# Usage: run_system_test.sh [--build-dir DIR] [--cache-dir DIR] [--isolate]
#   --build-dir  where the host's jitter_report, the initramfs, console logs and results go
#                (default: build-system under the repository); the static arm64 programs go to
#                $SPI_JITTER_ARM64_STATIC_DIR, else arm64-static under it
#   --cache-dir  downloaded Debian packages and the unpacked kernel, kept between runs
#                (default: $SPI_JITTER_SYSTEM_CACHE, else system-cache under the build dir)
#   --isolate    the free-clock boots isolate the program's CPU as sign-off setups do: the kernel
#                command line gets isolcpus=3 nohz_full=3 irqaffinity=0-2, the SPI controller's
#                interrupt still goes to CPU 3, the program is placed there by taskset and the
#                guest's init and all else it starts stay on CPUs 0-2
#
# The host is prepared by tests/shlib/provision.sh (which says what it changes); not root and
# something missing, the test is skipped with exit status 77. Exit status 0 when every check
# passes, 1 when one fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
system_dir=$repo/tests/system
# shellcheck source=tests/shlib/board.sh
. "$repo/tests/shlib/board.sh"
# shellcheck source=tests/system/checks.sh
. "$system_dir/checks.sh"

# The kernel command line of an isolated program CPU; empty: none.
ISOLATION=
stage_args=()
for arg in "$@"; do
    if [ "$arg" = --isolate ]; then
        ISOLATION="isolcpus=3 nohz_full=3 irqaffinity=0-2"
    else
        stage_args+=("$arg")
    fi
done
board_stage_dirs "$0" build-system system-cache system "${SPI_JITTER_SYSTEM_CACHE:-}" \
    ${stage_args[@]+"${stage_args[@]}"}

# Seconds each program run lasts in the guest before SIGINT: a few hundred periods.
RUN_SECONDS=1

log() { echo "system-test: $*"; }

# The guest's two helpers, straight from the cross compiler.
build_guest_helpers() {
    local helper
    for helper in spidev_check run_unprivileged; do
        aarch64-linux-gnu-g++ -static -O2 -std=c++17 -Wall -Wextra -I "$repo/src" "$system_dir/$helper.cpp" \
            -o "$WORK_DIR/$helper"
        arm64_static_is_static "$WORK_DIR/$helper"
    done
}

# boot NAME SCENARIOS [QEMU OPTION...]: one boot of the board on KERNEL_NAME's kernel, BOOT_APPEND
# (if set) on its kernel command line; its console goes to KERNEL_DIR/NAME.console and the files it
# reports to KERNEL_DIR/results/NAME/SCENARIO/FILE.
boot() {
    local name=$1 scenarios=$2
    shift 2
    local started=$SECONDS
    log "booting $name on the $KERNEL_NAME kernel (scenarios $scenarios)"
    board_boot "$KERNEL_DIR/$name.console" "$KERNEL_IMAGE" "$INITRAMFS" "$PATCHED_DTB" \
        "scenarios=$scenarios run_seconds=$RUN_SECONDS${BOOT_APPEND:+ $BOOT_APPEND}" "$@"
    log "$name took $((SECONDS - started)) s"
    console_demux "$KERNEL_DIR/$name.console" "$KERNEL_DIR/results/$name"
}

main() {
    local started=$SECONDS will_download=0
    board_guest_debs_cached "$CACHE_DIR" "$BOARD_RT_KERNEL" || will_download=1
    provision_board_host "$will_download"
    board_fetch_guest_debs "$CACHE_DIR" "$WORK_DIR/apt-download.log" "$BOARD_RT_KERNEL"
    arm64_static_build "$BUILD_DIR/arm64-static"
    build_guest_helpers
    host_jitter_report_build "$BUILD_DIR/host"
    kernel_boots_and_checks standard kernel:arm64
    kernel_boots_and_checks rt "$BOARD_RT_KERNEL"

    log "whole test took $((SECONDS - started)) s"
    echo "system-test: $PASSED passed, $FAILED failed"
    [ "$FAILED" = 0 ]
}

# kernel_boots_and_checks NAME KERNEL: the board's boots on KERNEL (tests/shlib/debs.sh names it)
# and their checks, its files in WORK_DIR/NAME.
kernel_boots_and_checks() {
    KERNEL_NAME=$1
    KERNEL_DIR=$WORK_DIR/$1
    mkdir -p "$KERNEL_DIR"
    echo "kernel $KERNEL_NAME"
    board_unpack_guest_debs "$CACHE_DIR" "$2"
    PATCHED_DTB=$KERNEL_DIR/imx8mp-evk-spidev.dtb
    board_patch_device_tree "$KERNEL_DTB" "$PATCHED_DTB"
    INITRAMFS=$KERNEL_DIR/initramfs.cpio.gz
    board_make_initramfs "$INITRAMFS" "$system_dir/init.sh" "$STATIC_SPI_JITTER" \
        "$WORK_DIR/spidev_check" "$WORK_DIR/run_unprivileged" "$STATIC_JITTER_REPORT" \
        "$repo/tools/spi_jitter_soak/spi_jitter_soak"

    BOOT_APPEND=$ISOLATION boot free nonode,load,spidev,clean,soak,unprivileged
    # Guest time counts executed instructions (1 ns each) and skips idle time: nearly the same
    # figures on every run and every host, though not those of real hardware.
    # One CPU: on four, which take turns on the one instruction-counting clock, the program's
    # CPU stands still while another has its turn, by 25 to 130 us now and then (the program's
    # start, the kernel's work there), which would hide the exactness checked below.
    BOARD_CPUS=1 boot icount load,clean_icount -icount shift=0,sleep=off

    local r=$KERNEL_DIR/results period_us
    period_us=$(program_period_us "$r/icount/clean_icount/trace_jitter.csv")
    if ! [[ $period_us =~ ^[1-9][0-9]*$ ]]; then
        echo "system-test: jitter_report names no period: '$period_us'" >&2
        return 1
    fi
    # SIGINT comes RUN_SECONDS after the start, a little later when the host is busy; the
    # instruction-counting clock makes that exact.
    local grid_points=$((RUN_SECONDS * 1000000 / period_us))
    echo "boots: the kernel reported no fault"
    check "no oops, BUG or WARNING on the consoles" \
        no_kernel_fault "$KERNEL_DIR/free.console" "$KERNEL_DIR/icount.console"
    check "both guests finished their scenarios" \
        guests_done "$KERNEL_DIR/free.console" "$KERNEL_DIR/icount.console"

    echo "scenario nonode: no device node (controller driver not loaded)"
    check "node absent before the controller driver loads" test ! -e "$r/free/nonode/node_before"
    check "exit status 3: the device was not set up" file_is "$r/free/nonode/status" 3
    check "console: open error, then failed message and output test in pairs every period" \
        nonode_stdout_sound "$r/free/nonode/stdout"
    check "nothing on standard error" file_empty "$r/free/nonode/stderr"
    local pairs lines
    pairs=$(nonode_pairs "$r/free/nonode/stdout")
    lines=$(line_count "$r/free/nonode/trace_jitter.csv")
    check "one trace line per failed period ($lines lines, $pairs failures)" \
        test "$lines" -eq "$pairs" -a "$lines" -ge $((grid_points / 2))
    check "jitter_report accepts the trace $(trace_violation "$r/free/nonode/trace_jitter.csv")" \
        trace_sound "$r/free/nonode/trace_jitter.csv"

    echo "scenario load: spi-imx binds ECSPI2 and spidev creates the node"
    local version=6.1
    [ "$KERNEL_NAME" = standard ] || version=${SPI_JITTER_RT_KERNEL:-6.1}
    check "guest runs the arm64 $version kernel ($(cat "$r/free/load/kernel" 2>/dev/null))" \
        grep -q "^${version//./\\.}\..* aarch64\$" "$r/free/load/kernel"
    local flavour=-arm64
    [ "$KERNEL_NAME" = standard ] || flavour=-rt-arm64
    check "the $KERNEL_NAME kernel: its release ends in $flavour" \
        grep -q "[0-9]$flavour aarch64\$" "$r/free/load/kernel"
    check "the kernel brought up all four CPUs ($(cat "$r/free/load/cpus_online" 2>/dev/null))" \
        file_is "$r/free/load/cpus_online" 0-3
    check "the SPI controller's interrupt goes to CPU 3 ($(cat "$r/free/load/spi_affinity" 2>/dev/null))" \
        file_is "$r/free/load/spi_affinity" 3
    local isolated=""
    [ -z "$ISOLATION" ] || isolated=3
    check "CPUs isolated: '$(cat "$r/free/load/cpus_isolated" 2>/dev/null)', '$isolated' asked" \
        file_is "$r/free/load/cpus_isolated" "$isolated"
    check "CPUs without the tick: '$(cat "$r/free/load/cpus_nohz_full" 2>/dev/null)', '$isolated' asked" \
        file_is "$r/free/load/cpus_nohz_full" "$isolated"
    check "/dev/spidev1.0 is a character device" grep -q '^c' "$r/free/load/node"
    check "the node's device is the spidev child of the device tree" \
        file_is "$r/free/load/modalias" "spi:dh2228fv"

    echo "scenario spidev: the kernel accepts the settings and messages of the program"
    check "spidev_check passed" file_is "$r/free/spidev/status" 0
    sed 's/^/    /' "$r/free/spidev/stdout" 2>/dev/null || true

    echo "scenario clean: run stopped by SIGINT, free-running clock"
    check_clean_run "$r/free/clean" $((grid_points / 2)) $((grid_points * 4))
    check "the real-time thread ran on CPU 3, where taskset placed the program" \
        test "$(awk '$41 == 1 { print $39 }' "$r/free/clean/threads" 2>/dev/null)" = 3

    echo "scenario soak: spi_jitter_soak of runs of 1 s, stopped with SIGTERM in its fourth run"
    check_soak "$r/free/soak"

    echo "scenario unprivileged: no right to real-time scheduling"
    check "exit status 1" file_is "$r/free/unprivileged/status" 1
    check "console: Start, spi_mcu_init() and nothing more" \
        file_is "$r/free/unprivileged/stdout" $'[INFO] Start\n[INFO] spi_mcu_init()'
    check "standard error: pthread_create: Operation not permitted" \
        file_is "$r/free/unprivileged/stderr" "pthread_create: Operation not permitted"
    check "no trace_jitter.csv" test ! -e "$r/free/unprivileged/trace_jitter.csv"

    echo "scenario clean_icount: run stopped by SIGINT, instruction-counting clock"
    check "node present" grep -q '^c' "$r/icount/load/node"
    check_clean_run "$r/icount/clean_icount" $((grid_points - 1)) $((grid_points + 1))
    local csv=$r/icount/clean_icount/trace_jitter.csv
    local flat
    flat=$(trace_flat "$csv") || true
    echo "    execution time $(flat_figure "$flat" exec-min) to $(flat_figure "$flat" exec-max) us," \
        "jitter $(flat_figure "$flat" jitter-min) to $(flat_figure "$flat" jitter-max) us"
    check "exchanges of constant length, periods on the grid without drift $(icount_violations "$csv" 2>/dev/null)" \
        icount_sound "$csv"
}

main
