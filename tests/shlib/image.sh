# shellcheck shell=bash
# Sourced: the emulated imx8mp-evk board's boot files, for every stage that boots it. Needs
# tests/shlib/debs.sh sourced and the host provisioned (tests/shlib/provision.sh). Each function
# says what it reads and what it sets or writes.

# The board's second ECSPI controller, found in each kernel's device tree by what it is: the node
# whose compatible list starts with the i.MX8MP's ECSPI and whose registers start at its address.
# Its path and its second compatible differ between kernels (6.12 moved it under the SPBA bus).
BOARD_ECSPI2_COMPATIBLE=fsl,imx8mp-ecspi
BOARD_ECSPI2_ADDRESS=0x30830000

# The guest's own packages: its kernel (with the board's device tree and the controller driver)
# and busybox, which is the whole of its user space.
board_guest_packages=(kernel:arm64 busybox-static:arm64)

# board_guest_debs_cached CACHE_DIR [PACKAGE...]: succeeds when CACHE_DIR holds the guest's
# packages and the further PACKAGEs (tests/shlib/debs.sh names them).
board_guest_debs_cached() {
    debs_cached "$1" "${board_guest_packages[@]}" "${@:2}"
}

# board_fetch_guest_debs CACHE_DIR LOG [PACKAGE...]: downloads the guest's packages and the further
# PACKAGEs that CACHE_DIR does not hold yet; apt-get's output goes to LOG.
board_fetch_guest_debs() {
    debs_fetch "$1" "$2" "${board_guest_packages[@]}" "${@:3}"
}

# The board's second kernel: Debian's PREEMPT_RT build of the same version, where interrupt
# handlers run in threads of their own (irq/NNN-NAME, SCHED_FIFO 50) and spinlocks sleep; with
# SPI_JITTER_RT_KERNEL=VERSION (6.12) Debian's PREEMPT_RT kernel of that version instead, from
# bookworm-security or bookworm-backports, which has the timerlat and osnoise tracers.
if [[ -n ${SPI_JITTER_RT_KERNEL:-} && ! $SPI_JITTER_RT_KERNEL =~ ^[0-9]+(\.[0-9]+)+$ ]]; then
    echo "${0##*/}: SPI_JITTER_RT_KERNEL must be a kernel version such as 6.12, not '$SPI_JITTER_RT_KERNEL'" >&2
    exit 2
fi
BOARD_RT_KERNEL=kernel:${SPI_JITTER_RT_KERNEL:+$SPI_JITTER_RT_KERNEL-}rt-arm64

