#!/usr/bin/env bash
# Power-loss test on the emulated arm64 board: the board (qemu-system-aarch64, machine
# imx8mp-evk, Debian's arm64 kernel) has an ext4 file system on its SD card, a disk image on the
# host, holding a complete earlier trace_jitter.csv. spi_jitter runs there, is stopped by SIGINT,
# and at one event of its save (a system call of the save, or some microseconds after one) the
# guest helper save_cutter resets the board at once through /proc/sysrq-trigger, with no sync. The
# host then replays the card's journal as a mount would, checks the file system with e2fsck -fn
# and sorts what is left: the old trace byte for byte, the new trace whole (byte for byte what the
# save wrote, which jitter_report accepts, with the run's line count), or anything else, which
# fails the test. Cuts are spread over every phase of the save and made under three sets of mount
# options. Besides: a card that fails every write from a point of the save on (a device-mapper
# map switched to dm-flakey's error_writes) must give "[ERROR] cannot save" and exit status 1 and
# keep the old trace; a cut card booted again must have its leftover temporary named by the next
# run; and a save that skips its data sync must be caught by these checks (the control).
#
# Usage: run_powerloss_test.sh [--build-dir DIR] [--cache-dir DIR]
#   --build-dir  where the host's jitter_report, the images, consoles and results go (default:
#                build-power-loss under the repository); the static arm64 programs go to
#                $SPI_JITTER_ARM64_STATIC_DIR, else arm64-static under it
#   --cache-dir  downloaded Debian packages and the unpacked kernel, kept between runs (default:
#                $SPI_JITTER_POWERLOSS_CACHE, else board-cache under the build dir)
# SPI_JITTER_POWERLOSS_REPLAY="MOUNT_OPTIONS EVENT[+US]" makes only that one cut again, as the
# list of cuts names it.
#
# A cut at an event lands at the same step of the save on every run: the event is its seed. A cut
# some microseconds after an event does not: guest time counts instructions (-icount
# shift=0,sleep=off), but when the emulated card completes a write in that time depends on the
# host, so on a busy host a cut inside a sync can land further on. The host is prepared by
# tests/shlib/provision.sh; not root and something missing, the test is skipped (exit status 77).
# Exit status 0 when every check passes, 1 when one fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
power_loss_dir=$repo/tests/powerloss
# shellcheck source=tests/shlib/board.sh
. "$repo/tests/shlib/board.sh"

board_stage_dirs "$0" build-power-loss board-cache power-loss "${SPI_JITTER_POWERLOSS_CACHE:-}" "$@"

# The earlier trace comes from a run half as long as the one that is cut, so that the two differ.
OLD_RUN_SECONDS=0.5
RUN_SECONDS=1
# Boots at once: each emulator takes one host core, and the machine is shared.
PARALLEL_BOOTS=$(($(nproc) < 4 ? $(nproc) : 4))
# Default options; data=writeback, where ext4 orders no data before its metadata; and the same
# without auto_da_alloc, ext4's own flush of a file renamed over another, so that the save's order
# holds without the file system's help.
MOUNT_SETS=("defaults" "data=writeback" "data=writeback,noauto_da_alloc")
# ext4's journal commits every 5 s on its own: the last cut comes after one, and a run this long
# has the creation of its temporary, before its first period, committed before its save.
AFTER_COMMIT_US=6000000
LONG_RUN_SECONDS=6
LONG_RUN_POINT=write-tmp@entry#1
TRACE=trace_jitter.csv

log() { echo "power-loss: $*"; }

build_save_cutter() {
    SAVE_CUTTER=$WORK_DIR/save_cutter
    aarch64-linux-gnu-g++ -static -O2 -std=c++17 -Wall -Wextra -Werror \
        "$power_loss_dir/save_cutter.cpp" -o "$SAVE_CUTTER"
    arm64_static_is_static "$SAVE_CUTTER"
}

