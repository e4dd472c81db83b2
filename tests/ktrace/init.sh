#!/bin/busybox sh
# shellcheck shell=dash
# First process of the emulated board for the kernel-trace stage. Waits until the guest's uptime
# reaches start_uptime= seconds (past the boot's deferred-probe work), then runs the scenarios
# named by scenarios= (comma separated), each program run lasting run_seconds= (0: until the
# program's trace is full), all three from the kernel command line. Each scenario's files go back
# over the serial console, base64-encoded between ===BEGIN scenario/file=== and
# ===END scenario/file===; then the board powers off, which ends the emulator.
#
# Scenarios:
#   warmup     spi_jitter alone for 5 s, nothing kept: for about 4 s after the program's first
#              start on this board each exchange takes some 8 us longer
#   untraced   spi_jitter alone
#   clean      spi_jitter under spi_jitter_record
#   other      the same again, a second run for a trace that belongs to no other run's CSV
#   disturbed  the same with rt_hog running beside it
#   lost       spi_jitter_record with a per-CPU buffer of 8 KiB, whose recorder is stopped for
#              0.3 s in the middle of the run, so that the kernel overwrites unread events
#   nohrtimer  trace-cmd itself, recording the same events but the timer ones
#   worst      spi_jitter_record --worst with rt_hog beside it: the kernel's snapshot of the
#              worst period
#   threshold_hit  spi_jitter_record --threshold-us 200 with rt_hog beside it
#   threshold_none spi_jitter_record --threshold-us 100000 alone: no period is that long
#   between    spi_jitter_record with rt_hog at SCHED_FIFO 52 on the program's CPU: between the
#              program (55) and the SPI controller's interrupt thread (50 on PREEMPT_RT), it
#              holds that thread off while the program waits for it; for wait_seconds= (4)
#   between_other  the same with rt_hog on CPU 0, away from the program and its interrupt
#   flight     spi_jitter_record --worst alone: what the flight recorder costs the run
#   threads    spi_jitter_record with explain_disturber's eight threads of one process beside it,
#              at SCHED_FIFO 80, busy 40 us each every 20.17 ms, on the program's CPU; for
#              short_seconds= (3)
#   console    spi_jitter_record with a console flood beside it: a task on the program's CPU
#              writing bursts of messages to /dev/kmsg at level 2, which reaches the serial
#              console under the kernel's quiet level; for short_seconds= (3)
#   nopreempt  the same, but the task opens /dev/kmsg for each message, which costs it some 550 us
#              in the kernel without a preemption point
# and the ways a recording can end besides its run's end, each after which tracefs must read as
# it was found and no process of the recording be left:
#   int_early  a Ctrl-C (SIGINT to the recorder's process group) as soon as trace-cmd has started
#   int_mid    a Ctrl-C 2 s into the program's run
#   term_early SIGTERM to the recorder as soon as trace-cmd has started
#   refused    the program refuses to start: another spi_jitter has the device
#   killed     trace-cmd killed (SIGKILL) 1 s into the program's run
#   read_only  an output in a read-only directory

# shellcheck source=tests/shlib/guest_init.sh
. /lib/guest_init.sh
guest_start
# The program, its recorder, rt_hog and this script on one CPU, with the SPI controller's
# interrupt: rt_hog's bursts land on the program's CPU, and under -icount, where the four CPUs take
# turns on one clock, the recorder's work elsewhere would hold the program's CPU still meanwhile.
taskset -p -c "$GUEST_PROGRAM_CPU" $$ > /dev/null

# The kernel hands unknown command line parameters of the form name=value to init as variables.
scenarios=${scenarios:?scenarios= missing from the kernel command line}
run_seconds=${run_seconds:?run_seconds= missing from the kernel command line}
start_uptime=${start_uptime:-0}

uptime_seconds() {
    cut -d ' ' -f 1 /proc/uptime
}

TRACEFS=/sys/kernel/tracing