# board_unpack_guest_debs CACHE_DIR [KERNEL]: unpacks the newest cached guest packages (once),
# with KERNEL (default kernel:arm64, else BOARD_RT_KERNEL) for the kernel, and sets KERNEL_IMAGE,
# KERNEL_DTB (the board's device tree as Debian ships it), SPI_IMX_KO (the ECSPI controller driver
# module, xz-compressed in 6.12's package) and BUSYBOX.
board_unpack_guest_debs() {
    local kdir bdir
    kdir=$(debs_unpack "$1" "${2:-kernel:arm64}")
    bdir=$(debs_unpack "$1" busybox-static:arm64)
    KERNEL_IMAGE=$(ls "$kdir"/boot/vmlinuz-*)
    KERNEL_DTB=$(ls "$kdir"/usr/lib/linux-image-*/freescale/imx8mp-evk.dtb)
    SPI_IMX_KO=$(ls "$kdir"/lib/modules/*/kernel/drivers/spi/spi-imx.ko*)
    BUSYBOX=$bdir/bin/busybox
    if [ ! -x "$BUSYBOX" ]; then
        echo "no busybox in $bdir" >&2
        return 1
    fi
    echo "kernel $(basename "$kdir"), busybox $(basename "$bdir")" >&2
}

# board_patch_device_tree DTB OUT: writes to OUT the board's device tree DTB with ECSPI2 enabled in
# PIO mode (QEMU models no DMA engine for it), known to the kernel as SPI bus 1, and one spidev
# child on chip select 0: /dev/spidev1.0.
board_patch_device_tree() {
    local dtb=$1 out=$2 node
    node=$(board_ecspi2_node "$dtb") || return 1
    cp "$dtb" "$out"
    fdtput -t s "$out" "$node" status okay
    fdtput -d "$out" "$node" dmas
    fdtput -d "$out" "$node" dma-names
    fdtput -t s "$out" /aliases spi1 "$node"
    fdtput -c "$out" "$node/spidev@0"
    # A compatible from spidev's own match table binds the node to spidev.
    fdtput -t s "$out" "$node/spidev@0" compatible rohm,dh2228fv
    fdtput -t u "$out" "$node/spidev@0" reg 0
    fdtput -t u "$out" "$node/spidev@0" spi-max-frequency 6000000
}

# board_ecspi2_node DTB: prints the path of the one ECSPI2 node in DTB (BOARD_ECSPI2_COMPATIBLE
# first in its compatible list, its reg starting at BOARD_ECSPI2_ADDRESS); fails, saying so, when
# DTB holds none or more than one.
board_ecspi2_node() {
    local dtb=$1 dts nodes
    if ! dts=$(dtc -q -I dtb -O dts "$dtb" 2>&1); then
        echo "$dtb: not a device tree: $(echo "$dts" | head -n 1)" >&2
        return 1
    fi
    # dtc writes one node or property a line: "NAME {" opens a node, "};" closes it.
    nodes=$(echo "$dts" | awk -v compatible="$BOARD_ECSPI2_COMPATIBLE" \
        -v address="$BOARD_ECSPI2_ADDRESS" '
        / \{$/ { name = $1; depth++; path[depth] = depth == 1 ? "" : path[depth - 1] "/" name
                  first[depth] = ""; reg[depth] = ""; next }
        /^[ \t]*};$/ { if (first[depth] == compatible && reg[depth] == address) print path[depth]
                       depth--; next }
        $1 == "compatible" { split($0, value, "\""); split(value[2], word, "\\\\0"); first[depth] = word[1] }
        $1 == "reg" { sub(/^</, "", $3); reg[depth] = $3 }')
    if [ -z "$nodes" ] || [ "$(echo "$nodes" | wc -l)" -ne 1 ]; then
        echo "$dtb: expected one $BOARD_ECSPI2_COMPATIBLE node at $BOARD_ECSPI2_ADDRESS, found $(echo "${nodes:-none}" | paste -sd ' ')" >&2
        return 1
    fi
    echo "$nodes"
}

# Further kernel modules (paths) for the ramdisk, beside the controller driver.
BOARD_EXTRA_MODULES=()

# What every board's init sources: its common start and the console's file framing.
BOARD_GUEST_INIT_LIBRARY=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/guest_init.sh

# board_make_initramfs OUT INIT PROGRAM...: writes to OUT a gzipped cpio ramdisk with busybox
# (BUSYBOX) as /bin/busybox, the controller driver (SPI_IMX_KO) and BOARD_EXTRA_MODULES in
# /lib/modules under their own names (NAME.ko, decompressed from NAME.ko.xz, which busybox's insmod
# does not read), the guest's init library as /lib/guest_init.sh, INIT as /init and each PROGRAM in
# /bin under its own name. The tree is assembled in OUT.d.
board_make_initramfs() {
    local out=$1 init=$2
    shift 2
    local root=$out.d
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/lib/modules"
    cp "$BUSYBOX" "$root/bin/busybox"
    install -m 644 "$BOARD_GUEST_INIT_LIBRARY" "$root/lib/guest_init.sh"
    local module
    for module in "$SPI_IMX_KO" "${BOARD_EXTRA_MODULES[@]}"; do
        case $module in
        *.ko.xz) xz -dc "$module" >"$root/lib/modules/$(basename "$module" .xz)" ;;
        *) cp "$module" "$root/lib/modules/" ;;
        esac
    done
    cp "$@" "$root/bin/"
    install -m 755 "$init" "$root/init"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$out"
}
