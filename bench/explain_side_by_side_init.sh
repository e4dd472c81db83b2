#!/bin/busybox sh
# shellcheck shell=dash
# First process of the emulated board for bench/explain_side_by_side.sh. Waits until the guest's
# uptime reaches start_uptime= seconds, warms the program up for 5 s, then for each disturber of
# disturbers= (NAME:PRIORITY:BUSY_US:PERIOD_US:THREADS, comma separated, from the kernel command
# line) makes two runs of run_seconds= each with explain_disturber beside them:
#   NAME-record  spi_jitter under spi_jitter_record (trace.dat, trace_jitter.csv)
#   NAME-rtla    rtla timerlat top with its auto-analysis (-a AA_US, the stop threshold of
#                aa_us=) and --dump-tasks, its thread at the program's SCHED_FIFO 55 and period
#                2,500 us, for run_seconds after a warm-up of 1 s or until the threshold is hit
#                (its output, and timerlat_trace.txt, the trace it saves on a stop)
# each with the disturber's record of its bursts (disturber.stdout). Each run's files go back over
# the serial console (emit), then the board powers off.

# shellcheck source=tests/shlib/guest_init.sh
. /lib/guest_init.sh
guest_start

disturbers=${disturbers:?disturbers= missing from the kernel command line}
run_seconds=${run_seconds:?run_seconds= missing from the kernel command line}
start_uptime=${start_uptime:-0}
aa_us=${aa_us:?aa_us= missing from the kernel command line}

uptime_seconds() {
    cut -d ' ' -f 1 /proc/uptime
}

# disturbed RUN SETTING STOP COMMAND...: COMMAND in /run/RUN with the disturber of SETTING beside it,
# SIGTERM to COMMAND run_seconds later when STOP is yes (else it ends by itself), and the
# disturber stopped after it.
disturbed() {
    dir=/run/$1 setting=$2 stop=$3
    shift 3
    mkdir -p "$dir"
    cd "$dir" || return
    # shellcheck disable=SC2046 # the setting's fields are the disturber's arguments
    /bin/explain_disturber $(echo "$setting" | cut -d : -f 2- | tr ':' ' ') \
        > "$dir/disturber.stdout" 2> "$dir/disturber.stderr" &
    disturber=$!
    "$@" > "$dir/stdout" 2> "$dir/stderr" &
    pid=$!
    if [ "$stop" = yes ]; then
        sleep "$run_seconds"
        kill -TERM $pid 2> /dev/null
    fi
    wait $pid
    echo $? > "$dir/status"
    kill -TERM $disturber
    wait $disturber
    echo $? > "$dir/disturber.status"
    cd /
}

load_spi_controller
[ -f /sys/kernel/tracing/tracing_on ] || mount -t tracefs nodev /sys/kernel/tracing

while [ "$(uptime_seconds | cut -d . -f 1)" -lt "$start_uptime" ]; do
    sleep 0.2
done
(cd /tmp && exec /bin/spi_jitter > /dev/null 2>&1) &
sleep 5
kill -TERM $!
wait $!

for setting in $(echo "$disturbers" | tr ',' ' '); do
    name=${setting%%:*}
    disturbed "$name-record" "$setting" yes /bin/spi_jitter_record
    emit "$name-record"
    # rtla ends by itself, at its threshold or after the run. Its first activations, while it sets
    # itself up, come late by some 50 us (its own noise): the warm-up leaves them out.
    disturbed "$name-rtla" "$setting" no rtla timerlat top -a "$aa_us" --warm-up 1 --dump-tasks \
        -P f:55 -p 2500 -q -d "${run_seconds}s"
    emit "$name-rtla"
done

echo "===DONE==="
poweroff -f
