#!/bin/busybox sh
# First process of the emulated board in a LAVA job. Loads the drivers of the SD card that LAVA
# attaches its test overlay to (an ext2 disk, mounted by UUID) and of the board's SPI controller,
# gives the card the /dev/disk/by-uuid link that LAVA mounts it by (this system has no udev and
# busybox no blkid), then leaves a root shell on the console for LAVA to drive.

# shellcheck source=tests/shlib/guest_init.sh
. /lib/guest_init.sh
guest_start

# In dependency order; ext4 serves ext2 and needs crc32c.
for module in crc32c_generic cqhci sdhci sdhci-pltfm sdhci-esdhc-imx crc16 mbcache jbd2 ext4 spi-imx; do
    insmod "/lib/modules/$module.ko" || echo "init: cannot load $module"
done

# The card shows up about 2 s after its controller's driver loads.
card=/dev/mmcblk0
i=0
while [ ! -b "$card" ] && [ $i -lt 150 ]; do
    sleep 0.1
    i=$((i + 1))
done

# An ext2 superblock starts at byte 1,024: its magic 0xEF53 (little endian) at +56, the file
# system's UUID at +104.
if [ -b "$card" ]; then
    magic=$(dd if="$card" bs=1 skip=1080 count=2 2> /dev/null | hexdump -v -e '2/1 "%02x"')
    if [ "$magic" = 53ef ]; then
        uuid=$(dd if="$card" bs=1 skip=1128 count=16 2> /dev/null | hexdump -v -e '16/1 "%02x"' \
            | sed 's/^\(.\{8\}\)\(.\{4\}\)\(.\{4\}\)\(.\{4\}\)/\1-\2-\3-\4-/')
        mkdir -p /dev/disk/by-uuid
        ln -s "$card" "/dev/disk/by-uuid/$uuid"
        echo "init: $card holds ext2 file system $uuid"
    else
        echo "init: $card holds no ext2 file system"
    fi
else
    echo "init: no SD card at $card"
fi

# From here on the console is LAVA's: a kernel message (the emulated board's late driver probes
# print some) landing inside a line of lava-test-case's would lose that result. They stay in dmesg.
dmesg -n 1
echo "init: board ready"
export PS1='spi-board:/# '
export HOME=/root
mkdir -p "$HOME"
# A controlling terminal on the console, so that LAVA's Ctrl-C and job control reach the shell.
exec setsid cttyhack sh
