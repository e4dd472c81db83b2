# shellcheck shell=dash
# Sourced by the emulated board's first process (/init) from /lib/guest_init.sh, where
# board_make_initramfs (tests/shlib/image.sh) puts it in every ramdisk: the start that every init
# shares and the framing of the files it sends back over the serial console, which console_demux
# (tests/shlib/console.sh) reads. Busybox's sh, before its applets are installed: only builtins
# and /bin/busybox until guest_start has run.

# Where each scenario keeps the files that emit sends: GUEST_FILES/SCENARIO/FILE.
GUEST_FILES=/run

# guest_start: busybox's applets as commands, the kernel's proc, sysfs and devtmpfs mounted, and a
# tmpfs on /run and on /tmp; sets GUEST_PROGRAM_CPU, the CPU of the program's thread (where taskset
# places it from outside) and of the SPI controller's interrupt: the last, the one a sign-off setup
# isolates (CPU 3 of the board's four).
guest_start() {
    /bin/busybox mkdir -p /proc /sys /dev /run /tmp /usr/bin /usr/sbin /sbin
    /bin/busybox --install -s
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys
    mount -t devtmpfs devtmpfs /dev
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /tmp
    # The last online CPU; init's own affinity leaves out those isolated by isolcpus=.
    GUEST_PROGRAM_CPU=$(awk -F '[-,]' '{ print $NF }' /sys/devices/system/cpu/online)
}


# load_spi_controller: the board's SPI controller driver, then up to 5 s for the kernel to make
# the spidev node of its bus (/dev/spidev1.0), then its interrupt (and on PREEMPT_RT the
# interrupt's thread, which follows it) sent to GUEST_PROGRAM_CPU, as sign-off setups do, so that
# the thread's wait for the end of a transfer does not hang on another CPU.
load_spi_controller() {
    local i=0 irq
    insmod /lib/modules/spi-imx.ko
    while [ ! -e /dev/spidev1.0 ] && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    irq=$(awk '/30830000\.spi/ { sub(":", "", $1); print $1; exit }' /proc/interrupts)
    [ -z "$irq" ] || echo "$GUEST_PROGRAM_CPU" > "/proc/irq/$irq/smp_affinity_list"
}

# emit SCENARIO: each file of GUEST_FILES/SCENARIO on the console, base64-encoded between
# ===BEGIN SCENARIO/FILE=== and ===END SCENARIO/FILE SHA256===, SHA256 the file's own, which
# the host checks what it decoded against.
emit() {
    local scenario=$1 f
    for f in "$GUEST_FILES/$scenario"/*; do
        [ -f "$f" ] || continue
        echo "===BEGIN $scenario/${f##*/}==="
        base64 "$f"
        echo "===END $scenario/${f##*/} $(sha256sum < "$f" | cut -d ' ' -f 1)==="
    done
}
