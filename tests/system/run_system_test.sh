#!/usr/bin/env bash
# System test on an emulated arm64 board: boots Debian's arm64 kernel under qemu-system-aarch64
# (machine imx8mp-evk), where the kernel's own spi-imx controller driver and spidev driver provide
# /dev/spidev1.0, runs the static arm64 spi_jitter there in several scenarios, and checks from the
# host what the guest reported over its serial console.
#
# Usage: run_system_test.sh [--build-dir DIR] [--cache-dir DIR]
#   --build-dir  where the cross build, the initramfs, console logs and results go
#                (default: build-system under the repository)
#   --cache-dir  downloaded Debian packages and the unpacked kernel, kept between runs
#                (default: $SPI_JITTER_SYSTEM_CACHE, else system-cache under the build dir)
#
# Missing host tools are installed with apt when run as root; otherwise the test is skipped with
# exit status 77. Exit status 0 when every check passes, 1 when one fails.
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$SCRIPT_DIR/../.." && pwd)
BUILD_DIR=$REPO_DIR/build-system
CACHE_DIR=${SPI_JITTER_SYSTEM_CACHE:-}

while [ $# -gt 0 ]; do
    case $1 in
    --build-dir) BUILD_DIR=$2; shift 2 ;;
    --cache-dir) CACHE_DIR=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run_system_test.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
done
mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
CACHE_DIR=${CACHE_DIR:-$BUILD_DIR/system-cache}
mkdir -p "$CACHE_DIR"
CACHE_DIR=$(cd "$CACHE_DIR" && pwd)
WORK_DIR=$BUILD_DIR/system
mkdir -p "$WORK_DIR"

# Seconds each program run lasts in the guest before SIGINT: a few hundred periods.
RUN_SECONDS=1
PERIOD_US=2500
# The board's second ECSPI controller; the device tree names it by address.
ECSPI2=/soc@0/bus@30800000/spi@30830000
CROSS_CXX=aarch64-linux-gnu-g++
QEMU=qemu-system-aarch64
# Wall-clock limit of one boot; a hung guest must not hang the test.
BOOT_TIMEOUT_S=240

log() { echo "system-test: $*"; }
die() { echo "system-test: error: $*" >&2; exit 1; }
skip() { echo "system-test: skipped: $*"; exit 77; }

apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

have_host_tools() {
    # grep reads all of the list: quitting at the first match could break the emulator's pipe.
    command -v "$QEMU" > /dev/null && "$QEMU" -M help | grep '^imx8mp-evk ' > /dev/null \
        && command -v dtc > /dev/null && command -v fdtput > /dev/null \
        && command -v "$CROSS_CXX" > /dev/null && command -v cpio > /dev/null \
        && command -v cmake > /dev/null
}

# bookworm-backports from the same archive and key the machine's main Debian suite uses; the
# imx8mp-evk machine needs QEMU 9.0 or later, which bookworm itself does not have.
add_backports_source() {
    if grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return
    fi
    local uri keyring
    uri=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ { print u; exit }' \
        /etc/apt/sources.list.d/*.sources 2> /dev/null || true)
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || die "no bookworm source found in /etc/apt to derive bookworm-backports from"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    log "adding bookworm-backports from $uri"
    cat > /etc/apt/sources.list.d/spi-jitter-backports.sources <<EOF
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: $keyring
EOF
}

APT_UPDATED=0
prepare_apt() {
    [ "$APT_UPDATED" = 1 ] && return
    add_backports_source
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    log "apt-get update"
    apt_get update -q > "$WORK_DIR/apt-update.log" 2>&1 || die "apt-get update failed, see $WORK_DIR/apt-update.log"
    APT_UPDATED=1
}

ensure_host_tools() {
    have_host_tools && return
    [ "$(id -u)" = 0 ] || skip "host tools missing (qemu-system-aarch64 >= 9 with imx8mp-evk, dtc, fdtput, aarch64-linux-gnu-g++, cpio, cmake) and not root to install them"
    prepare_apt
    log "installing host tools"
    apt_get install -y -q --no-install-recommends -t bookworm-backports qemu-system-arm \
        > "$WORK_DIR/apt-install.log" 2>&1 || die "installing qemu-system-arm failed, see $WORK_DIR/apt-install.log"
    apt_get install -y -q --no-install-recommends device-tree-compiler g++-aarch64-linux-gnu \
        cpio cmake >> "$WORK_DIR/apt-install.log" 2>&1 || die "installing host tools failed, see $WORK_DIR/apt-install.log"
    have_host_tools || die "host tools still missing after installation"
}

