#!/usr/bin/env bash
# spi_jitter_record on this host, without a kernel to trace: stand-ins for trace-cmd and
# spi_jitter on a PATH of their own, beside the real jitter_report, and a tracefs made of plain
# files (SPI_JITTER_TRACEFS), under dash and under busybox sh. Checks the options, each error's
# line and exit status, the events passed to trace-cmd (those jitter_report --kernel-events lists), the order of start and stop, the signals passed on and the exit status, the
# lock and the refusal of tracing in use, and that every way out (a signal at once or mid-run,
# trace-cmd failing or killed, the recorder killed) leaves tracefs as it was found and nothing
# running.
#
# Usage: test_spi_jitter_record.sh JITTER_REPORT
# Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when busybox is missing
# (after the checks under dash have passed).
set -euo pipefail

SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/spi_jitter_record/spi_jitter_record
# shellcheck source=tests/shlib/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/shlib/checks.sh"

JITTER_REPORT=${1:?usage: test_spi_jitter_record.sh JITTER_REPORT}
# The events the recorder must ask trace-cmd for, one system:event a line.
EVENT_LIST=$("$JITTER_REPORT" --kernel-events)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"

# The commands the script may call, and nothing else: no real trace-cmd or spi_jitter is found.
bin=$scratch/bin
mkdir -p "$bin"
for tool in cat sed awk mktemp sleep rm tail id dirname basename setsid mkfifo mv find; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
done
# mount records its arguments and fails, so that no tracefs is ever mounted here.
# shellcheck disable=SC2016 # the stand-in expands its own variables
printf '#!/bin/sh\necho "mount $*" >> "$STANDIN_LOG"\nexit 32\n' >"$bin/mount"
chmod +x "$bin/mount"

