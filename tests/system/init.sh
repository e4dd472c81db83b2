#!/bin/busybox sh
# First process of the emulated board. Runs the scenarios named by the kernel command line
# parameter scenarios= (comma separated), each program run lasting run_seconds= (also from the
# command line), and passes each scenario's files back over the serial
# console, base64-encoded between ===BEGIN scenario/file=== and ===END scenario/file===, then
# powers the board off, which ends the emulator.

# shellcheck source=tests/shlib/guest_init.sh
. /lib/guest_init.sh
guest_start
# This script and all it starts share the program's CPU, where the program's real-time thread
# preempts them at once; the kernel's own threads keep the other CPUs. Where the kernel isolates
# CPUs (isolcpus=) they stay off the program's CPU instead, as on a board set up for sign-off.
[ -n "$(cat /sys/devices/system/cpu/isolated)" ] || taskset -p -c "$GUEST_PROGRAM_CPU" $$ > /dev/null

DEVICE=/dev/spidev1.0
# The kernel hands unknown command line parameters of the form name=value to init as variables.
scenarios=${scenarios:?scenarios= missing from the kernel command line}
run_seconds=${run_seconds:?run_seconds= missing from the kernel command line}
half_run=$(awk "BEGIN { print $run_seconds / 2 }")

# Starts spi_jitter in the scenario's own directory, stops it with SIGINT after run_seconds, and
# keeps its standard output, standard error, exit status and thread states there. Further
# arguments are a wrapper that the program is started through.
run_program() {
    scenario=$1
    shift
    dir=/run/$scenario
    mkdir -p "$dir/work"
    chmod 777 "$dir/work"
    cd "$dir/work" || return
    taskset -c "$GUEST_PROGRAM_CPU" "$@" /bin/spi_jitter > "$dir/stdout" 2> "$dir/stderr" &
    pid=$!
    # Halfway through, the scheduling of the program's threads as the kernel holds it.
    sleep "$half_run"
    cat /proc/$pid/task/*/stat > "$dir/threads" 2> /dev/null
    sleep "$half_run"
    kill -INT $pid 2> /dev/null
    # A program that does not end on SIGINT is killed after 10 s, so that the boot still reports.
    (sleep 10; kill -KILL $pid 2> /dev/null) &
    watchdog=$!
    wait $pid
    echo $? > "$dir/status"
    kill $watchdog 2> /dev/null
    cd /
    [ -f "$dir/work/trace_jitter.csv" ] && mv "$dir/work/trace_jitter.csv" "$dir/"
}

for scenario in $(echo "$scenarios" | tr ',' ' '); do
    mkdir -p "/run/$scenario"
    case $scenario in
    nonode)
        # Before the controller driver is loaded the kernel has no spidev node at all.
        [ -e $DEVICE ] && echo present > /run/nonode/node_before
        run_program nonode
        ;;
    load)
        load_spi_controller
        ls -l $DEVICE > /run/load/node 2>&1
        echo "$(uname -r) $(uname -m)" > /run/load/kernel
        cat /sys/class/spidev/spidev1.0/device/modalias > /run/load/modalias 2>&1
        cat /sys/devices/system/cpu/online > /run/load/cpus_online
        cat /sys/devices/system/cpu/isolated > /run/load/cpus_isolated
        # 6.12 writes "(null)" where no CPU runs without the tick, 6.1 an empty line.
        sed 's/^(null)$//' /sys/devices/system/cpu/nohz_full > /run/load/cpus_nohz_full
        grep 30830000 /proc/interrupts > /run/load/spi_interrupt
        cat "/proc/irq/$(awk -F: '/30830000/ { print $1 + 0; exit }' /proc/interrupts)/smp_affinity_list" \
            > /run/load/spi_affinity 2>&1
        ;;
    spidev)
        /bin/spidev_check > /run/spidev/stdout 2>&1
        echo $? > /run/spidev/status
        ;;
    clean | clean_icount)
        run_program "$scenario"
        ;;
    soak)
        # spi_jitter_soak of runs of one second, stopped once its fourth run has started (the
        # script, started with &, ignores SIGINT as every such command does: SIGTERM then). The
        # soak's folder comes back as one tar file.
        cd /run/soak || continue
        /bin/spi_jitter_soak --run-seconds 1 --keep 1 dir > stdout 2> stderr &
        pid=$!
        tries=0
        while [ ! -d dir/run-0004 ] && [ "$tries" -lt 600 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        kill -TERM $pid
        wait $pid
        echo $? > status
        tar -cf soak.tar dir
        rm -rf dir
        cd /
        ;;
    unprivileged)
        # Open the node to everyone so that the missing real-time right is the only obstacle.
        chmod 666 $DEVICE
        run_program unprivileged /bin/run_unprivileged
        chmod 600 $DEVICE
        ;;
    esac
    emit "$scenario"
done

echo "===DONE==="
poweroff -f