# The guest's kernel and busybox, as Debian arm64 packages kept in the cache: downloaded, never
# installed on the host.
fetch_guest_packages() {
    local debs=$CACHE_DIR/debs
    mkdir -p "$debs"
    if ls "$debs"/linux-image-*-arm64_*_arm64.deb > /dev/null 2>&1 \
        && ls "$debs"/busybox-static_*_arm64.deb > /dev/null 2>&1; then
        return
    fi
    [ "$(id -u)" = 0 ] || dpkg --print-foreign-architectures | grep -qx arm64 \
        || skip "arm64 packages not cached in $debs and not root to enable the arm64 architecture"
    [ "$(id -u)" = 0 ] && prepare_apt
    local kernel_pkg
    # The metapackage names the current 6.1 kernel of bookworm; its image is what we boot.
    kernel_pkg=$(apt-cache depends linux-image-arm64:arm64 | awk '/Depends: linux-image-/ { print $2; exit }')
    [ -n "$kernel_pkg" ] || die "cannot resolve linux-image-arm64:arm64 to a kernel package"
    log "downloading $kernel_pkg and busybox-static:arm64"
    (cd "$debs" && apt-get -o APT::Sandbox::User=root download -q "$kernel_pkg" busybox-static:arm64) \
        > "$WORK_DIR/apt-download.log" 2>&1 || die "apt-get download failed, see $WORK_DIR/apt-download.log"
}