# The stand-ins are perl, which, unlike a shell, can catch SIGINT in a command that its shell
# started with & (and so with SIGINT ignored), as the real programs do. Their records go to
# $STANDIN_LOG, one line each.
cat >"$scratch/trace-cmd" <<'PERL'
#!/usr/bin/perl
use strict;
my $log = $ENV{STANDIN_LOG};
my $fs = $ENV{SPI_JITTER_TRACEFS};
sub note { open(my $f, '>>', $log) or die; print $f "@_\n"; close $f; }
sub put { my ($path, $text) = @_; open(my $f, '>', $path) or die "$path"; print $f $text; close $f; }
sub pid_of { open(my $f, '>>', "$ENV{STANDIN_DIR}/pids") or die; print $f "$_[0] $_[1]\n"; close $f; }
my $mode = $ENV{STANDIN_TRACE_CMD} // 'ok';
if ($ARGV[0] eq 'report' && grep { $_ eq '-F' } @ARGV) {
    # The file read back: as many SPI messages as asked for, one by default.
    note("report @ARGV[1..$#ARGV]");
    print "spi_jitter-8 [000] 1.000000: spi_message_submit: spi1.0 00000000deadbeef\n"
        x ($ENV{STANDIN_MESSAGES} // 1);
    exit 0;
}
if ($ARGV[0] eq 'report') {
    print "CPU: 0\noverrun: $ENV{STANDIN_OVERRUN}\ncommit overrun: 0\ndropped events: 0\n" .
          "CPU: 1\noverrun: 0\ncommit overrun: $ENV{STANDIN_COMMIT_OVERRUN}\ndropped events: 0\n"
        if $mode ne 'nostat';
    exit 0;
}
if ($ARGV[0] eq 'extract') {
    # The snapshot must have been swapped into the main buffer, with tracing off.
    my @seen = map { open(my $f, '<', "$fs/$_") or die; my $v = <$f>; chomp $v; close $f; $v } qw(tracing_on snapshot);
    note("extract @ARGV[1..$#ARGV] with tracing_on $seen[0], snapshot $seen[1]");
    exit 1 if $mode eq 'extract_fails';
    put($ARGV[$#ARGV], "stand-in snapshot\n");
    exit 0;
}
note("record @ARGV[1..$#ARGV]");
pid_of('trace-cmd', $$);
my ($output) = map { $ARGV[$_ + 1] } grep { $ARGV[$_] eq '-o' } 0 .. $#ARGV;
my ($buffer) = map { $ARGV[$_ + 1] } grep { $ARGV[$_] eq '-b' } 0 .. $#ARGV;
my @events = map { $ARGV[$_ + 1] } grep { $ARGV[$_] eq '-e' } 0 .. $#ARGV;
sub enable { for (@events) { my ($system, $name) = split /:/; put("$fs/events/$system/$name/enable", "$_[0]\n"); } }
# As the real one, it puts back at its end the tracing_on and the clock it found, not the
# buffer size.
open(my $found, '<', "$fs/tracing_on") or die; my $tracing_was = <$found>; close $found;
if ($mode eq 'refuses') { print STDERR "trace-cmd: stand-in refuses to record\n"; exit 1; }
# Started in the background, it ignores SIGINT until it has set up its handler.
select(undef, undef, undef, 0.5) if $mode eq 'slow_start';
my $stop = 0;
$SIG{INT} = sub { $stop = 1; };
# A reader per CPU, in a process of its own, writing its per-CPU file; the real one stops them
# at its end, and they outlive a trace-cmd that is killed.
my @readers;
for my $cpu (0, 1) {
    put("$output.cpu$cpu", "");
    my $reader = fork();
    if ($reader == 0) { $SIG{INT} = 'IGNORE'; sleep 1 while 1; }
    pid_of('reader', $reader);
    push @readers, $reader;
}
if ($mode ne 'never_on') {
    # As the real one: tracing off, events, clock and buffer set, then tracing on.
    put("$fs/tracing_on", "0\n");
    put("$fs/set_event", join("", map { "$_\n" } @events));
    put("$fs/trace_clock", "local global counter uptime perf [mono] mono_raw boot\n");
    put("$fs/buffer_size_kb", "$buffer\n");
    enable(1);
    put("$fs/tracing_on", "1\n");
}
select(undef, undef, undef, 0.05) until $stop;
if ($mode eq 'slow_stop') { note("recorder stopping"); sleep 1; }
note("recorder stopped" . (-e "$ENV{STANDIN_DIR}/program.done" ? " after the program" : " before the program ended"));
kill 'KILL', @readers;
waitpid($_, 0) for @readers;
unlink("$output.cpu0", "$output.cpu1");
put($output, "stand-in trace\n") if $mode ne 'nofile';
put("$fs/set_event", "");
enable(0);
put("$fs/trace_clock", "[local] global counter uptime perf mono mono_raw boot\n");
put("$fs/tracing_on", $tracing_was);
exit($mode eq 'fails_at_stop' ? 1 : 0);
PERL
cat >"$scratch/spi_jitter" <<'PERL'
#!/usr/bin/perl
use strict;
my $log = $ENV{STANDIN_LOG};
sub note { open(my $f, '>>', $log) or die; print $f "@_\n"; close $f; }
my $fs = $ENV{SPI_JITTER_TRACEFS};
open(my $pids, '>>', "$ENV{STANDIN_DIR}/pids") or die; print $pids "spi_jitter $$\n"; close $pids;
open(my $on, '<', "$fs/tracing_on") or die; my $state = <$on>; chomp $state;
# What else of tracefs it ran under, for the checks of the flight recording: before it says it
# started, since perl ignores SIGINT while system() runs and the tests signal it once it has.
system("cat '$fs/trace_clock' '$fs/buffer_size_kb' '$fs/set_event' '$fs/events/sched/sched_switch/trigger' > '$ENV{STANDIN_DIR}/tracefs_seen'");
# Its handlers come before it says it started: the tests send their signals once it has.
my $stop = 0;
$SIG{$_} = sub { note("program got SIG$_[0]"); $stop = 1; } for qw(INT TERM HUP);
note("program started with tracing_on $state");
open(my $csv, '>', 'trace_jitter.csv') or die; print $csv "1, 2, 3, 4, 5, 6, 7\n"; close $csv;
# As the kernel's hist of the periods does once the thread has run.
if (defined $ENV{STANDIN_WORST_NS}) {
    open(my $hist, '>', "$fs/events/synthetic/spi_jitter_period/hist") or die;
    if ($ENV{STANDIN_HIST} eq 'snapshot') {
        print $hist "{ common_pid: 8 } hitcount: 42\n\nSnapshot taken (see tracing/snapshot).  Details:\n" .
                    "\ttriggering value { onmax(\$lat) }: $ENV{STANDIN_WORST_NS}\ttriggered by event with key: { common_pid: 8 }\n";
    } else {
        print $hist "{ common_pid: 7 } hitcount: 40\n\tmax: 901234  lat_ns: 901234\n" .
                    "{ common_pid: 8 } hitcount: 2\n\tmax: $ENV{STANDIN_WORST_NS}  lat_ns: 5\n";
    }
    close $hist;
}
my $mode = $ENV{STANDIN_PROGRAM} // 'runs';
select(undef, undef, undef, 0.05) until $stop || $mode ne 'runs';
open(my $done, '>', "$ENV{STANDIN_DIR}/program.done") or die; close $done;
if ($mode eq 'killed') { $SIG{TERM} = 'DEFAULT'; kill 'TERM', $$; }
exit($ENV{STANDIN_STATUS} // 0);
PERL
# The collector of the system's facts, which notes the program it was given.
# shellcheck disable=SC2016 # the stand-in expands its own variables
printf '#!/bin/sh\necho "system facts of $1" >> "$STANDIN_LOG"\necho "kernel-release 6.1.0"\n' \
    >"$scratch/spi_jitter_system"
chmod +x "$scratch/trace-cmd" "$scratch/spi_jitter" "$scratch/spi_jitter_system"

# The kernel's symbols, as root reads them.
printf '%s\n' 'ffff800008123400 T hrtimer_sleeper_start_expires' 'ffff800008123450 t hrtimer_wakeup' \
    'ffff800008123500 T hrtimer_init_sleeper' >"$scratch/kallsyms"

# A tracefs of plain files, with every event spi_jitter_record asks for but those named.
make_tracefs() {
    local fs=$1 event
    shift
    rm -rf "$fs"
    mkdir -p "$fs/events/spi"
    echo 1 >"$fs/tracing_on"
    : >"$fs/set_event"
    echo nop >"$fs/current_tracer"
    echo '[local] global counter uptime perf mono mono_raw boot' >"$fs/trace_clock"
    # As on a kernel that has not traced since its boot: the buffer allocated at its first use.
    echo '7 (expanded: 1408)' >"$fs/buffer_size_kb"
    # What the flight recording uses: the kernel's synthetic events, its snapshot buffer, hist
    # triggers; the synthetic event's own directory stands for the one the kernel makes.
    echo 'other_event u64 x' >"$fs/synthetic_events"
    echo '# * Snapshot is freed *' >"$fs/snapshot"
    mkdir -p "$fs/events/synthetic/spi_jitter_period"
    : >"$fs/events/synthetic/spi_jitter_period/trigger"
    : >"$fs/events/synthetic/spi_jitter_period/hist"
    for event in $(echo "$EVENT_LIST" | tr : /); do
        mkdir -p "$fs/events/$event"
        echo 0 >"$fs/events/$event/enable"
        : >"$fs/events/$event/trigger"
        : >"$fs/events/$event/hist"
    done
    for event in "$@"; do
        rm -rf "${fs:?}/events/$event"
    done
}

# run SHELL NAME [WITH...] -- ARGUMENT...: spi_jitter_record under SHELL in a directory of its
# own ($scratch/NAME), with the stand-ins WITH (trace-cmd, spi_jitter) on its PATH and the
# variables of RUN_ENV (after env's options ENV_OPTIONS, as the user RUN_AS), and REPORT (the real
# jitter_report unless set, none when empty) as its jitter_report; its standard output, error and the stand-ins' records in
# $scratch/NAME/{out,err,log}, its exit status in STATUS. The run goes to the background when
# BACKGROUND is set, its pid in RUN_PID; finish_run collects it. With STALE_TRACE set, the
# directory holds an earlier run's trace.dat.
RUN_ENV=()
REPORT=$JITTER_REPORT
ENV_OPTIONS=()
RUN_AS=()
BACKGROUND=
STALE_TRACE=
run() {
    local shell=$1 name=$2 path=$bin standin
    shift 2
    rm -f "$bin/trace-cmd" "$bin/spi_jitter" "$bin/spi_jitter_system" "$bin/jitter_report"
    [ -z "$REPORT" ] || ln -s "$REPORT" "$bin/jitter_report"
    while [ "$1" != -- ]; do
        standin=$1
        ln -sf "$scratch/$standin" "$bin/$standin"
        shift
    done
    shift
    RUN_DIR=$scratch/$name
    rm -rf "$RUN_DIR"
    mkdir -p "$RUN_DIR/tmp"
    [ -z "$STALE_TRACE" ] || echo "an earlier run's trace" >"$RUN_DIR/trace.dat"
    [ -d "$scratch/tracefs" ] || make_tracefs "$scratch/tracefs"
    FOUND_STATE=$(tracefs_state)
    # shellcheck disable=SC2206 # SHELL may be a command with an argument (busybox sh)
    local command=("${RUN_AS[@]}" env -i "${ENV_OPTIONS[@]}" PATH="$path" TMPDIR="$RUN_DIR/tmp"
        SPI_JITTER_TRACEFS="$scratch/tracefs" SPI_JITTER_RECORD_LOCK="$scratch/record.lock"
        SPI_JITTER_KALLSYMS="$scratch/kallsyms" SPI_JITTER_PROC="$scratch/proc"
        STANDIN_LOG="$RUN_DIR/log" STANDIN_DIR="$RUN_DIR"
        "${RUN_ENV[@]}" $shell "$SCRIPT" "$@")
    STATUS=0
    if [ -n "$BACKGROUND" ]; then
        (cd "$RUN_DIR" && exec "${command[@]}" >"$RUN_DIR/out" 2>"$RUN_DIR/err") &
        RUN_PID=$!
    else
        (cd "$RUN_DIR" && "${command[@]}" >"$RUN_DIR/out" 2>"$RUN_DIR/err") || STATUS=$?
    fi
}
# Collects the background run; one still going after 60 s (a guard against a recorder that hangs,
# not a measurement: a loaded machine with the sanitizer stages' tests beside it takes seconds for
# a run) is killed, and STATUS is "hung".
finish_run() {
    local i=0
    while kill -0 "$RUN_PID" 2>/dev/null && [ $i -lt 1200 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    STATUS=0
    if kill -0 "$RUN_PID" 2>/dev/null; then
        kill -KILL "$RUN_PID"
        { wait "$RUN_PID"; } 2>/dev/null || true
        STATUS=hung
    else
        { wait "$RUN_PID"; } 2>/dev/null || STATUS=$?
    fi
}

# What of tracefs a recording changes, one line each: tracing_on, the clock in use, the buffer
# size (one not yet allocated as the size it takes), the events enabled, the tracer, the
# synthetic events and triggers (as the kernel keeps them: a line "!X" written removes X) and
# whether the snapshot buffer is allocated (writing 0 frees it).
tracefs_state() {
    local fs=$scratch/tracefs file
    {
        cat "$fs/tracing_on"
        sed 's/.*\[\(.*\)\].*/\1/' "$fs/trace_clock"
        sed 's/^[0-9]* (expanded: \([0-9]*\))$/\1/' "$fs/buffer_size_kb"
        cat "$fs/set_event" "$fs/current_tracer"
        for file in "$fs/synthetic_events" "$fs"/events/*/*/trigger; do
            awk '/^!/ { gone[substr($0, 2)]++; next } { line[++n] = $0 }
                END { for (i = 1; i <= n; i++) if (gone[line[i]]-- <= 0) print FILENAME ": " line[i] }' "$file"
        done
        sed 's/^0$/# * Snapshot is freed */' "$fs/snapshot"
    } 2>/dev/null || true
}

# Whether the run left tracefs as it found it, no stand-in still running (a reader ended by
# signal may take a moment to go: a guard of 30 s), no lock and no per-CPU file.
left_as_found() {
    local name pid file i=0 left=
    while read -r name pid; do
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 600 ]; do
            sleep 0.05
            i=$((i + 1))
        done
        kill -0 "$pid" 2>/dev/null && left="$left $name:$pid"
    done < <(cat "$RUN_DIR/pids" 2>/dev/null)
    for file in "$RUN_DIR"/*.cpu[0-9]*; do
        [ ! -e "$file" ] || left="$left $file"
    done
    [ ! -e "$scratch/record.lock" ] || left="$left $scratch/record.lock"
    [ -z "$left" ] || echo "    left:$left" >&2
    [ "$(tracefs_state)" = "$FOUND_STATE" ] || printf '    tracefs now:\n%s\n' "$(tracefs_state)" >&2
    [ -z "$left" ] && [ "$(tracefs_state)" = "$FOUND_STATE" ]
}

# Waits (at most 60 s, a guard against a hang) until the stand-in program has started.
wait_program() {
    local i=0
    until grep -q '^program started' "$RUN_DIR/log" 2>/dev/null || [ $i -ge 1200 ]; do
        sleep 0.05
        i=$((i + 1))
    done
}

lines() { cat "$RUN_DIR/$1" 2>/dev/null; }
last_line() { tail -n 1 "$RUN_DIR/$1" 2>/dev/null; }
log_has() { grep -qxF "$1" "$RUN_DIR/log"; }
nothing_written() { [ ! -e "$RUN_DIR/trace.dat" ] && [ -z "$(ls -A "$RUN_DIR/tmp")" ]; }
# events_options [EVENT...]: the listed events but those named, as trace-cmd options.
events_options() {
    local event options=
    for event in $EVENT_LIST; do
        [[ " $* " == *" $event "* ]] || options+=" -e $event"
    done
    echo "${options# }"
}
ALL_EVENTS=$(events_options)

# The flight recording (--worst, --threshold-us): what it writes to tracefs, what it keeps, and
# tracefs as it was found after each way out.
flight_checks() {
    local sh=$1 fs=$scratch/tracefs
    make_tracefs "$fs"
    RUN_ENV=(STANDIN_PROGRAM=ends STANDIN_STATUS=3 STANDIN_WORST_NS=1234567 STANDIN_HIST=snapshot)
    run "$sh" worst trace-cmd spi_jitter -- --worst
    check "--worst: the program started with tracing on, no trace-cmd record" \
        test "$(grep -c '^record' "$RUN_DIR/log")" = 0 -a "$(sed -n 1p "$RUN_DIR/log")" = "program started with tracing_on 1"
    check "--worst: the snapshot swapped into the main buffer, with tracing off, and extracted after the run" \
        log_has "extract -o trace.dat with tracing_on 0, snapshot 1"
    check "--worst: the kernel's worst value on the console ($(lines out))" test "$(lines out)" = \
        "spi_jitter_record: trace.dat written, the kernel's snapshot at the worst period; the kernel's worst: 1234.567 us from its deadline to its next sleep"
    check "--worst: the kernel's worst value in trace.dat.worst_ns, the snapshot in trace.dat" \
        test "$(lines trace.dat.worst_ns)" = 1234567 -a -s "$RUN_DIR/trace.dat"
    check "--worst: the run under the clock mono, a buffer of 256 KiB, every event and the period's" \
        test "$(lines tracefs_seen)" = "$(printf 'mono\n256\n%s\nsynthetic:spi_jitter_period' "${ALL_EVENTS//-e /}" | tr ' ' '\n')"
    check "--worst: the period measured from the sleep's deadline to the end of its ioctl" \
        test "$(cat "$fs/synthetic_events" "$fs/events/timer/hrtimer_start/trigger" "$fs/events/syscalls/sys_enter_clock_nanosleep/trigger")" = \
"other_event u64 x
spi_jitter_period u64 lat_ns
!spi_jitter_period u64 lat_ns
hist:keys=common_pid:dl=expires if comm == \"spi_jitter\" && function == 0xffff800008123450
!hist:keys=common_pid:dl=expires if comm == \"spi_jitter\" && function == 0xffff800008123450
hist:keys=common_pid:lat=common_timestamp-\$dl:clock=mono:onmatch(timer.hrtimer_start).trace(spi_jitter_period,\$lat) if comm == \"spi_jitter\"
!hist:keys=common_pid:lat=common_timestamp-\$dl:clock=mono:onmatch(timer.hrtimer_start).trace(spi_jitter_period,\$lat) if comm == \"spi_jitter\""
    # shellcheck disable=SC2016 # the kernel's variables
    check "--worst: a snapshot at each new worst period" test "$(sed -n 1p "$fs/events/synthetic/spi_jitter_period/trigger")" = \
        'hist:keys=common_pid:lat=lat_ns:onmax($lat).snapshot()'
    check "--worst: the program's exit status 3 (found $STATUS)" test "$STATUS" = 3
    check "--worst: tracefs as it was found (triggers, synthetic event, snapshot too), nothing left" left_as_found
    check "--worst: nothing on standard error" test ! -s "$RUN_DIR/err"

    make_tracefs "$fs"
    RUN_ENV=(STANDIN_PROGRAM=ends STANDIN_WORST_NS=1234567)
    run "$sh" threshold trace-cmd spi_jitter -- --threshold-us 1234 -o t.dat
    check "--threshold-us beyond: the first period beyond it kept ($(lines out))" test "$(lines out)" = \
        "spi_jitter_record: t.dat written, the kernel's snapshot at the first period longer than 1234 us; the kernel's worst: 1234.567 us from its deadline to its next sleep"
    # shellcheck disable=SC2016 # the kernel's variables
    check "--threshold-us: one snapshot, at the first period beyond; the worst tracked without one" \
        test "$(sed -n '1,2p' "$fs/events/synthetic/spi_jitter_period/trigger")" = \
        "$(printf '%s\n' 'hist:keys=common_pid:lat=lat_ns:onmax($lat).save(lat_ns)' 'snapshot:1 if lat_ns > 1234000')"
    check "--threshold-us beyond: tracefs as it was found, nothing left" left_as_found

    make_tracefs "$fs"
    RUN_ENV=(STANDIN_PROGRAM=ends STANDIN_STATUS=3 STANDIN_WORST_NS=1234567)
    STALE_TRACE=1
    run "$sh" below trace-cmd spi_jitter -- --threshold-us 1235
    STALE_TRACE=
    check "--threshold-us, none beyond: said plainly ($(lines out))" test "$(lines out)" = \
        "spi_jitter_record: no period longer than 1235 us (the kernel's worst: 1234.567 us); no snapshot, no trace.dat written"
    check "--threshold-us, none beyond: no snapshot extracted, no trace.dat (an earlier one removed)" \
        test ! -e "$RUN_DIR/trace.dat" -a "$(grep -c '^extract' "$RUN_DIR/log")" = 0
    check "--threshold-us, none beyond: the program's exit status 3 (found $STATUS)" test "$STATUS" = 3
    check "--threshold-us, none beyond: tracefs as it was found, nothing left" left_as_found

    RUN_ENV=(STANDIN_PROGRAM=ends)
    make_tracefs "$fs"
    run "$sh" no-period trace-cmd spi_jitter -- --worst
    check "--worst, the kernel saw no period: exit status 1, one line" test "$STATUS" = 1 -a \
        "$(lines err)" = "spi_jitter_record: the kernel saw no period of spi_jitter; no trace.dat written"
    check "--worst, the kernel saw no period: tracefs as it was found, nothing left" left_as_found

    RUN_ENV=(STANDIN_PROGRAM=ends STANDIN_WORST_NS=5 STANDIN_TRACE_CMD=extract_fails)
    make_tracefs "$fs"
    run "$sh" extract-fails trace-cmd spi_jitter -- --worst
    check "--worst, trace-cmd extract fails: exit status 1, said" test "$STATUS" = 1 -a \
        "$(head -n 1 "$RUN_DIR/err")" = "spi_jitter_record: trace-cmd extract failed; its last lines:" \
        -a ! -e "$RUN_DIR/trace.dat.worst_ns"
    check "--worst, trace-cmd extract fails: tracefs as it was found, nothing left" left_as_found

    RUN_ENV=(STANDIN_WORST_NS=5)
    BACKGROUND=1
    make_tracefs "$fs"
    run "$sh" worst-term trace-cmd spi_jitter -- --worst
    BACKGROUND=
    wait_program
    kill -TERM "$RUN_PID"
    finish_run
    check "--worst, SIGTERM mid-run: passed on, the snapshot written (exit status $STATUS)" \
        test "$STATUS" = 0 -a "$(grep -c '^program got SIGTERM$' "$RUN_DIR/log")" = 1 -a -s "$RUN_DIR/trace.dat"
    check "--worst, SIGTERM mid-run: tracefs as it was found, nothing left" left_as_found

    BACKGROUND=1
    make_tracefs "$fs"
    run "$sh" worst-killed trace-cmd spi_jitter -- --worst
    BACKGROUND=
    wait_program
    {
        kill -KILL "$RUN_PID" "$(sed -n 's/^spi_jitter //p' "$RUN_DIR/pids")"
        local i=0
        while [ -e "$scratch/record.lock" ] && [ $i -lt 1200 ]; do
            sleep 0.05
            i=$((i + 1))
        done
    } 2>/dev/null
    check "--worst, the recorder killed: tracefs as it was found, nothing left" left_as_found
    finish_run

    # A trigger the kernel refuses (a kernel without what it names): the run ends before the
    # program starts, and what was set up before it goes.
    make_tracefs "$fs"
    rm "$fs/events/syscalls/sys_enter_clock_nanosleep/trigger"
    mkdir "$fs/events/syscalls/sys_enter_clock_nanosleep/trigger"
    run "$sh" trigger-refused trace-cmd spi_jitter -- --worst
    check "--worst, a trigger refused: exit status 1, one line naming it" test "$STATUS" = 1 -a \
        "$(lines err)" = "spi_jitter_record: the kernel refused 'hist:keys=common_pid:lat=common_timestamp-\$dl:clock=mono:onmatch(timer.hrtimer_start).trace(spi_jitter_period,\$lat) if comm == \"spi_jitter\"' in $fs/events/syscalls/sys_enter_clock_nanosleep/trigger"
    check "--worst, a trigger refused: the program never started" test ! -e "$RUN_DIR/program.done"
    check "--worst, a trigger refused: tracefs as it was found, nothing left" left_as_found

    make_tracefs "$fs"
    echo 'spi_jitter_period u64 lat_ns' >>"$fs/synthetic_events"
    run "$sh" synthetic-in-use trace-cmd spi_jitter -- --worst
    check "--worst, the synthetic event exists: exit status 1, one line" test "$STATUS" = 1 -a "$(lines err)" = \
        "spi_jitter_record: tracing in use: the synthetic event spi_jitter_period exists ($fs/synthetic_events)"
    check "--worst, the synthetic event exists: tracefs untouched" left_as_found

    local lacking
    for lacking in "synthetic_events|no synthetic events ($fs/synthetic_events)" \
        "snapshot|no snapshot buffer ($fs/snapshot)" \
        "events/syscalls/sys_enter_clock_nanosleep/hist|no hist trigger on syscalls/sys_enter_clock_nanosleep ($fs/events/syscalls/sys_enter_clock_nanosleep/hist)"; do
        make_tracefs "$fs"
        rm "$fs/${lacking%%|*}"
        run "$sh" lacking trace-cmd spi_jitter -- --threshold-us 0
        check "a kernel without ${lacking%%|*}: exit status 1, one line" test "$STATUS" = 1 -a "$(lines err)" = \
            "spi_jitter_record: this kernel keeps no snapshot of a period: ${lacking#*|}"
        check "a kernel without ${lacking%%|*}: nothing recorded" test ! -e "$RUN_DIR/log"
    done
    make_tracefs "$fs"
    # Not root where kptr_restrict hides the kernel's addresses: every one reads 0.
    cp "$scratch/kallsyms" "$scratch/kallsyms.root"
    sed 's/^[0-9a-f]*/0000000000000000/' "$scratch/kallsyms.root" >"$scratch/kallsyms"
    run "$sh" hidden-symbols trace-cmd spi_jitter -- --worst
    mv "$scratch/kallsyms.root" "$scratch/kallsyms"
    check "--worst, the kernel's addresses hidden: exit status 1, one line" test "$STATUS" = 1 -a "$(lines err)" = \
        "spi_jitter_record: cannot find the address of hrtimer_wakeup, the sleep's timer, in $scratch/kallsyms"
    check "--worst, the kernel's addresses hidden: nothing recorded" test ! -e "$RUN_DIR/log"
    RUN_ENV=()
}

checks_under() {
    local sh=$1
    echo "under $sh"
    # The keeper's shell is sh on PATH.
    ln -sf "$(command -v "${sh%% *}")" "$bin/sh"
    RUN_ENV=(STANDIN_OVERRUN=0 STANDIN_COMMIT_OVERRUN=0)
    make_tracefs "$scratch/tracefs"

    run "$sh" help -- --help
    check "--help: exit status 0, usage on standard output" \
        test "$STATUS" = 0 -a "$(head -n 1 "$RUN_DIR/out")" = "Records the kernel's view of one spi_jitter run: trace-cmd records the scheduler, interrupt,"
    check "--help names the options" grep -q -- '-b, --buffer-kib KIB' "$RUN_DIR/out"

    local usage arguments
    for usage in "--bogus|unknown argument: --bogus" "-o|-o expects a value" \
        "-b 0|--buffer-kib expects a whole number of KiB above 0, found '0'" \
        "--buffer-kib 12k|--buffer-kib expects a whole number of KiB above 0, found '12k'" \
        "-b 08|--buffer-kib expects a whole number of KiB above 0, found '08'" \
        "-o dir/|--output expects a file name, found 'dir/'" \
        "-o /dev/null|--output must name a regular file, found '/dev/null'" \
        "-o .|--output must name a regular file, found '.'" \
        "-o trace_jitter.csv|--output cannot be the program's own trace, trace_jitter.csv" \
        "-o ../usage/trace_jitter.csv|--output cannot be the program's own trace, trace_jitter.csv" \
        "--worst --threshold-us 5|--worst and --threshold-us exclude each other" \
        "--threshold-us|--threshold-us expects a value" \
        "--threshold-us 5us|--threshold-us expects a whole number of us from 0 to 99999999, found '5us'" \
        "--threshold-us 05|--threshold-us expects a whole number of us from 0 to 99999999, found '05'" \
        "--threshold-us 123456789|--threshold-us expects a whole number of us from 0 to 99999999, found '123456789'"; do
        read -r -a arguments <<<"${usage%%|*}"
        run "$sh" usage trace-cmd spi_jitter -- "${arguments[@]}"
        check "${usage%%|*}: exit status 2, \"${usage#*|}\"" \
            test "$STATUS" = 2 -a "$(head -n 1 "$RUN_DIR/err")" = "spi_jitter_record: ${usage#*|}"
        check "${usage%%|*}: nothing recorded" test ! -e "$RUN_DIR/log"
    done

    run "$sh" no-trace-cmd spi_jitter --
    check "without trace-cmd: exit status 1, one line" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: trace-cmd not found on PATH"

    run "$sh" no-program trace-cmd --
    check "without spi_jitter: exit status 1, one line" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: spi_jitter not found beside this script or on PATH"

    rm -rf "$scratch/tracefs"
    mkdir -p "$scratch/tracefs"
    run "$sh" no-tracefs trace-cmd spi_jitter --
    check "without tracefs: exit status 1, one line" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: no tracefs at $scratch/tracefs, and it cannot be mounted there"
    if [ "$(id -u)" = 0 ]; then
        check "without tracefs, as root: mounting it was tried" \
            test "$(lines log)" = "mount -t tracefs nodev $scratch/tracefs"
    else
        check "without tracefs, not root: no mount tried, nothing recorded" test ! -e "$RUN_DIR/log"
    fi

    make_tracefs "$scratch/tracefs" spi
    run "$sh" no-spi trace-cmd spi_jitter --
    check "without spi events: exit status 1, one line" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: this kernel has no spi events ($scratch/tracefs/events/spi)"

    # shellcheck disable=SC2046 # one path per listed spi event
    make_tracefs "$scratch/tracefs" $(echo "$EVENT_LIST" | grep '^spi:' | tr : /)
    run "$sh" no-listed-spi trace-cmd spi_jitter --
    check "without the listed spi events: exit status 1 after naming them" \
        test "$STATUS" = 1 -a "$(last_line err)" = "spi_jitter_record: this kernel has none of the spi events to record ($scratch/tracefs/events/spi)" \
        -a "$(lines err | wc -l)" = "$(($(echo "$EVENT_LIST" | grep -c '^spi:') + 1))"
    make_tracefs "$scratch/tracefs"

    REPORT=
    run "$sh" no-report trace-cmd spi_jitter --
    check "without jitter_report: exit status 1, one line, nothing recorded" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: jitter_report, which names the events to record, not found beside this script or on PATH" \
        -a ! -e "$RUN_DIR/log"
    # A list that is not system:event names is refused, not used as paths or arguments.
    for list in '' 'sched:sched_switch\n../../x:y' 'spi:* -e sched:sched_switch'; do
        printf '#!/bin/sh\nprintf "%s\\n"\n' "$list" >"$scratch/bad_report"
        chmod +x "$scratch/bad_report"
        REPORT=$scratch/bad_report
        run "$sh" bad-report trace-cmd spi_jitter --
        check "a jitter_report listing '$list': exit status 1, one line, nothing recorded" \
            test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: $bin/jitter_report --kernel-events names no events to record" \
            -a ! -e "$RUN_DIR/log"
    done
    REPORT=$JITTER_REPORT

    make_tracefs "$scratch/tracefs"
    chmod a-w "$scratch/tracefs/tracing_on"
    # Root may write any file: the check runs as nobody then.
    [ "$(id -u)" = 0 ] && RUN_AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    mkdir -p "$scratch/writable"
    chmod 1777 "$scratch/writable"
    run "$sh" no-right trace-cmd spi_jitter -- -o "$scratch/writable/trace.dat"
    RUN_AS=()
    check "no right to trace: exit status 1, one line" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: no right to trace: cannot write $scratch/tracefs/tracing_on (run as root)"

    make_tracefs "$scratch/tracefs" ipi syscalls/sys_enter_clock_nanosleep syscalls/sys_exit_clock_nanosleep \
        spi/spi_transfer_start
    RUN_ENV+=(STANDIN_PROGRAM=ends STANDIN_STATUS=3)
    run "$sh" missing-events trace-cmd spi_jitter --
    check "events the kernel lacks: each named on standard error" test "$(lines err)" = \
"$(for event in $EVENT_LIST; do
        case $event in syscalls:*clock_nanosleep | ipi:* | spi:spi_transfer_start)
            echo "spi_jitter_record: this kernel has no event $event; recording without it" ;;
        esac
    done)"
    check "events the kernel lacks: recorded without them" \
        log_has "record -C mono -b 8192 -o trace.dat $(events_options syscalls:sys_enter_clock_nanosleep \
            syscalls:sys_exit_clock_nanosleep ipi:ipi_entry ipi:ipi_exit spi:spi_transfer_start)"
    check "events the kernel lacks: the program's exit status 3 (found $STATUS)" test "$STATUS" = 3

    make_tracefs "$scratch/tracefs"
    # The processes running: 300 with two more threads, 400 alone, 500 with 70 more (two lines).
    rm -rf "$scratch/proc"
    for pid in 300 301 302 400 $(seq 500 570); do
        tgid=$pid
        [ "$pid" -lt 500 ] || tgid=500
        [ "$pid" -ge 400 ] || tgid=300
        mkdir -p "$scratch/proc/$tgid/task/$pid"
    done
    run "$sh" ends trace-cmd spi_jitter -- --output run.dat -b 64
    check "a run: trace-cmd records every event in mono time, with the file and buffer asked for" \
        log_has "record -C mono -b 64 -o run.dat $ALL_EVENTS"
    check "a run: the program started once tracing was on" log_has "program started with tracing_on 1"
    check "a run: the recorder stopped after the program ended" log_has "recorder stopped after the program"
    check "a run: run.dat beside trace_jitter.csv" test -s "$RUN_DIR/run.dat" -a -s "$RUN_DIR/trace_jitter.csv"
    check "a run: the count of lost events ($(lines out))" \
        test "$(lines out)" = "spi_jitter_record: run.dat written, 0 events lost"
    check "a run: the program's exit status 3 (found $STATUS)" test "$STATUS" = 3
    check "a run: the kernel's stack taken at each switch to the thread from another task" \
        grep -qxF 'stacktrace if next_comm == "spi_jitter" && prev_pid != 0' "$RUN_DIR/tracefs_seen"
    check "a run: the file read back for its SPI messages" log_has "report -i run.dat -F spi:spi_message_submit"
    check "a run: tracefs as it was found (the buffer size too), nothing left" left_as_found
    check "a run: nothing on standard error, no temporary file left" \
        test ! -s "$RUN_DIR/err" -a -z "$(ls -A "$RUN_DIR/tmp")"
    check "a run: the threads of each process of several in the trace, 64 a line" test \
        "$(cat "$scratch/tracefs/trace_marker")" = "spi_jitter_record: threads 300 301 302
spi_jitter_record: threads 500 $(seq -s ' ' 501 564)
spi_jitter_record: threads 500 $(seq -s ' ' 565 570)"
    rm -f "$scratch/tracefs/trace_marker"

    # A file that reads back short of the run (a damaged chunk of events) is no recording.
    RUN_ENV=(STANDIN_OVERRUN=0 STANDIN_COMMIT_OVERRUN=0 STANDIN_PROGRAM=ends STANDIN_MESSAGES=0)
    run "$sh" short trace-cmd spi_jitter --
    check "a file short of the run's messages: exit status 1, one line ($(lines err))" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: trace.dat does not read back whole: 0 SPI messages in it, 1 periods in trace_jitter.csv" \
        -a ! -s "$RUN_DIR/out"
    check "a file short of the run's messages: tracefs as it was found, nothing left" left_as_found

    RUN_ENV=(STANDIN_OVERRUN=5 STANDIN_COMMIT_OVERRUN=2 STANDIN_PROGRAM=ends)
    run "$sh" lost trace-cmd spi_jitter -- -o 'a run*.dat'
    check "lost events summed over the CPUs' counts ($(lines out))" \
        test "$(lines out)" = "spi_jitter_record: a run*.dat written, 7 events lost"
    check "an output named with a space and a '*': written" test -s "$RUN_DIR/a run*.dat"
    check "an output named with a space and a '*': nothing left" left_as_found
    check "lost events: exit status 0 (found $STATUS)" test "$STATUS" = 0

    RUN_ENV=(STANDIN_PROGRAM=ends)
    run "$sh" facts trace-cmd spi_jitter spi_jitter_system --
    check "the system's facts in system.txt, of the program, before the recording" \
        test "$(lines system.txt)" = "kernel-release 6.1.0" \
        -a "$(head -n 2 "$RUN_DIR/log" | cut -d ' ' -f 1-2)" = "$(printf 'system facts\nrecord -C')"
    check "without the collector, no system.txt" test ! -e "$scratch/lost/system.txt"

    RUN_ENV=(STANDIN_PROGRAM=ends STANDIN_TRACE_CMD=nostat)
    run "$sh" nostat trace-cmd spi_jitter --
    check "no statistics in the file: said on standard error" \
        test "$(lines err)" = "spi_jitter_record: trace.dat written; trace-cmd gave no count of lost events"

    local signal
    for signal in TERM HUP INT; do
        RUN_ENV=(STANDIN_OVERRUN=0 STANDIN_COMMIT_OVERRUN=0)
        BACKGROUND=1
        # A shell's background command ignores SIGINT; env restores it, as a terminal's shell does.
        [ $signal = INT ] && ENV_OPTIONS=(--default-signal=INT)
        run "$sh" "sig$signal" trace-cmd spi_jitter --
        BACKGROUND=
        ENV_OPTIONS=()
        wait_program
        kill -$signal "$RUN_PID"
        finish_run
        check "SIG$signal passed on to the program, which ended the run (exit status $STATUS)" \
            test "$STATUS" = 0 -a "$(grep -c "^program got SIG$signal$" "$RUN_DIR/log")" = 1
        check "SIG$signal: the recorder stopped after the program" log_has "recorder stopped after the program"
        check "SIG$signal: tracefs as it was found, nothing left" left_as_found
    done

    # A signal while the recorder stops: it still stops in its own time, and the run's status
    # is still the program's.
    RUN_ENV=(STANDIN_OVERRUN=0 STANDIN_COMMIT_OVERRUN=0 STANDIN_PROGRAM=ends STANDIN_STATUS=4
        STANDIN_TRACE_CMD=slow_stop)
    BACKGROUND=1
    run "$sh" slow-stop trace-cmd spi_jitter --
    BACKGROUND=
    local i=0
    until grep -q '^recorder stopping' "$RUN_DIR/log" 2>/dev/null || [ $i -ge 1200 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    kill -TERM "$RUN_PID"
    finish_run
    check "SIGTERM while the recorder stops: the program's exit status 4 (found $STATUS)" \
        test "$STATUS" = 4
    check "SIGTERM while the recorder stops: it stopped, and the file was written" \
        test "$(grep -c '^recorder stopped' "$RUN_DIR/log")" = 1 \
        -a "$(lines out)" = "spi_jitter_record: trace.dat written, 0 events lost"

    RUN_ENV=(STANDIN_PROGRAM=killed)
    run "$sh" killed trace-cmd spi_jitter --
    check "a program ended by SIGTERM: exit status 143 (found $STATUS)" test "$STATUS" = 143
    check "a program ended by SIGTERM: the recorder stopped after it" \
        log_has "recorder stopped after the program"

    RUN_ENV=(STANDIN_PROGRAM=ends STANDIN_STATUS=1)
    run "$sh" program-refuses trace-cmd spi_jitter --
    check "the program refuses to start: its exit status 1 (found $STATUS)" test "$STATUS" = 1
    check "the program refuses to start: tracefs as it was found, nothing left" left_as_found

    RUN_ENV=(STANDIN_TRACE_CMD=refuses)
    run "$sh" refuses trace-cmd spi_jitter --
    check "trace-cmd refuses to record: exit status 1, its reason shown" \
        test "$STATUS" = 1 -a "$(head -n 1 "$RUN_DIR/err")" = "spi_jitter_record: trace-cmd record failed: it ended (exit status 1) before tracing was on; its last lines:" \
        -a "$(last_line err)" = "trace-cmd: stand-in refuses to record"
    check "trace-cmd refuses to record: the program never started" test ! -e "$RUN_DIR/program.done"
    check "trace-cmd refuses to record: tracefs as it was found, nothing left" left_as_found

    RUN_ENV=(STANDIN_TRACE_CMD=fails_at_stop STANDIN_PROGRAM=ends)
    run "$sh" fails-at-stop trace-cmd spi_jitter --
    check "trace-cmd fails when stopped: exit status 1" \
        test "$STATUS" = 1 -a "$(head -n 1 "$RUN_DIR/err")" = "spi_jitter_record: trace-cmd record failed: exit status 1; its last lines:"
    check "trace-cmd fails when stopped: tracefs as it was found, nothing left" left_as_found

    RUN_ENV=(STANDIN_TRACE_CMD=nofile STANDIN_PROGRAM=ends)
    STALE_TRACE=1
    run "$sh" nofile trace-cmd spi_jitter --
    STALE_TRACE=
    check "trace-cmd writes no file, an earlier run's lies there: exit status 1" \
        test "$STATUS" = 1 -a "$(head -n 1 "$RUN_DIR/err")" = "spi_jitter_record: trace-cmd record failed: no trace.dat written; its last lines:"

    # No sh on PATH to run the keeper in: the recorder says so and touches nothing.
    rm "$bin/sh"
    run "$sh" no-keeper trace-cmd spi_jitter --
    ln -sf "$(command -v "${sh%% *}")" "$bin/sh"
    check "no shell for the keeper: exit status 1, said" test "$STATUS" = 1 -a "$(head -n 1 "$RUN_DIR/err")" \
        = "spi_jitter_record: trace-cmd record failed: it ended (exit status 127) before tracing was on; its last lines:"
    check "no shell for the keeper: tracefs untouched, no lock left" left_as_found

    # Tracing never comes on: SIGTERM ends the wait, and the program is never started.
    RUN_ENV=(STANDIN_TRACE_CMD=never_on)
    BACKGROUND=1
    run "$sh" never-on trace-cmd spi_jitter --
    BACKGROUND=
    sleep 1
    kill -TERM "$RUN_PID"
    finish_run
    check "interrupted while waiting for tracing: exit status 1, one line" \
        test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: interrupted before spi_jitter started"
    check "interrupted while waiting for tracing: the recorder stopped, the program never started" \
        test "$(grep -c '^recorder stopped' "$RUN_DIR/log")" = 1 -a ! -e "$RUN_DIR/program.done"
    check "interrupted while waiting for tracing: tracefs as it was found, nothing left" left_as_found

    # A signal in the first moments, while trace-cmd still ignores SIGINT: the stop is repeated
    # until it has taken it.
    local early
    for early in INT TERM; do
        RUN_ENV=(STANDIN_TRACE_CMD=slow_start)
        BACKGROUND=1
        [ $early = INT ] && ENV_OPTIONS=(--default-signal=INT)
        run "$sh" "early-$early" trace-cmd spi_jitter --
        BACKGROUND=
        ENV_OPTIONS=()
        i=0
        until grep -q '^record' "$RUN_DIR/log" 2>/dev/null || [ $i -ge 1200 ]; do
            sleep 0.05
            i=$((i + 1))
        done
        kill -$early "$RUN_PID"
        finish_run
        check "SIG$early at once: the recorder ended, exit status 1, one line (found $STATUS)" \
            test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: interrupted before spi_jitter started"
        check "SIG$early at once: tracefs as it was found, nothing left" left_as_found
    done

    # trace-cmd killed mid-run: its readers and per-CPU files stay, tracing stays set up, unless
    # the recorder cleans up after it.
    RUN_ENV=()
    BACKGROUND=1
    run "$sh" trace-cmd-killed trace-cmd spi_jitter --
    BACKGROUND=
    wait_program
    kill -KILL "$(sed -n 's/^trace-cmd //p' "$RUN_DIR/pids")"
    kill -TERM "$RUN_PID"
    finish_run
    check "trace-cmd killed: exit status 1, said (found $STATUS)" \
        test "$STATUS" = 1 -a "$(head -n 1 "$RUN_DIR/err")" = "spi_jitter_record: trace-cmd record failed: exit status 137; its last lines:"
    check "trace-cmd killed: tracefs as it was found, its readers and files gone" left_as_found

    # The recorder killed outright, with its process group (as a watchdog does): the recording
    # still stops, and tracefs is put back.
    BACKGROUND=1
    run "$sh" recorder-killed trace-cmd spi_jitter --
    BACKGROUND=
    wait_program
    # bash's notice of the job killed is no finding.
    {
        kill -KILL "$RUN_PID" "$(sed -n 's/^spi_jitter //p' "$RUN_DIR/pids")"
        i=0
        while [ -e "$scratch/record.lock" ] && [ $i -lt 1200 ]; do
            sleep 0.05
            i=$((i + 1))
        done
    } 2>/dev/null
    check "the recorder killed: trace-cmd stopped, trace.dat written" \
        test "$(grep -c '^recorder stopped' "$RUN_DIR/log")" = 1 -a -s "$RUN_DIR/trace.dat"
    check "the recorder killed: tracefs as it was found, nothing left" left_as_found
    finish_run

    # A second recorder while one records: it refuses before it touches tracefs or the output.
    RUN_ENV=(STANDIN_OVERRUN=0 STANDIN_COMMIT_OVERRUN=0)
    BACKGROUND=1
    run "$sh" first trace-cmd spi_jitter --
    BACKGROUND=
    wait_program
    local first_dir=$RUN_DIR first_pid=$RUN_PID first_found=$FOUND_STATE during
    during=$(tracefs_state)
    STALE_TRACE=1
    run "$sh" second trace-cmd spi_jitter --
    STALE_TRACE=
    check "a second recorder: exit status 1, one line" test "$STATUS" = 1 -a "$(lines err)" = \
        "spi_jitter_record: tracing in use by another recording (pid $(cat "$scratch/record.lock"), $scratch/record.lock)"
    check "a second recorder: tracefs and its output untouched, nothing recorded" \
        test "$(tracefs_state)" = "$during" -a ! -e "$RUN_DIR/log" -a -s "$RUN_DIR/trace.dat"
    RUN_DIR=$first_dir RUN_PID=$first_pid FOUND_STATE=$first_found
    kill -TERM "$RUN_PID"
    finish_run
    check "a second recorder: the first one's run ended as it should (exit status $STATUS)" \
        test "$STATUS" = 0 -a "$(lines out)" = "spi_jitter_record: trace.dat written, 0 events lost"
    check "a second recorder: tracefs as the first one found it" left_as_found

    # The lock of a recording killed outright, with its keeper: taken over.
    sh -c 'exit 0' &
    local gone=$!
    wait "$gone"
    echo "$gone" >"$scratch/record.lock"
    RUN_ENV=(STANDIN_PROGRAM=ends STANDIN_OVERRUN=0 STANDIN_COMMIT_OVERRUN=0)
    run "$sh" stale-lock trace-cmd spi_jitter --
    check "a lock whose holder has gone: taken over, the run recorded (exit status $STATUS)" \
        test "$STATUS" = 0 -a "$(lines out)" = "spi_jitter_record: trace.dat written, 0 events lost"
    check "a lock whose holder has gone: removed at the end" left_as_found

    # Tracing someone else set up is left alone.
    local in_use
    for in_use in "set_event|sched:sched_switch|tracing in use: events enabled in $scratch/tracefs/set_event (sched:sched_switch...)" \
        "current_tracer|function|tracing in use: the tracer is function ($scratch/tracefs/current_tracer)"; do
        make_tracefs "$scratch/tracefs"
        IFS='|' read -r file value message <<<"$in_use"
        echo "$value" >"$scratch/tracefs/$file"
        run "$sh" in-use trace-cmd spi_jitter --
        check "$file in use: exit status 1, one line" \
            test "$STATUS" = 1 -a "$(lines err)" = "spi_jitter_record: $message"
        check "$file in use: nothing recorded" test ! -e "$RUN_DIR/log"
        check "$file in use: tracefs untouched" left_as_found
    done
    make_tracefs "$scratch/tracefs"

    flight_checks "$sh"

    # An output directory that takes no file fails before the run, not at its end. Root may write
    # any directory: the check runs as nobody then.
    mkdir -p "$scratch/read-only"
    chmod 555 "$scratch/read-only"
    [ "$(id -u)" = 0 ] && RUN_AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    run "$sh" read-only-output trace-cmd spi_jitter -- -o "$scratch/read-only/trace.dat"
    RUN_AS=()
    check "an output directory that takes no file: exit status 1, one line" test "$STATUS" = 1 -a \
        "$(lines err)" = "spi_jitter_record: cannot write $scratch/read-only/trace.dat: cannot create a file in $scratch/read-only"
    check "an output directory that takes no file: nothing recorded" test ! -e "$RUN_DIR/log"
}

checks_under "$(command -v dash)"
busybox=$(command -v busybox || true)
if [ -n "$busybox" ]; then
    checks_under "$busybox sh"
fi
echo "spi_jitter_record: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ] || exit 1
if [ -z "$busybox" ]; then
    echo "SKIP: busybox is not installed: spi_jitter_record was checked under dash only"
    exit 77
fi
