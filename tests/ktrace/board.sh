# shellcheck shell=bash
# Sourced: the emulated board of the kernel-trace stage, which is the system test's board with
# Debian's arm64 trace-cmd, spi_jitter_record, the static jitter_report (which names the events
# the recorder records), rt_hog and the bench's disturber of many threads (explain_disturber) in
# its ramdisk, booted under the instruction-counting clock.
# Needs tests/shlib/board.sh sourced.

# trace-cmd and what it loads (libtracecmd is linked into it): guest packages, downloaded with the
# board's own (board_fetch_guest_debs), never installed.
ktrace_guest_packages=(trace-cmd:arm64 libtracefs1:arm64 libtraceevent1:arm64
    libtraceevent1-plugin:arm64 libzstd1:arm64 libc6:arm64)

# ktrace_unpack_trace_cmd CACHE_DIR DIR: unpacks the cached ktrace_guest_packages (once, in the
# cache) and merges them into one tree DIR, made afresh; sets TRACE_CMD_ROOT to DIR.
ktrace_unpack_trace_cmd() {
    local cache=$1 package dir
    TRACE_CMD_ROOT=$2
    rm -rf "$TRACE_CMD_ROOT"
    mkdir -p "$TRACE_CMD_ROOT"
    for package in "${ktrace_guest_packages[@]}"; do
        dir=$(debs_unpack "$cache" "$package")
        cp -a "$dir/." "$TRACE_CMD_ROOT/"
    done
}

# ktrace_trace_cmd_archive OUT: a gzipped cpio archive of trace-cmd, the loader and the libraries
# it needs from TRACE_CMD_ROOT, to follow a board's ramdisk (the kernel unpacks one archive after
# the other). The tree is assembled in OUT.d.
ktrace_trace_cmd_archive() {
    local out=$1
    local root=$out.d lib=lib/aarch64-linux-gnu usrlib=usr/lib/aarch64-linux-gnu
    rm -rf "$root"
    mkdir -p "$root/usr/bin" "$root/$lib" "$root/$usrlib"
    cp -a "$TRACE_CMD_ROOT/usr/bin/trace-cmd" "$root/usr/bin/"
    cp -a "$TRACE_CMD_ROOT/lib/ld-linux-aarch64.so.1" "$root/lib/"
    cp -a "$TRACE_CMD_ROOT/$lib/ld-linux-aarch64.so.1" "$TRACE_CMD_ROOT/$lib/libc.so.6" "$root/$lib/"
    cp -a "$TRACE_CMD_ROOT/$usrlib"/lib{tracefs,traceevent,zstd}.so.1* "$TRACE_CMD_ROOT/$usrlib/traceevent" \
        "$root/$usrlib/"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$out"
}

# ktrace_make_initramfs OUT PROGRAM...: the board's ramdisk (board_make_initramfs with this
# stage's init and the PROGRAMs in /bin) followed by the trace-cmd archive.
ktrace_make_initramfs() {
    local out=$1
    shift
    board_make_initramfs "$out.board" "$repo/tests/ktrace/init.sh" "$@"
    ktrace_trace_cmd_archive "$out.trace-cmd"
    cat "$out.board" "$out.trace-cmd" >"$out"
    rm "$out.board" "$out.trace-cmd"
}

# ktrace_prepare: the host provisioned, the guest's packages fetched and unpacked, the patched
# device tree, the static arm64 spi_jitter, rt_hog and explain_disturber built, and the ramdisk
# made: sets
# KERNEL_IMAGE, PATCHED_DTB, KTRACE_INITRAMFS (in WORK_DIR), STATIC_SPI_JITTER and the rest of
# what board_unpack_guest_debs and arm64_static_build set. Reads CACHE_DIR, BUILD_DIR, WORK_DIR.
ktrace_prepare() {
    local will_download=0
    board_guest_debs_cached "$CACHE_DIR" "${ktrace_guest_packages[@]}" "$BOARD_RT_KERNEL" \
        || will_download=1
    provision_board_host "$will_download"
    board_fetch_guest_debs "$CACHE_DIR" "$WORK_DIR/apt-download.log" "${ktrace_guest_packages[@]}" \
        "$BOARD_RT_KERNEL"
    board_unpack_guest_debs "$CACHE_DIR"
    ktrace_unpack_trace_cmd "$CACHE_DIR" "$WORK_DIR/trace-cmd"
    PATCHED_DTB=$WORK_DIR/imx8mp-evk-spidev.dtb
    board_patch_device_tree "$KERNEL_DTB" "$PATCHED_DTB"
    arm64_static_build "$BUILD_DIR/arm64-static"
    aarch64-linux-gnu-g++ -static -O2 -std=c++17 -Wall -Wextra -Wpedantic \
        "$repo/tests/ktrace/rt_hog.cpp" -o "$WORK_DIR/rt_hog"
    arm64_static_is_static "$WORK_DIR/rt_hog"
    aarch64-linux-gnu-g++ -static -O2 -std=c++17 -Wall -Wextra -Wpedantic -pthread \
        "$repo/bench/explain_disturber.cpp" -o "$WORK_DIR/explain_disturber"
    arm64_static_is_static "$WORK_DIR/explain_disturber"
    KTRACE_INITRAMFS=$WORK_DIR/initramfs.cpio.gz
    ktrace_make_initramfs "$KTRACE_INITRAMFS" "$STATIC_SPI_JITTER" "$WORK_DIR/rt_hog" \
        "$WORK_DIR/explain_disturber" "$repo/tools/spi_jitter_record/spi_jitter_record" \
        "$STATIC_JITTER_REPORT"
}

# ktrace_boot CONSOLE RESULTS SCENARIOS RUN_SECONDS START_UPTIME: one boot of the board under the
# instruction-counting clock, its console to CONSOLE and the files it sends back to
# RESULTS/SCENARIO/FILE. Needs KERNEL_IMAGE, KTRACE_INITRAMFS and PATCHED_DTB.
# The kernel runs without its soft-lockup watchdog, whose timer every 4 s wakes the CPU's stopper
# thread (migration/0, SCHED_FIFO 99) for some 3 us: a real-time task that a control run, which
# must show the program alone at real-time priority, would otherwise meet now and then.
ktrace_boot() {
    local console=$1 results=$2 scenarios=$3 run_seconds=$4 start_uptime=$5
    board_boot "$console" "$KERNEL_IMAGE" "$KTRACE_INITRAMFS" "$PATCHED_DTB" \
        "nowatchdog scenarios=$scenarios run_seconds=$run_seconds start_uptime=$start_uptime" \
        -icount shift=0,sleep=off
    console_demux "$console" "$results"
}