# Sets KERNEL_IMAGE, KERNEL_DTB, SPI_IMX_KO and BUSYBOX from the unpacked packages.
unpack_guest_packages() {
    local kernel_deb busybox_deb kdir bdir
    kernel_deb=$(ls "$CACHE_DIR"/debs/linux-image-*-arm64_*_arm64.deb | sort -V | tail -1)
    busybox_deb=$(ls "$CACHE_DIR"/debs/busybox-static_*_arm64.deb | sort -V | tail -1)
    kdir=$CACHE_DIR/unpacked/$(basename "$kernel_deb" .deb)
    bdir=$CACHE_DIR/unpacked/$(basename "$busybox_deb" .deb)
    mkdir -p "$CACHE_DIR/unpacked"
    if [ ! -d "$kdir" ]; then
        dpkg-deb -x "$kernel_deb" "$kdir.tmp" && mv "$kdir.tmp" "$kdir"
    fi
    if [ ! -d "$bdir" ]; then
        dpkg-deb -x "$busybox_deb" "$bdir.tmp" && mv "$bdir.tmp" "$bdir"
    fi
    KERNEL_IMAGE=$(ls "$kdir"/boot/vmlinuz-*)
    KERNEL_DTB=$(ls "$kdir"/usr/lib/linux-image-*/freescale/imx8mp-evk.dtb)
    SPI_IMX_KO=$(ls "$kdir"/lib/modules/*/kernel/drivers/spi/spi-imx.ko)
    BUSYBOX=$bdir/bin/busybox
    [ -x "$BUSYBOX" ] || die "no busybox in $busybox_deb"
    log "kernel $(basename "$kernel_deb"), busybox $(basename "$busybox_deb")"
}

# The board's device tree with ECSPI2 enabled in PIO mode (QEMU models no DMA engine for it),
# known to the kernel as SPI bus 1, and one spidev child on chip select 0: /dev/spidev1.0.
patch_device_tree() {
    PATCHED_DTB=$WORK_DIR/imx8mp-evk-spidev.dtb
    cp "$KERNEL_DTB" "$PATCHED_DTB"
    [ "$(fdtget "$PATCHED_DTB" "$ECSPI2" compatible)" = "fsl,imx8mp-ecspi fsl,imx51-ecspi" ] \
        || die "$ECSPI2 in $KERNEL_DTB is not the ECSPI controller"
    fdtput -t s "$PATCHED_DTB" "$ECSPI2" status okay
    fdtput -d "$PATCHED_DTB" "$ECSPI2" dmas
    fdtput -d "$PATCHED_DTB" "$ECSPI2" dma-names
    fdtput -t s "$PATCHED_DTB" /aliases spi1 "$ECSPI2"
    fdtput -c "$PATCHED_DTB" "$ECSPI2/spidev@0"
    # A compatible from spidev's own match table binds the node to spidev.
    fdtput -t s "$PATCHED_DTB" "$ECSPI2/spidev@0" compatible rohm,dh2228fv
    fdtput -t u "$PATCHED_DTB" "$ECSPI2/spidev@0" reg 0
    fdtput -t u "$PATCHED_DTB" "$ECSPI2/spidev@0" spi-max-frequency 6000000
}

# The static arm64 spi_jitter through the project's own cross toolchain file, and the guest's two
# helpers straight from the cross compiler.
build_program() {
    local out=$WORK_DIR/arm64
    mkdir -p "$out"
    log "building the static arm64 spi_jitter"
    cmake -S "$REPO_DIR" -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$REPO_DIR/cmake/aarch64-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DSPI_JITTER_STATIC=ON -DBUILD_TESTING=OFF \
        > "$out/cmake-configure.log" 2>&1 || die "configuring the cross build failed, see $out/cmake-configure.log"
    cmake --build "$out/cmake" --target spi_jitter -j "$(nproc)" \
        > "$out/cmake-build.log" 2>&1 || die "the cross build failed, see $out/cmake-build.log"
    PROGRAM=$out/cmake/src/spi_jitter
    # A static executable has no program interpreter to load it.
    local headers
    headers=$(aarch64-linux-gnu-readelf -h -l "$PROGRAM")
    if ! grep -q 'Machine: *AArch64' <<< "$headers" || grep -q INTERP <<< "$headers"; then
        die "$PROGRAM is not a static arm64 executable"
    fi
    for helper in spidev_check run_unprivileged; do
        "$CROSS_CXX" -static -O2 -std=c++17 -Wall -Wextra "$SCRIPT_DIR/$helper.cpp" -o "$out/$helper"
    done
}

make_initramfs() {
    local root=$WORK_DIR/initramfs
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/lib/modules"
    cp "$BUSYBOX" "$root/bin/busybox"
    cp "$PROGRAM" "$root/bin/spi_jitter"
    cp "$WORK_DIR/arm64/spidev_check" "$WORK_DIR/arm64/run_unprivileged" "$root/bin/"
    cp "$SPI_IMX_KO" "$root/lib/modules/spi-imx.ko"
    install -m 755 "$SCRIPT_DIR/init.sh" "$root/init"
    INITRAMFS=$WORK_DIR/initramfs.cpio.gz
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$INITRAMFS"
}

# boot NAME SCENARIOS [QEMU OPTION...]: one boot of the board; its console goes to NAME.console
# and the files it reports to results/NAME/SCENARIO/FILE.
boot() {
    local name=$1 scenarios=$2
    shift 2
    local console=$WORK_DIR/$name.console
    local started=$SECONDS
    log "booting $name (scenarios $scenarios)"
    # The first serial port is the board's UART1; its console is UART2 (ttymxc1).
    timeout "$BOOT_TIMEOUT_S" "$QEMU" -M imx8mp-evk -smp 1 -m 512M -display none -monitor none \
        -serial null -serial stdio -nic none -no-reboot "$@" \
        -kernel "$KERNEL_IMAGE" -initrd "$INITRAMFS" -dtb "$PATCHED_DTB" \
        -append "console=ttymxc1,115200 panic=-1 quiet nokaslr scenarios=$scenarios run_seconds=$RUN_SECONDS" \
        < /dev/null > "$console" 2>&1 || log "$name: emulator exit status $?"
    log "$name took $((SECONDS - started)) s"
    local results=$WORK_DIR/results/$name
    rm -rf "$results"
    mkdir -p "$results"
    tr -d '\r' < "$console" | awk -v dir="$results" '
        /^===BEGIN .*===$/ { file = substr($2, 1, length($2) - 3); gsub("/", "__", file); out = dir "/" file ".b64"; printf "" > out; next }
        /^===END .*===$/ { close(out); out = ""; next }
        out != "" { print >> out }'
    local b64
    for b64 in "$results"/*.b64; do
        [ -e "$b64" ] || continue
        local base=${b64%.b64}
        local scenario_file=${base##*/}
        mkdir -p "$results/${scenario_file%%__*}"
        base64 -d < "$b64" > "$results/${scenario_file%%__*}/${scenario_file#*__}" \
            || log "$name: cannot decode $scenario_file"
        rm "$b64"
    done
}

PASSED=0
FAILED=0
check() {
    local description=$1
    shift
    if "$@"; then
        PASSED=$((PASSED + 1))
        echo "  pass: $description"
    else
        FAILED=$((FAILED + 1))
        echo "  FAIL: $description"
    fi
}