# The SD slot's regulator and controller, ext4 and what it needs, device-mapper and dm-flakey.
add_card_modules() {
    local kdir=${SPI_IMX_KO%/drivers/spi/spi-imx.ko} module
    for module in drivers/regulator/fixed drivers/mmc/host/sdhci drivers/mmc/host/cqhci \
        drivers/mmc/host/sdhci-pltfm drivers/mmc/host/sdhci-esdhc-imx lib/crc16 fs/mbcache \
        fs/jbd2/jbd2 crypto/crc32c_generic fs/ext4/ext4 drivers/dax/dax drivers/md/dm-mod \
        drivers/md/dm-flakey; do
        BOARD_EXTRA_MODULES+=("$kdir/$module.ko")
    done
}

# card_boot NAME IMAGE APPEND: one boot of the board with IMAGE as its SD card (the SD slot is the
# second controller, usdhc2); the console goes to NAME.console, the files the guest sends to
# results/NAME/. The board keeps one CPU: on four, which take turns on the instruction-counting
# clock, 7 cuts at events that the listing boot saw found "no cut (the point was not reached)",
# and the stage took 237 s instead of 87.
card_boot() {
    local name=$1 image=$2 append=$3
    BOARD_CPUS=1 board_boot "$WORK_DIR/$name.console" "$KERNEL_IMAGE" "$INITRAMFS" "$PATCHED_DTB" "$append" \
        -icount shift=0,sleep=off -drive "if=sd,bus=1,file=$image,format=raw"
    console_demux "$WORK_DIR/$name.console" "$WORK_DIR/results/$name"
}

# recover IMAGE OUT: writes to OUT a copy of IMAGE with its journal replayed, as the next mount
# would do it.
recover() {
    cp "$1" "$2"
    local status=0
    e2fsck -fy -E journal_only "$2" >/dev/null 2>&1 || status=$?
    # 1: the journal was replayed.
    [ "$status" -le 1 ]
}

fsck_clean() { e2fsck -fn "$1" >"$1.fsck" 2>&1; }

# card_files IMAGE: "NAME SIZE" for the trace and each temporary in the card's root directory.
card_files() {
    debugfs -R 'ls -p /' "$1" 2>/dev/null \
        | awk -F/ -v t="$TRACE" '$6 == t || ($6 ~ "^" t "\\.[A-Za-z0-9]{6}$") { print $6, $7 }'
}

card_dump() { debugfs -R "dump /$2 $3" "$1" >/dev/null 2>&1; }

# whole_new FILE CKSUM LINES: FILE is byte for byte the text the save wrote (its cksum(1) value
# CKSUM), jitter_report accepts it, and it has LINES lines (one more or less: boots differ by a
# few instructions, and so by a period).
whole_new() {
    [ -s "$1" ] && [ "$(cksum <"$1" | cut -d' ' -f1)" = "$2" ] && trace_sound "$1" \
        && in_range "$(line_count "$1")" $(($3 - 1)) $(($3 + 1))
}

# phase_of LAST DELAY EVENTS: the phase of the save a cut landed in, from the last event of the
# saving thread before the cut, the cut's delay, and the events of an uncut save in their order.
phase_of() {
    local last=$1 delay=$2 events=$3
    awk -v last="$last" -v delay="$delay" '
        { index_of[$1] = NR }
        END {
            at = index_of[last]
            if (at == "") { print "unknown"; exit }
            if (delay > 0 && last ~ /^fsync-tmp@entry/) { print "sync"; exit }
            if (delay > 0 && last ~ /^fsync-dir@entry/) { print "dirsync"; exit }
            if (at < index_of["write-tmp@entry#1"]) print "before-writes"
            else if (at <= index_of["fsync-tmp@entry#1"]) print "writes"
            else if (at <= index_of["renameat@entry#1"]) print "sync-rename"
            else if (at <= index_of["fsync-dir@entry#1"]) print "rename-dirsync"
            else print "after"
        }' "$events"
}

