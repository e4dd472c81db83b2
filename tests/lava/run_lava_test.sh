#!/usr/bin/env bash
# The LAVA test definition in lava/ run by LAVA's own dispatcher (lava-run, no LAVA server) on
# the emulated imx8mp-evk board: Debian's arm64 kernel, a busybox ramdisk holding the static arm64
# spi_jitter, the dynamic arm64 jitter_report with kernel-trace support and its libraries,
# spi_jitter_record, spi_jitter_system, rt_hog and Debian's arm64 trace-cmd, the kernel's own
# spi-imx and spidev drivers. One job runs the definition four times: with limits no run can
# exceed under a small background load of ours, with an execution time limit of 1 us, with
# KERNEL_TRACE "1" (the run recorded by spi_jitter_record) beside the kernel-trace stage's known
# disturber, rt_hog, which the explanation must name, and with KERNEL_TRACE "worst" (only the
# kernel's snapshot of the worst period kept) beside it too, whose verdict must name it; the
# checks read the results the dispatcher parsed from the board's lava-test-case calls.
#
# Usage: run_lava_test.sh [--build-dir DIR] [--cache-dir DIR]
#   --build-dir  where the ramdisk, the job and its logs go (default: build-lava-test under the
#                repository); the static arm64 programs go to $SPI_JITTER_ARM64_STATIC_DIR, else
#                arm64-static under it
#   --cache-dir  downloaded Debian packages, unpacked, kept between runs
#                (default: $SPI_JITTER_LAVA_CACHE, else lava-cache under the build dir)
#
# The host is prepared by tests/shlib/provision.sh and provision_lava_host below (which say what
# they change); not root, or something missing without root, the test is skipped with exit
# status 77. Exit status 0 when every check passes, 1 when one fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lava_dir=$repo/tests/lava
# shellcheck source=tests/shlib/board.sh
. "$repo/tests/shlib/board.sh"
# shellcheck source=tests/ktrace/board.sh
. "$repo/tests/ktrace/board.sh"
# shellcheck source=tests/shlib/arm64_trace_libs.sh
. "$repo/tests/shlib/arm64_trace_libs.sh"

board_stage_dirs "$0" build-lava-test lava-cache lava "${SPI_JITTER_LAVA_CACHE:-}" "$@"

# Seconds of each spi_jitter run on the board: some 2,000 periods.
RUN_SECONDS=5
# Limits no emulated run comes near, and one no run can meet.
GENEROUS_LIMIT_US=1000000
TOO_LOW_EXEC_LIMIT_US=1
# The first run's background load: a shell reading a kernel table over and over.
BACKGROUND_CMD='while :; do cat /proc/interrupts > /dev/null; done'
# The names of the two runs of the definition in the job.
WITHIN_LIMITS=spi-jitter
EXEC_LIMIT_TOO_LOW=spi-jitter-exec-limit-too-low
KERNEL_TRACED=spi-jitter-kernel-trace
KERNEL_WORST=spi-jitter-kernel-worst
# The SD controller QEMU attaches -drive if=sd to; the EVK's device tree leaves it disabled.
USDHC1=/soc@0/bus@30800000/mmc@30b40000
# Debian's own interpreter, with the modules lava-dispatcher installs, whatever PATH puts first.
PYTHON=/usr/bin/python3
# Wall-clock limit of the whole job; LAVA's own timeouts end it earlier.
JOB_TIMEOUT_S=900

log() { echo "lava-test: $*"; }
die() { echo "lava-test: error: $*" >&2; exit 1; }

# The board's host tools (tests/shlib/provision.sh), then LAVA's dispatcher. lava-dispatcher pulls
# in libguestfs, which wants qemu-system-x86 at the version of the backports QEMU the board needs,
# so that comes from bookworm-backports first. As root, and only where something is missing, this
# installs those packages; not root, the test is skipped.
provision_lava_host() {
    local will_download=$1
    provision_board_host "$will_download"
    command -v lava-run > /dev/null && "$PYTHON" -c 'import jinja2, yaml, guestfs' 2> /dev/null \
        && [ -z "$(deps_missing git)" ] && return 0
    [ -z "$(deps_missing qemu-system-x86)" ] || deps_install -t bookworm-backports qemu-system-x86
    deps_require lava-dispatcher python3-jinja2 git
}