file_is() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
file_empty() { [ -f "$1" ] && [ ! -s "$1" ]; }
line_count() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
no_kernel_fault() { ! grep -E 'Oops|BUG:|WARNING:|Call trace:' "$@"; }
guests_done() {
    local console
    for console in "$@"; do
        grep -q '^===DONE===' "$console" || return 1
    done
}
in_range() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }

# Every rule a trace line must satisfy whatever the timing: seven integers separated by ", ",
# timestamps rising, columns 3/4 and 6/7 the running maximum and minimum of columns 2 and 5 (the
# first sample sets both, later ones widen them), and the first three periods without a jitter
# sample (0, 0 and 1, which stands for no sample yet). Prints the first line that breaks one,
# nothing when all hold.
csv_violations() {
    awk -F', ' '
        function fail(what) { printf "line %d: %s: %s\n", NR, what, $0; exit }
        {
            if (NF != 7 || $1 !~ /^[0-9]+$/) fail("not seven integers")
            for (i = 2; i <= 7; i++) if ($i !~ /^-?[0-9]+$/) fail("not seven integers")
            if (NR > 1 && $1 <= t) fail("timestamp not rising")
            t = $1
            if (NR == 1 || $2 > emax) emax = $2
            if (NR == 1 || $2 < emin) emin = $2
            if ($3 != emax || $4 != emin) fail("columns 3, 4 not the running max, min of column 2")
            if (NR <= 3) {
                if ($5 != 0 || $6 != 0 || $7 != 1) fail("jitter reported during the first three periods")
                next
            }
            if (NR == 4 || $5 > jmax) jmax = $5
            if (NR == 4 || $5 < jmin) jmin = $5
            if ($6 != jmax || $7 != jmin) fail("columns 6, 7 not the running max, min of column 5")
        }' "$1"
}

csv_sound() { [ -f "$1" ] && [ -z "$(csv_violations "$1")" ]; }

# Under the instruction-counting clock each exchange costs the same and every period ends on its
# grid point: the execution time and the jitter keep the truncation of the clock to whole
# microseconds, plus now and then a few us where the guest had other work (seen up to 10, for
# instance while the init script reads the threads' state). A cycle that slept for a period instead
# of to a deadline would drift by its execution time (about 75 us) every period. Prints the first
# line that breaks the rules, nothing when all hold:
#  - execution times all within 20 us of each other;
#  - every jitter sample within 50 us;
#  - the last line timestamp (lines - 1) periods after the first within 50 us.
icount_violations() {
    awk -F', ' -v period="$PERIOD_US" '
        function fail(what) { printf "line %d: %s: %s\n", NR, what, $0; failed = 1; exit }
        function abs(x) { return x < 0 ? -x : x }
        NR == 1 { first = $1; emin = $2; emax = $2 }
        {
            if ($2 < emin) emin = $2
            if ($2 > emax) emax = $2
            if (emax - emin > 20) fail("execution time more than 20 us off earlier ones")
        }
        NR > 3 && abs($5) > 50 { fail("jitter beyond 50 us") }
        { t = $1 }
        END {
            drift = t - first - (NR - 1) * period
            if (!failed && abs(drift) > 50) printf "grid drifted by %d us over %d lines\n", drift, NR
        }' "$1"
}

icount_sound() { [ -f "$1" ] && [ -z "$(icount_violations "$1")" ]; }

# One thread of the program in SCHED_FIFO (policy 1) at real-time priority 55, next to the main
# thread in the normal policy, read from the threads' /proc stat lines (fields 40 and 41).
threads_sound() {
    [ -f "$1" ] && [ "$(awk '{ print $41 "/" $40 }' "$1" | sort | tr '\n' ' ')" = "0/0 1/55 " ]
}

# The console of a run stopped by SIGINT: start, set-up, the signal's warning, release, exit.
CLEAN_STDOUT='[INFO] Start
[INFO] spi_mcu_init()
[WARN] sig = 2
[INFO] spi_mcu_deinit()
[INFO] Exit'