# cut_points EVENTS: the cuts for one set of mount options, "EVENT[+US]" a line, from the events
# of an uncut save and their times: the save's first steps, each write, five points inside the
# temporary's sync, every step from there to the directory's sync, two points inside that, and
# the end of the program, once at once and once after the journal's own commit.
cut_points() {
    awk -v after="$AFTER_COMMIT_US" '
        { name[NR] = $1; t[$1] = $2 }
        function inside(event, n, k, span) {
            span = (t[exit_of(event)] - t[event]) / 1000
            for (k = 1; k <= n; k++) printf "%s+%d\n", event, span * k / (n + 1) + 1
        }
        function exit_of(event) { sub(/@entry/, "@exit", event); return event }
        END {
            print "signal#1"
            for (i = 1; i <= NR; i++) {
                e = name[i]
                if (e ~ /^(newfstatat|fchown-tmp|fchmod-tmp)@entry#1$/ \
                    || e ~ /^write-tmp@(entry|exit)#/ \
                    || e ~ /^(fsync|close)-(tmp|dir)@(entry|exit)#1$/ \
                    || e ~ /^renameat@(entry|exit)#1$/ || e == "exit_group@entry#1")
                    print e
            }
            inside("fsync-tmp@entry#1", 5)
            inside("fsync-dir@entry#1", 2)
            printf "exit_group@entry#1+%d\n", after
        }' "$1"
}

# cut_one MOUNT POINT DIR [SKIP]: one cut on a copy of the card, the save skipping the call SKIP if
# given; writes to DIR/outcome "PHASE|OUTCOME|LEFTOVER", the leftover temporaries' names to
# DIR/leftover-names, and keeps the cut card as DIR/card.img.
cut_one() {
    local mount=$1 point=$2 dir=$3 skip=${4:-} name
    name=${dir#"$WORK_DIR/"}
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$SEED_IMAGE" "$dir/card.img"
    card_boot "$name" "$dir/card.img" \
        "role=cut run_seconds=$RUN_SECONDS mount_opts=$mount cut=$point${skip:+ skip=$skip}" \
        2>"$dir/boot.log"
    local cut
    cut=$(cut_line "$dir")
    if [ -z "$cut" ]; then
        echo "none|other: no cut (the point was not reached)|" >"$dir/outcome"
        return 0
    fi
    local last written cksum delay
    [[ $cut =~ \ last=([^ ]*)\ written=([0-9]*)\ cksum=([0-9]*) ]] || true
    last=${BASH_REMATCH[1]:-none} written=${BASH_REMATCH[2]:-0} cksum=${BASH_REMATCH[3]:-0}
    delay=${point#*+}
    [ "$delay" != "$point" ] || delay=0
    local phase outcome leftover=""
    phase=$(phase_of "$last" "$delay" "$WORK_DIR/events-$(mount_tag "$mount")")
    if ! recover "$dir/card.img" "$dir/recovered.img"; then
        outcome="other: the journal cannot be replayed"
    elif ! fsck_clean "$dir/recovered.img"; then
        outcome="other: e2fsck -fn finds errors"
    else
        local files file size
        files=$(card_files "$dir/recovered.img")
        if ! grep -q "^$TRACE " <<<"$files"; then
            outcome="other: no $TRACE"
        else
            card_dump "$dir/recovered.img" "$TRACE" "$dir/$TRACE"
            if cmp -s "$dir/$TRACE" "$OLD_TRACE"; then
                outcome=old
            elif [ ! -s "$dir/$TRACE" ]; then
                outcome="other: empty"
            elif [ "$written" -gt 0 ] && whole_new "$dir/$TRACE" "$cksum" "$NEW_LINES"; then
                outcome=new
            else
                outcome="other: neither trace ($(stat -c %s "$dir/$TRACE") bytes,"
                outcome+=" $(line_count "$dir/$TRACE") lines)"
            fi
        fi
        while read -r file size; do
            if [ -z "$file" ] || [ "$file" = "$TRACE" ]; then
                continue
            fi
            card_dump "$dir/recovered.img" "$file" "$dir/leftover"
            if [ "$size" = 0 ]; then
                leftover="empty"
            elif whole_new "$dir/leftover" "$cksum" "$NEW_LINES"; then
                leftover="whole new trace"
            else
                leftover="$size bytes"
            fi
            echo "$file" >>"$dir/leftover-names"
        done <<<"$files"
    fi
    echo "$phase|$outcome|$leftover" >"$dir/outcome"
}

# cut_line DIR: the line save_cutter sent at the cut of DIR (the boot's console is DIR.console),
# "===CUT EVENT+US last=STEP written=BYTES cksum=CRC===", or nothing.
cut_line() { tr -d '\r' <"$1.console" | grep -ao '===CUT .*===' | head -1 || true; }

# cut_last DIR: the step of the save the cut of DIR landed in.
cut_last() { cut_line "$1" | sed 's/.* last=\([^ ]*\) .*/\1/'; }

mount_tag() { tr ',=' '__' <<<"$1"; }

# Runs the commands on standard input, one a line, PARALLEL_BOOTS at a time. Each writes what it
# found to files; a command that stops half-way leaves them missing, which its report counts as a
# failure.
run_parallel() {
    local line running=0
    while IFS= read -r line; do
        if [ "$running" -ge "$PARALLEL_BOOTS" ]; then
            wait -n || true
            running=$((running - 1))
        fi
        (set +e; eval "$line") &
        running=$((running + 1))
    done
    wait
}

# The points of the save where the card starts failing every write.
FAULT_POINTS=(write-tmp@entry#1 fsync-tmp@entry#1 fsync-dir@entry#1)

# fault_one POINT DIR: a run whose card fails every write from the event POINT of its save on;
# writes DIR/outcome "STATUS|SAVE_ERROR|FSCK|OLD_KEPT".
fault_one() {
    local point=$1 dir=$2 name
    name=${dir#"$WORK_DIR/"}
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$SEED_IMAGE" "$dir/card.img"
    card_boot "$name" "$dir/card.img" "role=fault run_seconds=$RUN_SECONDS cut=$point" \
        2>"$dir/boot.log"
    local r=$WORK_DIR/results/$name/out status error fsck=no kept=no
    status=$(cat "$r/status" 2>/dev/null || echo none)
    error=$(grep -m1 "^\[ERROR\] cannot save $TRACE: " "$r/stdout" 2>/dev/null || echo none)
    if recover "$dir/card.img" "$dir/recovered.img" && fsck_clean "$dir/recovered.img"; then
        fsck=yes
        card_dump "$dir/recovered.img" "$TRACE" "$dir/$TRACE" && cmp -s "$dir/$TRACE" "$OLD_TRACE" \
            && kept=yes
    fi
    echo "$status|$error|$fsck|$kept" >"$dir/outcome"
}

# The control: a save that skips the sync of its temporary, cut after the directory's sync, on a
# card mounted without auto_da_alloc. Its new name is on disk but its data never was.
CONTROL_MOUNT=data=writeback,noauto_da_alloc
CONTROL_POINT=fsync-dir@exit#1
CONTROL_SKIP=fsync-tmp

# A cut made twice, to show that a seed replays: the return of the temporary's sync with default
# options, after which the card holds the whole temporary and not yet its rename. Only a cut at an
# event replays; one some microseconds after it lands wherever the card's writes have got to.
REPLAY_POINT=fsync-tmp@exit#1
replay_original() { grep -lx "$REPLAY_POINT" "$WORK_DIR/cut/defaults"/*.point; }

add_other_jobs() {
    local point i=0
    for point in "${FAULT_POINTS[@]}"; do
        i=$((i + 1))
        printf 'fault_one %q %q\n' "$point" "$WORK_DIR/fault/$i" >>"$1"
    done
    {
        printf 'NEW_LINES=%s cut_one %q %q %q %q\n' "$NEW_LINES" "$CONTROL_MOUNT" "$CONTROL_POINT" \
            "$WORK_DIR/control" "$CONTROL_SKIP"
        printf 'NEW_LINES=%s cut_one defaults %q %q\n' "$NEW_LINES" "$(cat "$(replay_original)")" \
            "$WORK_DIR/replay"
        printf 'RUN_SECONDS=%s NEW_LINES=%s cut_one defaults %q %q\n' "$LONG_RUN_SECONDS" \
            "$NEW_LINES" "$LONG_RUN_POINT" "$WORK_DIR/long"
    } >>"$1"
}

report_long_run() {
    local phase result leftover
    IFS='|' read -r phase result leftover <"$WORK_DIR/long/outcome" || result=none
    echo "a ${LONG_RUN_SECONDS} s run, past the journal's own commit, cut at $LONG_RUN_POINT"
    check "the old trace ($result), and its empty temporary beside it (${leftover:-none})" \
        test "$result|$leftover" = "old|empty"
}

report_replay() {
    local original
    original=$(replay_original)
    echo "the cut 'defaults $(cat "$original")' made again"
    check "the same phase of the save and outcome: $(cat "$WORK_DIR/replay/outcome" 2>/dev/null)" \
        cmp -s "${original%.point}/outcome" "$WORK_DIR/replay/outcome"
    check "the same last step of the saving thread" \
        test "$(cut_last "${original%.point}")" = "$(cut_last "$WORK_DIR/replay")"
}

# recheck_one CUT_DIR MOUNT DIR: boots the card as the cut left it (its journal not replayed),
# where the next run is to name the cut's leftover temporaries; writes DIR/outcome
# "STATUS|NAMED|FSCK|NEW_WHOLE|KEPT".
recheck_one() {
    local cut_dir=$1 mount=$2 dir=$3 name
    name=${dir#"$WORK_DIR/"}
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$cut_dir/card.img" "$dir/card.img"
    card_boot "$name" "$dir/card.img" "role=plain run_seconds=$OLD_RUN_SECONDS mount_opts=$mount" \
        2>"$dir/boot.log"
    local r=$WORK_DIR/results/$name/out status named=yes fsck=no whole=no kept=yes leftover
    status=$(cat "$r/status" 2>/dev/null || echo none)
    while read -r leftover; do
        grep -qx "\[WARN\] leftover of an unfinished save: $leftover" "$r/stdout" 2>/dev/null \
            || named=no
        grep -q " $leftover\$" "$r/listing" 2>/dev/null || kept=no
    done <"$cut_dir/leftover-names"
    if fsck_clean "$dir/card.img"; then
        fsck=yes
        card_dump "$dir/card.img" "$TRACE" "$dir/$TRACE" && trace_sound "$dir/$TRACE" \
            && in_range "$(line_count "$dir/$TRACE")" $((OLD_LINES - 1)) $((OLD_LINES + 1)) \
            && whole=yes
    fi
    echo "$status|$named|$fsck|$whole|$kept" >"$dir/outcome"
}

PHASES=(before-writes writes sync sync-rename rename-dirsync dirsync after)

# report_cuts MOUNT...: each cut's outcome with its seed, then the table of outcomes per phase.
report_cuts() {
    local mount tag dir point outcome phase result leftover total=0
    declare -A count
    for mount in "$@"; do
        tag=$(mount_tag "$mount")
        echo "cuts with mount options $mount (each one's seed: the options and the event," \
            "as SPI_JITTER_POWERLOSS_REPLAY takes them)"
        for dir in "$WORK_DIR/cut/$tag"/*.point; do
            point=$(cat "$dir")
            dir=${dir%.point}
            outcome=$(cat "$dir/outcome" 2>/dev/null || echo "none|other: no outcome (see $dir)|")
            IFS='|' read -r phase result leftover <<<"$outcome"
            total=$((total + 1))
            local kind=other
            case $result in old | new) kind=$result ;; esac
            count[$tag,$phase,$kind]=$((${count[$tag,$phase,$kind]:-0} + 1))
            if [ -n "$leftover" ]; then
                count[$tag,$phase,leftover]=$((${count[$tag,$phase,leftover]:-0} + 1))
            fi
            check "'$mount $point': $phase, $result${leftover:+, leftover temporary: $leftover}" \
                test "$kind" != other
        done
    done
    [ -n "${SPI_JITTER_POWERLOSS_REPLAY:-}" ] || check "at least 50 cuts ($total)" test "$total" -ge 50
    echo
    printf '%-32s %-15s %5s %5s %5s %5s  %s\n' "mount options" phase cuts old new other \
        "leftover temporary"
    for mount in "$@"; do
        tag=$(mount_tag "$mount")
        for phase in "${PHASES[@]}" unknown none; do
            local old=${count[$tag,$phase,old]:-0} new=${count[$tag,$phase,new]:-0}
            local other=${count[$tag,$phase,other]:-0} left=${count[$tag,$phase,leftover]:-0}
            # A cut whose phase is unknown, or that never came, is listed only where there is one.
            if [ $((old + new + other)) -eq 0 ] \
                && { [ "$phase" = unknown ] || [ "$phase" = none ]; }; then
                continue
            fi
            printf '%-32s %-15s %5d %5d %5d %5d  %d\n' "$mount" "$phase" $((old + new + other)) \
                "$old" "$new" "$other" "$left"
        done
    done
    echo
}

report_faults() {
    local i=0 point status error fsck kept
    echo "the card fails every write from a point of the save on (dm-flakey error_writes)"
    for point in "${FAULT_POINTS[@]}"; do
        i=$((i + 1))
        IFS='|' read -r status error fsck kept <"$WORK_DIR/fault/$i/outcome" \
            || { status=none error=none fsck=no kept=no; }
        echo "  from $point: $error"
        check "from $point: a cannot-save error line" test "$error" != none
        check "from $point: exit status 1 ($status)" test "$status" = 1
        check "from $point: e2fsck -fn clean after the journal's replay" test "$fsck" = yes
        check "from $point: the old trace kept byte for byte" test "$kept" = yes
    done
}

report_control() {
    local phase result leftover
    IFS='|' read -r phase result leftover <"$WORK_DIR/control/outcome" || result=none
    echo "control: the save without the sync of its temporary, cut at $CONTROL_POINT" \
        "with $CONTROL_MOUNT"
    check "the checks see the loss: $phase, $result" \
        test "$phase" != none -a "$result" != old -a "$result" != new -a "$result" != none
}

# After the cuts: for each set of mount options, the card of up to two cuts that left a
# temporary, and that of the long run, booted again.
report_rechecks() {
    local jobs=$WORK_DIR/recheck-jobs mount tag n dir
    printf 'recheck_one %q defaults %q\n' "$WORK_DIR/long" "$WORK_DIR/recheck/long" >"$jobs"
    for mount in "${MOUNT_SETS[@]}"; do
        tag=$(mount_tag "$mount")
        n=0
        for dir in "$WORK_DIR/cut/$tag"/*; do
            if [ ! -s "$dir/leftover-names" ] || [ "$n" -ge 2 ]; then
                continue
            fi
            n=$((n + 1))
            printf 'recheck_one %q %q %q\n' "$dir" "$mount" "$WORK_DIR/recheck/$tag-${dir##*/}" \
                >>"$jobs"
        done
    done
    echo "the next run on a card a cut left a temporary on"
    check "cuts that left a temporary: $(($(wc -l <"$jobs") - 1)), and the long run" \
        test "$(wc -l <"$jobs")" -gt 1
    run_parallel <"$jobs"
    local line status named fsck whole kept
    while read -r line; do
        dir=${line##* }
        IFS='|' read -r status named fsck whole kept <"$dir/outcome" \
            || { status=none named=no fsck=no whole=no kept=no; }
        check "${dir##*/}: exit status 0 ($status)" test "$status" = 0
        check "${dir##*/}: the leftover named by a [WARN] line" test "$named" = yes
        check "${dir##*/}: the leftover kept" test "$kept" = yes
        check "${dir##*/}: e2fsck -fn clean after the guest's own recovery and unmount" \
            test "$fsck" = yes
        check "${dir##*/}: the run's trace whole" test "$whole" = yes
    done <"$jobs"
}


# make_seed_card: a fresh ext4 card (4 KiB blocks, as on a real card) on which the program has
# saved a whole trace; sets SEED_IMAGE, OLD_TRACE and OLD_LINES.
make_seed_card() {
    SEED_IMAGE=$WORK_DIR/seed.img
    rm -f "$SEED_IMAGE"
    # The image is made first: mkfs.ext4 tells of a file it creates, even when quiet. QEMU's SD
    # card takes a size that is a power of 2.
    truncate -s 32M "$SEED_IMAGE"
    mkfs.ext4 -q -b 4096 -L card "$SEED_IMAGE"
    log "booting seed (the earlier trace, ${OLD_RUN_SECONDS} s)"
    card_boot seed "$SEED_IMAGE" "role=plain run_seconds=$OLD_RUN_SECONDS"
    OLD_TRACE=$WORK_DIR/old.csv
    card_dump "$SEED_IMAGE" "$TRACE" "$OLD_TRACE" || true
    OLD_LINES=$(line_count "$OLD_TRACE")
}

# events_boot MOUNT: one uncut save under the cutter, which lists its events with their times in
# WORK_DIR/events-TAG; checks that run and sets NEW_LINES to its line count.
events_boot() {
    local mount=$1 tag
    tag=$(mount_tag "$mount")
    cp "$SEED_IMAGE" "$WORK_DIR/events-$tag.img"
    card_boot "events-$tag" "$WORK_DIR/events-$tag.img" \
        "role=events run_seconds=$RUN_SECONDS mount_opts=$mount"
    local r=$WORK_DIR/results/events-$tag/out
    cp "$r/events" "$WORK_DIR/events-$tag" 2>/dev/null || : >"$WORK_DIR/events-$tag"
    card_dump "$WORK_DIR/events-$tag.img" "$TRACE" "$WORK_DIR/new-$tag.csv" || true
    NEW_LINES=$(line_count "$WORK_DIR/new-$tag.csv")
    echo "mount options $mount: an uncut save ($NEW_LINES lines)"
    check "exit status 0" file_is "$r/status" 0
    check "e2fsck -fn: clean after the unmount" fsck_clean "$WORK_DIR/events-$tag.img"
    check "jitter_report accepts the new trace $(trace_violation "$WORK_DIR/new-$tag.csv")" \
        trace_sound "$WORK_DIR/new-$tag.csv"
    check "the save's events listed, from the signal to the program's end" \
        grep -q '^exit_group@entry#1 ' "$WORK_DIR/events-$tag"
}

main() {
    local started=$SECONDS will_download=0
    board_guest_debs_cached "$CACHE_DIR" || will_download=1
    provision_board_host "$will_download"
    deps_require e2fsprogs
    board_fetch_guest_debs "$CACHE_DIR" "$WORK_DIR/apt-download.log"
    board_unpack_guest_debs "$CACHE_DIR"
    PATCHED_DTB=$WORK_DIR/imx8mp-evk-spidev.dtb
    board_patch_device_tree "$KERNEL_DTB" "$PATCHED_DTB"
    arm64_static_build "$BUILD_DIR/arm64-static"
    build_save_cutter
    host_jitter_report_build "$BUILD_DIR/host"
    add_card_modules
    INITRAMFS=$WORK_DIR/initramfs.cpio.gz
    board_make_initramfs "$INITRAMFS" "$power_loss_dir/init.sh" "$STATIC_SPI_JITTER" "$SAVE_CUTTER"

    make_seed_card
    echo "the card: ext4, a whole earlier trace ($OLD_LINES lines)"
    check "e2fsck -fn: clean" fsck_clean "$SEED_IMAGE"
    check "jitter_report accepts the earlier trace $(trace_violation "$OLD_TRACE")" \
        trace_sound "$OLD_TRACE"

    local sets=("${MOUNT_SETS[@]}") replay_point=""
    if [ -n "${SPI_JITTER_POWERLOSS_REPLAY:-}" ]; then
        sets=("${SPI_JITTER_POWERLOSS_REPLAY%% *}")
        replay_point=${SPI_JITTER_POWERLOSS_REPLAY#* }
    fi
    local mount tag jobs=$WORK_DIR/jobs
    : >"$jobs"
    for mount in "${sets[@]}"; do
        tag=$(mount_tag "$mount")
        events_boot "$mount"
        local point i=0 dir
        rm -rf "$WORK_DIR/cut/$tag"
        mkdir -p "$WORK_DIR/cut/$tag"
        while read -r point; do
            i=$((i + 1))
            dir=$WORK_DIR/cut/$tag/$(printf %02d $i)
            echo "$point" >"$dir.point"
            printf 'NEW_LINES=%s cut_one %q %q %q\n' "$NEW_LINES" "$mount" "$point" "$dir" >>"$jobs"
        done < <(if [ -n "$replay_point" ]; then
            echo "$replay_point"
        else
            cut_points "$WORK_DIR/events-$tag"
        fi)
    done
    [ -n "$replay_point" ] || add_other_jobs "$jobs"
    log "$(wc -l <"$jobs") boots, $PARALLEL_BOOTS at a time"
    local boots_started=$SECONDS
    run_parallel <"$jobs"
    log "they took $((SECONDS - boots_started)) s"

    report_cuts "${sets[@]}"
    if [ -z "$replay_point" ]; then
        report_faults
        report_control
        report_replay
        report_long_run
        report_rechecks
    fi
    log "whole test took $((SECONDS - started)) s"
    echo "power-loss: $PASSED passed, $FAILED failed"
    [ "$FAILED" = 0 ]
}

main