# The packages this test adds to the board's, downloaded into the cache and never installed: an
# amd64 kernel for libguestfs' appliance (which builds LAVA's overlay disk) and lava-server for its
# device-type templates.
lava_packages=(kernel:amd64 lava-server)

# Sets DEVICE_TYPES and the SUPERMIN_ variables that point libguestfs at the unpacked host kernel
# instead of one installed in /boot.
unpack_lava_debs() {
    local host server
    host=$(debs_unpack "$CACHE_DIR" kernel:amd64)
    server=$(debs_unpack "$CACHE_DIR" lava-server)
    DEVICE_TYPES=$server/usr/share/lava-server/device-types
    SUPERMIN_KERNEL=$(ls "$host"/boot/vmlinuz-*)
    SUPERMIN_MODULES=$(ls -d "$host"/lib/modules/*)
    SUPERMIN_KERNEL_VERSION=$(basename "$SUPERMIN_MODULES")
    # supermin reads the modules' dependencies, which the package leaves to depmod.
    [ -f "$SUPERMIN_MODULES/modules.dep" ] || depmod -b "$host" "$SUPERMIN_KERNEL_VERSION"
    export SUPERMIN_KERNEL SUPERMIN_MODULES SUPERMIN_KERNEL_VERSION
    [ -f "$DEVICE_TYPES/qemu.jinja2" ] || die "no qemu device type in $server"
    log "host kernel for libguestfs $SUPERMIN_KERNEL_VERSION"
}

# The system test's device tree (/dev/spidev1.0 on ECSPI2), and the first SD controller enabled
# with a card that is always present, where QEMU puts LAVA's overlay disk.
patch_device_tree() {
    PATCHED_DTB=$WORK_DIR/imx8mp-evk-lava.dtb
    board_patch_device_tree "$KERNEL_DTB" "$PATCHED_DTB"
    fdtput -t s "$PATCHED_DTB" "$USDHC1" status okay
    fdtput -t s "$PATCHED_DTB" "$USDHC1" non-removable ""
    fdtput -t u "$PATCHED_DTB" "$USDHC1" bus-width 4
}

# The dynamic arm64 jitter_report with kernel-trace support, built against Debian's arm64
# libraries (tests/shlib/arm64_trace_libs.sh) without a RUNPATH, as the package installs it; sets
# DYNAMIC_JITTER_REPORT.
build_dynamic_jitter_report() {
    local dir=$BUILD_DIR/arm64-kernel-trace lib
    arm64_trace_root "$CACHE_DIR"
    lib=$ARM64_TRACE_ROOT/usr/lib/aarch64-linux-gnu
    # shellcheck disable=SC2046 # the environment's words
    if ! { $(arm64_trace_cmake_env) cmake -S "$repo" -B "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DJITTER_REPORT_KERNEL_TRACE=ON -DCMAKE_FIND_ROOT_PATH="$ARM64_TRACE_ROOT" \
        -DCMAKE_SKIP_RPATH=ON -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$lib" \
        && cmake --build "$dir" --target jitter_report -j "$(nproc)"; } > "$dir.log" 2>&1; then
        cat "$dir.log" >&2
        die "cannot build the dynamic arm64 jitter_report"
    fi
    DYNAMIC_JITTER_REPORT=$dir/tools/jitter_report/jitter_report
}

# lava_jitter_report_archive OUT: a gzipped cpio archive of the dynamic jitter_report in /bin and
# the libraries it needs beyond those of trace-cmd's archive, to follow it in the ramdisk.
lava_jitter_report_archive() {
    local out=$1 root=$1.d usrlib=usr/lib/aarch64-linux-gnu lib=lib/aarch64-linux-gnu package
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/$usrlib" "$root/$lib"
    cp "$DYNAMIC_JITTER_REPORT" "$root/bin/"
    cp -a "$ARM64_TRACE_ROOT/$usrlib"/libtracecmd.so.1* "$root/$usrlib/"
    for package in libstdc++6:arm64 libgcc-s1:arm64; do
        cp -a "$(debs_unpack "$CACHE_DIR" "$package")/." "$root/"
    done
    cp -a "$TRACE_CMD_ROOT/$lib/libm.so.6" "$root/$lib/"
    rm -rf "${root:?}/usr/share"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$out"
}

# The system test's ramdisk with the static spi_jitter, spi_jitter_record, spi_jitter_system and
# rt_hog (on PATH in /bin) and this
# test's init, which also loads the SD card and ext4 drivers from beside the controller driver;
# then Debian's arm64 trace-cmd, as on the kernel-trace stage's board.
make_ramdisk() {
    local modules=${SPI_IMX_KO%/kernel/drivers/spi/spi-imx.ko} module
    BOARD_EXTRA_MODULES=()
    for module in crc32c_generic cqhci sdhci sdhci-pltfm sdhci-esdhc-imx crc16 mbcache jbd2 ext4; do
        BOARD_EXTRA_MODULES+=("$(find "$modules/kernel" -name "$module.ko" | head -1)")
        [ -n "${BOARD_EXTRA_MODULES[-1]}" ] || die "module $module not in $modules"
    done
    RAMDISK=$WORK_DIR/ramdisk.cpio.gz
    aarch64-linux-gnu-g++ -static -O2 -std=c++17 -Wall -Wextra -Wpedantic \
        "$repo/tests/ktrace/rt_hog.cpp" -o "$WORK_DIR/rt_hog"
    board_make_initramfs "$RAMDISK.board" "$lava_dir/init.sh" "$STATIC_SPI_JITTER" \
        "$repo/tools/spi_jitter_record/spi_jitter_record" \
        "$repo/tools/spi_jitter_system/spi_jitter_system" "$WORK_DIR/rt_hog"
    ktrace_unpack_trace_cmd "$CACHE_DIR" "$WORK_DIR/trace-cmd"
    ktrace_trace_cmd_archive "$RAMDISK.trace-cmd"
    lava_jitter_report_archive "$RAMDISK.jitter_report"
    cat "$RAMDISK.board" "$RAMDISK.trace-cmd" "$RAMDISK.jitter_report" > "$RAMDISK"
    rm "$RAMDISK.board" "$RAMDISK.trace-cmd" "$RAMDISK.jitter_report"
}

# LAVA fetches test definitions from a git repository: a one-commit repository of the working
# tree's lava/ folder, so that what runs is what is checked out, committed or not.
make_definition_repository() {
    DEFINITIONS=$WORK_DIR/definitions.git
    rm -rf "$DEFINITIONS"
    mkdir -p "$DEFINITIONS"
    cp -r "$repo/lava" "$DEFINITIONS/lava"
    git -C "$DEFINITIONS" init -q
    git -C "$DEFINITIONS" add lava
    git -C "$DEFINITIONS" -c user.name=lava-test -c user.email=lava-test@localhost \
        commit -q -m "lava/ of the working tree"
}

render_device() {
    DEVICE=$WORK_DIR/imx8mp-evk.yaml
    "$PYTHON" - "$lava_dir" "$DEVICE_TYPES" > "$DEVICE" <<'EOF'
import sys
import jinja2

environment = jinja2.Environment(loader=jinja2.FileSystemLoader(sys.argv[1:]), trim_blocks=True)
print(environment.get_template("imx8mp-evk.jinja2").render())
EOF
}

# definition NAME MAX_JITTER_US MAX_EXEC_US [BACKGROUND_CMD [KERNEL_TRACE]]: one run of the test
# definition in the job.
definition() {
    cat <<EOF
    - repository: $DEFINITIONS
      from: git
      path: lava/spi-jitter.yaml
      name: $1
      parameters:
        RUN_SECONDS: "$RUN_SECONDS"
        MAX_JITTER_US: "$2"
        MAX_EXEC_US: "$3"
        BACKGROUND_CMD: "${4:-}"
        KERNEL_TRACE: "${5:-0}"
EOF
}

write_job() {
    JOB=$WORK_DIR/job.yaml
    cat > "$JOB" <<EOF
device_type: qemu
job_name: spi_jitter on the emulated imx8mp-evk
timeouts:
  job: {minutes: 14}
  action: {minutes: 5}
  connection: {minutes: 2}
priority: medium
visibility: public
context:
  arch: arm64
actions:
- deploy:
    timeout: {minutes: 5}
    to: tmpfs
    os: oe
    images:
      kernel:
        image_arg: -kernel {kernel} -append "console=ttymxc1,115200 panic=-1 nokaslr"
        url: file://$KERNEL_IMAGE
      dtb:
        image_arg: -dtb {dtb}
        url: file://$PATCHED_DTB
      ramdisk:
        image_arg: -initrd {ramdisk}
        url: file://$RAMDISK
        compression: gz
- boot:
    timeout: {minutes: 3}
    method: qemu
    media: tmpfs
    prompts: ['spi-board:/# ']
- test:
    timeout: {minutes: 5}
    definitions:
$(definition "$WITHIN_LIMITS" "$GENEROUS_LIMIT_US" "$GENEROUS_LIMIT_US" "$BACKGROUND_CMD")
$(definition "$EXEC_LIMIT_TOO_LOW" "$GENEROUS_LIMIT_US" "$TOO_LOW_EXEC_LIMIT_US")
$(definition "$KERNEL_TRACED" "$GENEROUS_LIMIT_US" "$GENEROUS_LIMIT_US" rt_hog 1)
$(definition "$KERNEL_WORST" "$GENEROUS_LIMIT_US" "$GENEROUS_LIMIT_US" rt_hog worst)
EOF
}

run_job() {
    local started=$SECONDS status=0
    rm -rf "$WORK_DIR/job-output"
    mkdir -p "$CACHE_DIR/guestfs"
    log "running the job under lava-run (log: $WORK_DIR/job.log)"
    # libguestfs' appliance hangs after its firmware under KVM on some virtual machines; the
    # emulator alone takes about 20 s to build the overlay disk. The appliance it builds first
    # (some 700 MB) is kept with the stage's cache.
    LIBGUESTFS_BACKEND_SETTINGS=force_tcg LIBGUESTFS_CACHEDIR=$CACHE_DIR/guestfs \
        board_limited "$JOB_TIMEOUT_S" "$WORK_DIR/job.log" \
        lava-run --job-id "$$" --output-dir "$WORK_DIR/job-output" --device "$DEVICE" "$JOB" \
        || status=$?
    log "lava-run exit status $status after $((SECONDS - started)) s"
}

# job_log results: the dispatcher's results as "definition case result measurement units" lines,
# in the order they were reported; "-" for a missing field.
# job_log target: the lines the board wrote to its console, in order.
# The dispatcher logs one YAML flow mapping a line.
job_log() {
    "$PYTHON" - "$1" "$WORK_DIR/job.log" <<'EOF'
import sys
import yaml

with open(sys.argv[2], encoding="utf-8", errors="replace") as log:
    for line in log:
        try:
            entry = yaml.safe_load(line)
        except yaml.YAMLError:
            continue
        if not isinstance(entry, dict) or entry.get("lvl") != sys.argv[1]:
            continue
        if sys.argv[1] == "target":
            print(entry.get("msg", ""))
            continue
        result = entry.get("msg", {})
        print(" ".join(str(result.get(key, "-")) for key in
                       ("definition", "case", "result", "measurement", "units")))
EOF
}

# schema_valid KIND FILE: FILE passes LAVA's own schema for a job or a test definition.
schema_valid() {
    "$PYTHON" - "$1" "$2" <<'EOF'
import sys
import yaml
from lava_common import schemas
from lava_common.schemas.test import testdef

with open(sys.argv[2], encoding="utf-8") as source:
    document = yaml.safe_load(source)
if sys.argv[1] == "job":
    schemas.validate(document, strict=True, extra_context_variables=[])
else:
    testdef.validate(document)
EOF
}

RESULTS=
# result_field DEFINITION CASE FIELD: the result (3), measurement (4) or units (5) of one case.
result_field() {
    awk -v definition="$1" -v name="$2" -v field="$3" \
        '$1 == definition && $2 == name { print $field; exit }' <<< "$RESULTS"
}
result_is() { [ "$(result_field "$1" "$2" 3)" = "$3" ]; }
cases_of() { awk -v definition="$1" '$1 == definition { print $2 }' <<< "$RESULTS" | tr '\n' ' '; }
failed_cases_of() {
    awk -v definition="$1" '$1 == definition && $3 != "pass" { print $2 }' <<< "$RESULTS" | tr '\n' ' '
}

# Every case the script reports, in its order: the verdicts, the limits' measurements, then the
# measurements the board's jitter_report names (the script's log line of its --lava-cases, "name
# unit" pairs). Set by main from the log.
ALL_CASES=

# measured DEFINITION CASE UNITS: the case carries a measurement in UNITS.
measured() {
    [ "$(result_field "$1" "$2" 5)" = "$3" ] && [[ $(result_field "$1" "$2" 4) =~ ^-?[0-9]+(\.[0-9]+)?$ ]]
}
value() { result_field "$1" "$2" 4; }
same_number() { ordered "$1" "$2" && ordered "$2" "$1"; }
# ordered A B C ...: numbers, each at most the next.
ordered() {
    awk 'BEGIN {
        for (i = 1; i < ARGC; i++) if (ARGV[i] !~ /^-?[0-9]+(\.[0-9]+)?$/) exit 1
        for (i = 2; i < ARGC; i++) if (ARGV[i - 1] + 0 > ARGV[i] + 0) exit 1
    }' "$@"
}

check_measurements() {
    local d=$1 case_name
    for case_name in jitter-p50 jitter-p99 jitter-p99_9 jitter-max jitter-min exec-p99 exec-max; do
        check "$case_name measured in us ($(value "$d" "$case_name"))" measured "$d" "$case_name" us
    done
    check "overruns measured in periods ($(value "$d" overruns))" measured "$d" overruns periods
    check "periods measured in periods ($(value "$d" periods))" measured "$d" periods periods
    local periods grid_points=$((RUN_SECONDS * 1000000 / PERIOD_US))
    periods=$(value "$d" periods)
    # SIGINT comes RUN_SECONDS after the start, later when the host is busy.
    check "periods of a ${RUN_SECONDS} s run: $periods, from $((grid_points / 2)) to $((grid_points * 2))" \
        ordered $((grid_points / 2)) "$periods" $((grid_points * 2))
    check "jitter min <= p50 <= p99 <= p99.9 <= max" ordered "$(value "$d" jitter-min)" \
        "$(value "$d" jitter-p50)" "$(value "$d" jitter-p99)" "$(value "$d" jitter-p99_9)" \
        "$(value "$d" jitter-max)"
    # The exchange moves 8,128 bits at 6 MHz, over 1 ms on the wire; an emulated controller
    # finishes sooner, but never in no time.
    check "execution time 0 < p99 <= max" ordered 1 "$(value "$d" exec-p99)" "$(value "$d" exec-max)"
    check "overruns at most the periods" ordered 0 "$(value "$d" overruns)" "$periods"
}

main() {
    local started=$SECONDS will_download=0
    # The dispatcher keeps each job's files under /var/lib/lava/dispatcher and builds LAVA's
    # overlay disk with libguestfs as root.
    [ "$(id -u)" = 0 ] || skip "lava-run needs root"
    board_guest_debs_cached "$CACHE_DIR" "${lava_packages[@]}" "${ktrace_guest_packages[@]}" \
        "${arm64_trace_packages[@]}" libstdc++6:arm64 libgcc-s1:arm64 \
        || will_download=1
    provision_lava_host "$will_download"
    board_fetch_guest_debs "$CACHE_DIR" "$WORK_DIR/apt-download.log" "${lava_packages[@]}" \
        "${ktrace_guest_packages[@]}" "${arm64_trace_packages[@]}" libstdc++6:arm64 libgcc-s1:arm64
    board_unpack_guest_debs "$CACHE_DIR"
    unpack_lava_debs
    patch_device_tree
    arm64_static_build "$BUILD_DIR/arm64-static"
    build_dynamic_jitter_report
    make_ramdisk
    make_definition_repository
    render_device
    write_job
    run_job
    RESULTS=$(job_log results)
    printf '%s\n' "$RESULTS" > "$WORK_DIR/results.txt"
    # The program's period as the board's jitter_report gives it: the script prints the tool's
    # flat form in the log.
    PERIOD_US=$(job_log target | awk '$1 == "period" && $3 == "us" && !seen++ { print $2 }')
    [[ $PERIOD_US =~ ^[1-9][0-9]*$ ]] || die "the board's log names no period from jitter_report"
    local measurements
    measurements=$(job_log target | sed -n 's/^spi-jitter: measurements, as jitter_report --lava-cases names them: //p' | head -n 1)
    [ -n "$measurements" ] || die "the board's log names no measurements from jitter_report"
    ALL_CASES="run trace-rules max-jitter max-exec max-jitter-us max-exec-us $(awk '{ for (i = 1; i < NF; i += 2) printf "%s ", $i }' <<< "$measurements")"

    echo "the board's system, as spi_jitter_system gives it in the log"
    local target
    target=$(job_log target)
    check "an arm64 machine, the static spi_jitter of this tree" \
        test "$(grep -cxE 'machine aarch64|program-build static|program-version [0-9.]+' <<< "$target")" -ge 3
    check "the system's facts in the flat report" grep -q '^system-kernel-release ' <<< "$target"

    echo "lava/: the files a lab takes"
    check "spi-jitter.yaml passes LAVA's test definition schema" \
        schema_valid definition "$repo/lava/spi-jitter.yaml"
    check "example-job.yaml passes LAVA's job schema" schema_valid job "$repo/lava/example-job.yaml"
    check "the job of this test passes it too" schema_valid job "$JOB"

    # LAVA numbers the definitions of a test action from 0 in its results.
    local within=0_$WITHIN_LIMITS too_low=1_$EXEC_LIMIT_TOO_LOW
    echo "job: deployed, booted, ran the three definitions"
    check "the job completed (lava job: $(result_field lava job 3))" result_is lava job pass
    check "the first definition ran to its end" result_is lava "$within" pass
    check "the second definition ran to its end" result_is lava "$too_low" pass

    echo "definition $WITHIN_LIMITS: limits of $GENEROUS_LIMIT_US us, a background load"
    check "every case reported, in order, background after run: $(cases_of "$within")" \
        test "$(cases_of "$within")" = "run background ${ALL_CASES#run }"
    check "the load ran throughout and was stopped (background: $(result_field "$within" background 3))" \
        result_is "$within" background pass
    check "the board's log says what ran" \
        grep -qF "spi-jitter: background: started '$BACKGROUND_CMD' as process group" "$WORK_DIR/job.log"
    check "every case passed (failed: $(failed_cases_of "$within"))" \
        test -n "$(cases_of "$within")" -a -z "$(failed_cases_of "$within")"
    check "max-jitter-us carries the worst jitter" \
        same_number "$(value "$within" max-jitter-us)" "$(value "$within" jitter-max)"
    check "max-exec-us carries the worst execution time" \
        same_number "$(value "$within" max-exec-us)" "$(value "$within" exec-max)"
    check_measurements "$within"

    echo "definition $EXEC_LIMIT_TOO_LOW: execution time limit of $TOO_LOW_EXEC_LIMIT_US us"
    check "every case reported, in order: $(cases_of "$too_low")" \
        test "$(cases_of "$too_low")" = "$ALL_CASES"
    check "max-exec failed, and nothing else (failed: $(failed_cases_of "$too_low"))" \
        test "$(failed_cases_of "$too_low")" = "max-exec "
    check "max-exec carries no measurement, so that SQUAD keeps it as a failed test" \
        test "$(value "$too_low" max-exec)" = -
    check "max-exec-us carries the worst execution time" \
        same_number "$(value "$too_low" max-exec-us)" "$(value "$too_low" exec-max)"
    check_measurements "$too_low"

    # The board's jitter_report is the dynamic build with kernel-trace support: it explains the
    # run on the board, and the cause that took most from the worst periods is rt_hog.
    local traced=2_$KERNEL_TRACED
    echo "definition $KERNEL_TRACED: KERNEL_TRACE 1, the run recorded by spi_jitter_record beside rt_hog"
    check "the third definition ran to its end" result_is lava "$traced" pass
    check "every case reported, the kernel's after run and background: $(cases_of "$traced")" \
        test "$(cases_of "$traced")" = "run background kernel-trace kernel-trace-explained kernel-lost-events worst-cause ${ALL_CASES#run }"
    check "every case passed (failed: $(failed_cases_of "$traced"))" \
        test -n "$(cases_of "$traced")" -a -z "$(failed_cases_of "$traced")"
    check "kernel-lost-events measured in events ($(value "$traced" kernel-lost-events))" \
        measured "$traced" kernel-lost-events events
    check "worst-cause measured in us ($(value "$traced" worst-cause))" \
        measured "$traced" worst-cause us
    check "worst-cause names the disturber: $(grep -m 1 -o 'spi-jitter: worst-cause: .*' <<< "$target")" \
        grep -qE '^spi-jitter: worst-cause: rt_hog:[0-9]+ \[RT 60\] \(task\), [0-9.]+ us over the worst periods$' \
        <<< "$target"
    check "the log gives each explained period's verdict" \
        grep -qE '^spi-jitter: line [0-9]+: jitter -?[0-9]+ us, lateness [0-9.-]+ us, cause ' <<< "$target"
    # The flight recorder's snapshot: the verdict on the kept period names rt_hog, and the kernel's
    # worst is measured.
    local worst=3_$KERNEL_WORST
    echo "definition $KERNEL_WORST: KERNEL_TRACE worst, the kernel's snapshot of the worst period beside rt_hog"
    check "the fourth definition ran to its end" result_is lava "$worst" pass
    check "every case reported, the kernel's after run and background: $(cases_of "$worst")" \
        test "$(cases_of "$worst")" = "run background kernel-trace kernel-trace-explained kernel-lost-events worst-cause kernel-worst ${ALL_CASES#run }"
    check "every case passed (failed: $(failed_cases_of "$worst"))" \
        test -n "$(cases_of "$worst")" -a -z "$(failed_cases_of "$worst")"
    check "kernel-worst measured in us ($(value "$worst" kernel-worst))" measured "$worst" kernel-worst us
    check "worst-cause names the disturber in the kept period: $(grep -o 'spi-jitter: worst-cause: .* in the kept period.*' <<< "$target" | head -n 1)" \
        grep -qE '^spi-jitter: worst-cause: rt_hog:[0-9]+ \[RT 60\] \(task\), [0-9.]+ us in the kept period, line [0-9]+$' \
        <<< "$target"

    # SQUAD keeps a case with a measurement as a metric only: no failure may carry one.
    check "no failed case carries a measurement: $(awk '$3 == "fail" && $4 != "-"' <<< "$RESULTS" | tr '\n' ' ')" \
        test -z "$(awk '$3 == "fail" && $4 != "-"' <<< "$RESULTS")"

    log "whole test took $((SECONDS - started)) s"
    echo "lava-test: $PASSED passed, $FAILED failed"
    [ "$FAILED" = 0 ]
}

main