# Without the node: the open error, then per period one failed message and one failed output
# test, all in pairs, the warning once (possibly followed by the period in progress), then release.
nonode_stdout_sound() {
    awk '
        NR == 1 { if ($0 != "[INFO] Start") exit 1; next }
        NR == 2 { if ($0 != "[ERROR] open(spi)") exit 1; next }
        $0 == "[WARN] sig = 2" { warns++; next }
        /^\[ERROR\] device not set up, [0-9]+ of [0-9]+ periods failed$/ { summary = NR; next }
        $0 == "[INFO] spi_mcu_deinit()" { if (summary != NR - 1) exit 1; deinit = NR; next }
        $0 == "[INFO] Exit" { if (deinit != NR - 1) exit 1; exited = NR; next }
        deinit { exit 1 }
        expect_fail { if ($0 != "[ERROR] output test FAIL!") exit 1; expect_fail = 0; pairs++; next }
        $0 == "[ERROR] ioctl(SPI_IOC_MESSAGE(2))" { expect_fail = 1; next }
        { exit 1 }
        END { if (warns != 1 || !exited || expect_fail || pairs == 0) exit 1 }
    ' "$1"
}

nonode_pairs() {
    grep -c '^\[ERROR\] output test FAIL!$' "$1" || true
}

# A run stopped by SIGINT, wherever its clock comes from; MIN_LINES and MAX_LINES bound the periods
# it traced.
check_clean_run() {
    local dir=$1 min_lines=$2 max_lines=$3
    local csv=$dir/trace_jitter.csv
    local lines
    lines=$(line_count "$csv")
    check "exit status 0" file_is "$dir/status" 0
    check "console: Start, spi_mcu_init(), sig = 2, spi_mcu_deinit(), Exit" \
        file_is "$dir/stdout" "$CLEAN_STDOUT"
    check "nothing on standard error" file_empty "$dir/stderr"
    check "test thread in SCHED_FIFO at priority 55, main thread in the normal policy" \
        threads_sound "$dir/threads"
    check "trace_jitter.csv written" test -f "$csv"
    check "$lines periods traced, from $min_lines to $max_lines" in_range "$lines" "$min_lines" "$max_lines"
    check "trace lines follow the statistics rules $(csv_violations "$csv" 2> /dev/null)" csv_sound "$csv"
}

main() {
    local started=$SECONDS
    ensure_host_tools
    fetch_guest_packages
    unpack_guest_packages
    patch_device_tree
    build_program
    make_initramfs

    boot free nonode,load,spidev,clean,unprivileged
    # Guest time counts executed instructions (1 ns each) and skips idle time: nearly the same
    # figures on every run and every host, though not those of real hardware.
    boot icount load,clean_icount -icount shift=0,sleep=off

    local r=$WORK_DIR/results
    # SIGINT comes RUN_SECONDS after the start, a little later when the host is busy; the
    # instruction-counting clock makes that exact.
    local grid_points=$((RUN_SECONDS * 1000000 / PERIOD_US))
    echo "boots: the kernel reported no fault"
    check "no oops, BUG or WARNING on the consoles" \
        no_kernel_fault "$WORK_DIR/free.console" "$WORK_DIR/icount.console"
    check "both guests finished their scenarios" \
        guests_done "$WORK_DIR/free.console" "$WORK_DIR/icount.console"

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
    check "trace lines follow the statistics rules $(csv_violations "$r/free/nonode/trace_jitter.csv" 2> /dev/null)" \
        csv_sound "$r/free/nonode/trace_jitter.csv"

    echo "scenario load: spi-imx binds ECSPI2 and spidev creates the node"
    check "guest runs the arm64 6.1 kernel ($(cat "$r/free/load/kernel" 2> /dev/null))" \
        grep -q '^6\.1\..* aarch64$' "$r/free/load/kernel"
    check "/dev/spidev1.0 is a character device" grep -q '^c' "$r/free/load/node"
    check "the node's device is the spidev child of the device tree" \
        file_is "$r/free/load/modalias" "spi:dh2228fv"

    echo "scenario spidev: the kernel accepts the settings and messages of the program"
    check "spidev_check passed" file_is "$r/free/spidev/status" 0
    sed 's/^/    /' "$r/free/spidev/stdout" 2> /dev/null || true

    echo "scenario clean: run stopped by SIGINT, free-running clock"
    check_clean_run "$r/free/clean" $((grid_points / 2)) $((grid_points * 4))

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
    check "exchanges of constant length, periods on the grid without drift $(icount_violations "$csv" 2> /dev/null)" \
        icount_sound "$csv"

    log "whole test took $((SECONDS - started)) s"
    echo "system-test: $PASSED passed, $FAILED failed"
    [ "$FAILED" = 0 ]
}

main