# tracefs_state FILE: what a recording changes, one line each: tracing_on, the clock in use, the
# buffer size (one not yet allocated as the size it will take, so marked), the events enabled,
# the tracer.
tracefs_state() {
    {
        echo "tracing_on $(cat $TRACEFS/tracing_on)"
        echo "trace_clock $(sed -n 's/.*\[\(.*\)\].*/\1/p' $TRACEFS/trace_clock)"
        echo "buffer_size_kb $(sed 's/^[0-9]* (expanded: \([0-9]*\))$/\1 not yet allocated/' $TRACEFS/buffer_size_kb)"
        echo "events enabled $(wc -l < $TRACEFS/set_event), events/enable $(cat $TRACEFS/events/enable)"
        echo "current_tracer $(cat $TRACEFS/current_tracer)"
        echo "synthetic_events $(wc -l < $TRACEFS/synthetic_events)"
        echo "triggers $(cat $TRACEFS/events/timer/hrtimer_start/trigger \
            $TRACEFS/events/syscalls/sys_enter_clock_nanosleep/trigger | grep -vc '^#')"
        echo "snapshot $(sed -n '1,/Snapshot is/s/^# \* Snapshot is \([a-z]*\) \*$/\1/p' $TRACEFS/snapshot)"
    } > "$1"
}

# left_behind FILE: what of a recording is still there once the recorder has ended: trace-cmd
# and spi_jitter processes (but the pid HOLDER, when set), the recorder's lock, per-CPU files in
# the current directory.
HOLDER=
left_behind() {
    {
        # shellcheck disable=SC2086 # no option without a holder
        pidof ${HOLDER:+-o $HOLDER} trace-cmd spi_jitter
        [ ! -e /run/spi_jitter_record.lock ] || echo "lock: $(cat /run/spi_jitter_record.lock)"
        for file in *.cpu[0-9]*; do
            [ ! -e "$file" ] || echo "$file"
        done
    } > "$1"
}

# run SCENARIO COMMAND...: runs COMMAND in the scenario's directory and keeps there its standard
# output and error, its exit status, the uptime at its start, at spi_jitter's and at its end,
# spi_jitter's pid and its threads' /proc stat lines halfway through (1 s in, without a limit).
# Unless run_seconds is 0, SIGTERM ends COMMAND run_seconds after spi_jitter started (a command
# started with & ignores SIGINT, as in every shell).
run() {
    scenario=$1
    shift
    dir=/run/$scenario
    cd "$dir" || return
    tracefs_state "$dir/tracefs_before"
    uptime_seconds > "$dir/uptime_start"
    "$@" > "$dir/stdout" 2> "$dir/stderr" &
    pid=$!
    while ! program=$(pidof spi_jitter) && kill -0 $pid 2> /dev/null; do
        sleep 0.1
    done
    uptime_seconds > "$dir/uptime_program"
    half=$((run_seconds / 2))
    [ "$run_seconds" -gt 0 ] || half=1
    sleep $half
    echo "$program" > "$dir/program_pid"
    cat "/proc/$program/task/"*/stat > "$dir/threads" 2> /dev/null
    if [ "$run_seconds" -gt 0 ]; then
        sleep $((run_seconds - half))
        kill -TERM $pid 2> /dev/null
    fi
    wait $pid
    echo $? > "$dir/status"
    uptime_seconds > "$dir/uptime_end"
    tracefs_state "$dir/tracefs_after"
    left_behind "$dir/left_behind"
    cd /
}

# record_stopped SCENARIO SIGNAL TARGET WHEN [ARGUMENT...]: spi_jitter_record in the foreground,
# where it may trap SIGINT (a command started with & ignores it), leading a process group of its
# own as at a terminal; SIGNAL goes to that group (TARGET group, a Ctrl-C) or to the recorder
# alone (TARGET recorder) as soon as trace-cmd has started (WHEN early) or 2 s into the program's
# run (WHEN mid); SIGNAL none sends nothing. Keeps what run keeps but the program's threads.
record_stopped() {
    scenario=$1 sig=$2 target=$3 when=$4
    shift 4
    dir=/run/$scenario
    cd "$dir" || return
    tracefs_state "$dir/tracefs_before"
    helper=
    if [ "$sig" != none ]; then
        signal_recorder "$dir/recorder_pid" "$sig" "$target" "$when" &
        helper=$!
    fi
    # shellcheck disable=SC2016 # the shell expands its own $$
    sh -c 'echo $$ > "$1"; shift; exec setsid /bin/spi_jitter_record "$@"' record \
        "$dir/recorder_pid" "$@" > "$dir/stdout" 2> "$dir/stderr"
    echo $? > "$dir/status"
    if [ -n "$helper" ]; then
        kill $helper 2> /dev/null
        wait $helper
    fi
    tracefs_state "$dir/tracefs_after"
    left_behind "$dir/left_behind"
    cd /
}

