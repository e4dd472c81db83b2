# shellcheck shell=bash
# Sourced: the emulated imx8mp-evk board's boot files (the system test and the board-farm stage).
# Needs the host provisioned (tests/system/provision.sh). Each function says what it reads and
# what it sets or writes.

# The board's second ECSPI controller; the device tree names it by address.
BOARD_ECSPI2=/soc@0/bus@30800000/spi@30830000

# board_stage_dirs SCRIPT BUILD_NAME CACHE_NAME WORK_NAME CACHE_DEFAULT [ARG...]: reads a board
# stage's command line (--build-dir DIR, --cache-dir DIR, -h) and sets BUILD_DIR (default:
# BUILD_NAME under the repository), CACHE_DIR (default: CACHE_DEFAULT, else CACHE_NAME under the
# build dir) and WORK_DIR (WORK_NAME under the build dir), each absolute and made. -h prints
# SCRIPT's header comment and exits.
board_stage_dirs() {
    local script=$1 build_name=$2 cache_name=$3 work_name=$4 cache=$5
    shift 5
    BUILD_DIR=$repo/$build_name
    while [ $# -gt 0 ]; do
        case $1 in
        --build-dir) BUILD_DIR=$2; shift 2 ;;
        --cache-dir) cache=$2; shift 2 ;;
        -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$script"; exit 0 ;;
        *) echo "$(basename "$script"): unknown argument: $1" >&2; exit 2 ;;
        esac
    done
    mkdir -p "$BUILD_DIR"
    BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
    CACHE_DIR=${cache:-$BUILD_DIR/$cache_name}
    mkdir -p "$CACHE_DIR"
    CACHE_DIR=$(cd "$CACHE_DIR" && pwd)
    WORK_DIR=$BUILD_DIR/$work_name
    mkdir -p "$WORK_DIR"
}

# board_guest_debs_cached CACHE_DIR: succeeds when the guest's kernel and busybox packages are in
# CACHE_DIR/debs.
board_guest_debs_cached() {
    ls "$1"/debs/linux-image-*-arm64_*_arm64.deb >/dev/null 2>&1 \
        && ls "$1"/debs/busybox-static_*_arm64.deb >/dev/null 2>&1
}

# board_fetch_guest_debs CACHE_DIR LOG: downloads the guest's kernel and busybox, Debian arm64
# packages, into CACHE_DIR/debs unless they are there; never installs them. apt-get's output goes
# to LOG.
board_fetch_guest_debs() {
    local cache=$1 log=$2
    board_guest_debs_cached "$cache" && return 0
    mkdir -p "$cache/debs"
    local kernel_pkg
    # The metapackage names the current 6.1 kernel of bookworm; its image is what we boot.
    kernel_pkg=$(apt-cache depends linux-image-arm64:arm64 | awk '/Depends: linux-image-/ { print $2; exit }')
    if [ -z "$kernel_pkg" ]; then
        echo "cannot resolve linux-image-arm64:arm64 to a kernel package" >&2
        return 1
    fi
    echo "downloading $kernel_pkg and busybox-static:arm64 into $cache/debs" >&2
    if ! (cd "$cache/debs" && apt-get -o APT::Sandbox::User=root download -q "$kernel_pkg" \
        busybox-static:arm64) >"$log" 2>&1; then
        echo "apt-get download failed, see $log" >&2
        return 1
    fi
}

# board_unpack_guest_debs CACHE_DIR: unpacks the newest cached packages under CACHE_DIR/unpacked
# (once) and sets KERNEL_IMAGE, KERNEL_DTB (the board's device tree as Debian ships it),
# SPI_IMX_KO (the ECSPI controller driver module) and BUSYBOX.
board_unpack_guest_debs() {
    local cache=$1 kernel_deb busybox_deb kdir bdir
    kernel_deb=$(ls "$cache"/debs/linux-image-*-arm64_*_arm64.deb | sort -V | tail -1)
    busybox_deb=$(ls "$cache"/debs/busybox-static_*_arm64.deb | sort -V | tail -1)
    kdir=$cache/unpacked/$(basename "$kernel_deb" .deb)
    bdir=$cache/unpacked/$(basename "$busybox_deb" .deb)
    mkdir -p "$cache/unpacked"
    if [ ! -d "$kdir" ]; then
        rm -rf "$kdir.tmp"
        dpkg-deb -x "$kernel_deb" "$kdir.tmp" && mv "$kdir.tmp" "$kdir"
    fi
    if [ ! -d "$bdir" ]; then
        rm -rf "$bdir.tmp"
        dpkg-deb -x "$busybox_deb" "$bdir.tmp" && mv "$bdir.tmp" "$bdir"
    fi
    KERNEL_IMAGE=$(ls "$kdir"/boot/vmlinuz-*)
    KERNEL_DTB=$(ls "$kdir"/usr/lib/linux-image-*/freescale/imx8mp-evk.dtb)
    SPI_IMX_KO=$(ls "$kdir"/lib/modules/*/kernel/drivers/spi/spi-imx.ko)
    BUSYBOX=$bdir/bin/busybox
    if [ ! -x "$BUSYBOX" ]; then
        echo "no busybox in $busybox_deb" >&2
        return 1
    fi
    echo "kernel $(basename "$kernel_deb"), busybox $(basename "$busybox_deb")" >&2
}

# board_patch_device_tree DTB OUT: writes to OUT the board's device tree DTB with ECSPI2 enabled in
# PIO mode (QEMU models no DMA engine for it), known to the kernel as SPI bus 1, and one spidev
# child on chip select 0: /dev/spidev1.0.
board_patch_device_tree() {
    local dtb=$1 out=$2
    cp "$dtb" "$out"
    if [ "$(fdtget "$out" "$BOARD_ECSPI2" compatible)" != "fsl,imx8mp-ecspi fsl,imx51-ecspi" ]; then
        echo "$BOARD_ECSPI2 in $dtb is not the ECSPI controller" >&2
        return 1
    fi
    fdtput -t s "$out" "$BOARD_ECSPI2" status okay
    fdtput -d "$out" "$BOARD_ECSPI2" dmas
    fdtput -d "$out" "$BOARD_ECSPI2" dma-names
    fdtput -t s "$out" /aliases spi1 "$BOARD_ECSPI2"
    fdtput -c "$out" "$BOARD_ECSPI2/spidev@0"
    # A compatible from spidev's own match table binds the node to spidev.
    fdtput -t s "$out" "$BOARD_ECSPI2/spidev@0" compatible rohm,dh2228fv
    fdtput -t u "$out" "$BOARD_ECSPI2/spidev@0" reg 0
    fdtput -t u "$out" "$BOARD_ECSPI2/spidev@0" spi-max-frequency 6000000
}

# Further kernel modules (paths) for the ramdisk, beside the controller driver.
BOARD_EXTRA_MODULES=()

# board_make_initramfs OUT INIT PROGRAM...: writes to OUT a gzipped cpio ramdisk with busybox
# (BUSYBOX) as /bin/busybox, the controller driver (SPI_IMX_KO) and BOARD_EXTRA_MODULES in
# /lib/modules under their own names, INIT as /init and each PROGRAM in /bin under its own name.
# The tree is assembled in OUT.d.
board_make_initramfs() {
    local out=$1 init=$2
    shift 2
    local root=$out.d
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/lib/modules"
    cp "$BUSYBOX" "$root/bin/busybox"
    cp "$SPI_IMX_KO" "${BOARD_EXTRA_MODULES[@]}" "$root/lib/modules/"
    cp "$@" "$root/bin/"
    install -m 755 "$init" "$root/init"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$out"
}
