#!/bin/busybox sh
# First process of the emulated board in the power-loss stage. Mounts the ext4 file system of the
# SD card (the host's disk image) with the options of mount_opts= and, in its root directory,
# where trace_jitter.csv holds an earlier trace, runs spi_jitter for run_seconds= and stops it
# with SIGINT. What happens at the save depends on role= (all from the kernel command line):
#   plain     the program alone (the earlier trace is made this way, and the run after a cut)
#   events    under save_cutter, which lists the events of the save without cutting
#   cut       under save_cutter --cut $cut: the board is reset at that event of the save
#   fault     the card under a device-mapper map whose writes fail from the event $cut on
# skip= is passed to save_cutter --skip. The program's console, exit status and the directory's
# listing come back over the serial console, base64-encoded between ===BEGIN out/FILE=== and
# ===END out/FILE===; then the file system is unmounted and the board powered off. A cut board
# ends with its ===CUT ...=== line instead.

# shellcheck source=tests/shlib/guest_init.sh
. /lib/guest_init.sh
guest_start
mkdir -p /mnt
dmesg -n 1

role=${role:?role= missing from the kernel command line}
run_seconds=${run_seconds:?run_seconds= missing from the kernel command line}
mount_opts=${mount_opts:-defaults}
out=/run/out
mkdir -p $out

fail() {
    echo "$*" > $out/init_error
    emit out
    echo "===DONE==="
    poweroff -f
}

wait_for() {
    i=0
    while [ ! -e "$1" ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ -e "$1" ] || fail "no $1"
}

# The SD slot's regulator, its controller, ext4 with what it needs, the SPI controller, and
# device-mapper for the failing card, in the order of their dependencies.
for module in fixed sdhci cqhci sdhci-pltfm sdhci-esdhc-imx crc16 mbcache jbd2 crc32c_generic \
    ext4 spi-imx dax dm-mod dm-flakey; do
    insmod /lib/modules/$module.ko || fail "insmod $module failed"
done
wait_for /dev/mmcblk1
wait_for /dev/spidev1.0

card=/dev/mmcblk1
if [ "$role" = fault ]; then
    /bin/save_cutter --dm-linear card $card || fail "cannot map $card"
    card=/dev/dm-0
    wait_for $card
fi
mount -t ext4 -o "$mount_opts" $card /mnt || fail "cannot mount $card with $mount_opts"
cd /mnt || fail "no /mnt"

case $role in
plain) set -- ;;
events) set -- /bin/save_cutter --events $out/events ${skip:+--skip $skip} -- ;;
cut) set -- /bin/save_cutter --cut "${cut:?}" ${skip:+--skip $skip} -- ;;
fault) set -- /bin/save_cutter --fail-writes "card=${cut:?}" -- ;;
*) fail "unknown role $role" ;;
esac
"$@" /bin/spi_jitter > $out/stdout 2> $out/stderr &
pid=$!
sleep "$run_seconds"
kill -INT $pid
wait $pid
echo $? > $out/status
ls -la /mnt > $out/listing
cd /
emit out
umount /mnt 2> $out/umount || { cat $out/umount; }
echo "===DONE==="
poweroff -f