# signal_recorder PID_FILE SIGNAL TARGET WHEN: record_stopped's signal.
signal_recorder() {
    until [ -s "$1" ]; do
        sleep 0.01
    done
    recorder=$(cat "$1")
    if [ "$4" = early ]; then
        until pidof trace-cmd > /dev/null; do
            sleep 0.01
        done
    else
        until pidof spi_jitter > /dev/null; do
            sleep 0.1
        done
        sleep 2
    fi
    if [ "$3" = group ]; then
        kill "-$2" "-$recorder"
    else
        kill "-$2" "$recorder"
    fi
}

# The killed scenario: the recording's trace-cmd (not its per-CPU readers, which it started)
# killed 1 s into the program's run.
kill_trace_cmd() {
    until pidof spi_jitter > /dev/null; do
        sleep 0.1
    done
    sleep 1
    for process in $(pidof trace-cmd); do
        parent=$(cut -d ' ' -f 4 "/proc/$process/stat")
        [ "$(cat "/proc/$parent/comm" 2> /dev/null)" = trace-cmd ] || kill -KILL "$process"
    done
}

# The lost scenario: trace-cmd's processes stopped for 0.3 s, 0.3 s after spi_jitter started.
stall_recorder() {
    while ! pidof spi_jitter > /dev/null; do
        sleep 0.1
    done
    sleep 0.3
    recorders=$(pidof trace-cmd)
    # shellcheck disable=SC2086 # one pid a word
    kill -STOP $recorders
    sleep 0.3
    # shellcheck disable=SC2086
    kill -CONT $recorders
}

# Whether every spi event of EVENTS is enabled.
spi_events_on() {
    for event in $EVENTS; do
        case $event in
        spi:*) [ "$(cat "$TRACEFS/events/spi/${event#spi:}/enable")" = 1 ] || return 1 ;;
        esac
    done
}

# The nohrtimer scenario: trace-cmd records the events spi_jitter_record records (those
# jitter_report lists), but the timer ones, around one run of the program.
record_without_timers() {
    dir=/run/nohrtimer
    cd "$dir" || return
    uptime_seconds > "$dir/uptime_start"
    EVENTS=$(/bin/jitter_report --kernel-events | grep -v '^timer:')
    echo 0 > /sys/kernel/tracing/tracing_on
    # shellcheck disable=SC2046,SC2086 # one option or event a word
    trace-cmd record -C mono -b 8192 -o trace.dat $(printf ' -e %s' $EVENTS) \
        > "$dir/recorder" 2>&1 &
    recorder=$!
    while [ "$(cat /sys/kernel/tracing/tracing_on)" != 1 ] || ! spi_events_on; do
        sleep 0.1
    done
    /bin/spi_jitter > "$dir/stdout" 2> "$dir/stderr" &
    pid=$!
    sleep "$run_seconds"
    kill -INT $pid
    wait $pid
    echo $? > "$dir/status"
    kill -INT $recorder
    wait $recorder
    echo $? > "$dir/recorder_status"
    uptime_seconds > "$dir/uptime_end"
    cd /
}

# run_between SCENARIO: rt_hog at SCHED_FIFO 52 (on the program's CPU, or on CPU 0 for
# between_other) beside spi_jitter_record, for wait_seconds=, 4 by default: some 80 bursts, of
# which about one in six meets an exchange.
run_between() {
    hog_cpu=$GUEST_PROGRAM_CPU
    [ "$1" = between ] || hog_cpu=0
    taskset -c "$hog_cpu" /bin/rt_hog 52 > "/run/$1/rt_hog.stdout" 2>&1 &
    hog=$!
    echo $hog > "/run/$1/rt_hog.pid"
    echo "$hog_cpu" > "/run/$1/rt_hog.cpu"
    all_seconds=$run_seconds
    run_seconds=${wait_seconds:-4}
    run "$1" /bin/spi_jitter_record
    run_seconds=$all_seconds
    kill -TERM $hog
    wait $hog
}

# run_short SCENARIO COMMAND...: run, for short_seconds= (3).
run_short() {
    all_seconds=$run_seconds
    run_seconds=${short_seconds:-3}
    run "$@"
    run_seconds=$all_seconds
}

# The console scenario's flood: bursts of 16 messages of some 120 characters to the kernel's log at
# level 2 (critical), each burst 10 ms after the last, until SIGTERM, all written to one open
# /dev/kmsg: each message goes out on the serial console from the writer's own write call. (An open
# of /dev/kmsg for each message, as "echo > /dev/kmsg" makes, costs the writer some 500 us of
# kernel time without a preemption point on this board, which would hide what printing costs.)
# console_flood reopen opens it for each message instead: the nopreempt scenario's task.
console_flood() {
    echo on > /proc/sys/kernel/printk_devkmsg
    exec 3> /dev/kmsg
    n=0
    while :; do
        for i in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
            text="<2>console flood $n.$i: the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog"
            if [ "${1:-}" = reopen ]; then
                echo "$text" > /dev/kmsg
            else
                echo "$text" >&3
            fi
        done
        n=$((n + 1))
        sleep 0.01
    done
}

load_spi_controller
[ -f $TRACEFS/tracing_on ] || mount -t tracefs nodev $TRACEFS

while [ "$(uptime_seconds | cut -d . -f 1)" -lt "$start_uptime" ]; do
    sleep 0.2
done

for scenario in $(echo "$scenarios" | tr ',' ' '); do
    mkdir -p "/run/$scenario"
    case $scenario in
    warmup)
        (cd /tmp && exec /bin/spi_jitter > /dev/null 2>&1) &
        sleep 5
        kill -TERM $!
        wait $!
        ;;
    untraced)
        run untraced /bin/spi_jitter
        ;;
    clean | other)
        run "$scenario" /bin/spi_jitter_record
        ;;
    disturbed)
        /bin/rt_hog > /run/disturbed/rt_hog.stdout 2>&1 &
        hog=$!
        echo $hog > /run/disturbed/rt_hog.pid
        run disturbed /bin/spi_jitter_record
        kill -TERM $hog
        wait $hog
        echo $? > /run/disturbed/rt_hog.status
        ;;
    worst | threshold_hit)
        /bin/rt_hog > "/run/$scenario/rt_hog.stdout" 2>&1 &
        hog=$!
        echo $hog > "/run/$scenario/rt_hog.pid"
        if [ "$scenario" = worst ]; then
            run worst /bin/spi_jitter_record --worst
        else
            run threshold_hit /bin/spi_jitter_record --threshold-us 200
        fi
        kill -TERM $hog
        wait $hog
        # The kernel's measure of each period the snapshot holds, in ns, in order.
        trace-cmd report -i "/run/$scenario/trace.dat" 2> /dev/null \
            | sed -n 's/.*spi_jitter_period: *lat_ns=\([0-9]*\).*/\1/p' > "/run/$scenario/periods"
        ;;
    threshold_none)
        run threshold_none /bin/spi_jitter_record --threshold-us 100000
        ;;
    between | between_other)
        run_between "$scenario"
        ;;
    flight)
        run flight /bin/spi_jitter_record --worst
        ;;
    threads)
        /bin/explain_disturber 80 40 20170 8 > /run/threads/disturber.stdout \
            2> /run/threads/disturber.stderr &
        disturber=$!
        run_short threads /bin/spi_jitter_record
        kill -TERM $disturber
        wait $disturber
        echo $? > /run/threads/disturber.status
        ;;
    console | nopreempt)
        if [ "$scenario" = console ]; then
            console_flood > /dev/null 2>&1 &
        else
            console_flood reopen > /dev/null 2>&1 &
        fi
        flood=$!
        echo $flood > "/run/$scenario/flood.pid"
        run_short "$scenario" /bin/spi_jitter_record
        kill -TERM $flood
        wait $flood
        # What the kernel still has to print goes out before the files do.
        sleep 1
        ;;
    lost)
        stall_recorder &
        run lost /bin/spi_jitter_record --buffer-kib 8
        ;;
    nohrtimer)
        record_without_timers
        ;;
    int_early)
        record_stopped int_early INT group early
        ;;
    int_mid)
        record_stopped int_mid INT group mid
        ;;
    term_early)
        record_stopped term_early TERM recorder early
        ;;
    refused)
        (cd /tmp && exec /bin/spi_jitter > /dev/null 2>&1) &
        HOLDER=$!
        while ! pidof spi_jitter > /dev/null; do
            sleep 0.1
        done
        sleep 1
        record_stopped refused none - -
        kill -TERM $HOLDER
        wait $HOLDER
        HOLDER=
        ;;
    killed)
        kill_trace_cmd &
        killer=$!
        run killed /bin/spi_jitter_record
        wait $killer
        ;;
    read_only)
        mkdir -p /run/read-only
        mount -t tmpfs -o ro tmpfs /run/read-only
        record_stopped read_only none - - -o /run/read-only/trace.dat
        ;;
    esac
    emit "$scenario"
done

echo "===DONE==="
poweroff -f
