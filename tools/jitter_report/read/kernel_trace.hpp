#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The kernel events the explanation of a period reads from a trace-cmd recording (trace.dat),
// decoded into plain records. Everything else in the file is skipped while reading.
enum KernelEventKind : uint8_t {
    KERNEL_SCHED_SWITCH,
    KERNEL_SCHED_WAKING,
    KERNEL_SCHED_WAKEUP,
    KERNEL_IRQ_ENTRY,
    KERNEL_IRQ_EXIT,
    KERNEL_SOFTIRQ_ENTRY,
    KERNEL_SOFTIRQ_EXIT,
    KERNEL_HRTIMER_START,
    KERNEL_HRTIMER_EXPIRE_ENTRY,
    KERNEL_HRTIMER_EXPIRE_EXIT,
    KERNEL_IOCTL_ENTER,
    KERNEL_IOCTL_EXIT,
    KERNEL_NANOSLEEP_ENTER,
    KERNEL_NANOSLEEP_EXIT,
    KERNEL_WORK_START,
    KERNEL_WORK_END,
    KERNEL_IPI_ENTRY,
    KERNEL_IPI_EXIT,
    KERNEL_SPI_SUBMIT,
    KERNEL_SPI_START,
    KERNEL_SPI_DONE,
    KERNEL_SPI_TRANSFER_START,
    KERNEL_SPI_TRANSFER_STOP,
    KERNEL_SCHED_PI_SETPRIO,
    KERNEL_TASK_NEWTASK,
    KERNEL_THREADS_MARKER,         // ftrace:print of a line KERNEL_THREADS_MARKER_PREFIX; other
                                   // lines written to trace_marker are skipped
    KERNEL_STACK,                  // ftrace:kernel_stack, of the task current when it fired
    KERNEL_CONSOLE,                // printk:console, a kernel message printed to the consoles
    KERNEL_SCHED_MIGRATE_TASK,     // sched:sched_migrate_task, a task moved to another CPU
    KERNEL_EVENT_KINDS,
};

// A kind's event by its names in tracefs, as trace-cmd's -e takes it: "system:event".
struct KernelEventName {
    const char *system;
    const char *event;
    KernelEventKind kind;
};

// Whether a table holds one row per event kind, each at its kind's index.
template <typename Row, size_t N> constexpr bool kernel_rows_in_kind_order(const Row (&rows)[N])
{
    for (size_t i = 0; i < N; i++)
        if (rows[i].kind != i)
            return false;
    return N == KERNEL_EVENT_KINDS;
}

// The name of an event kind. Every kind's event is one a recording must enable for the
// explanation; spi_jitter_record enables these, as jitter_report --kernel-events lists them.
const KernelEventName &kernel_event_name(KernelEventKind kind);
// That list: one "system:event" line per kind, in the kinds' order.
std::string kernel_events_list();

// One event in 32 bytes (a whole run holds millions). Which fields mean something depends on
// the kind; the rest are 0. Priorities are the kernel's: 0 to 98 real time (99 - the
// SCHED_FIFO/SCHED_RR priority), 100 to 139 normal (120 + nice), -1 deadline.
struct KernelEvent {
    uint64_t ts_ns;                // trace clock; with "mono" CLOCK_MONOTONIC, ns
    int64_t value;                 // switch: the state the previous task left in (0 runnable);
                                   // irq: its number; softirq: its vector; hrtimer_start:
                                   // expires, ns; expire_entry: now, ns; SPI message and transfer
                                   // events: the message or transfer; ipi entry: the reason's
                                   // address; ioctl enter: cmd; ioctl exit: its return value;
                                   // pi_setprio: the new priority; newtask: its clone flags;
                                   // stack: the index of its first frame in
                                   // KernelTrace::stack_frames; migrate: the CPU it moved to
    int32_t pid;                   // the task current when the event fired; switch: the previous
    int32_t task_pid;              // switch: the next task; waking, wakeup: the task woken;
                                   // migrate: the task moved;
                                   // pi_setprio: the task whose priority changes; newtask: the
                                   // task created; stack: its number of frames
    uint32_t name;                 // index in KernelTrace::names: switch: the next task's comm;
                                   // waking, wakeup, migrate: that task's; irq entry: the handler;
                                   // hrtimer and work: the function; ipi entry: the reason;
                                   // threads marker: its text; stack: its innermost frame's
                                   // function
    int16_t task_prio;             // switch: the next task's; waking, wakeup, migrate: that
                                   // task's;
                                   // pi_setprio: the old priority
    uint8_t cpu;
    KernelEventKind kind;
};

// The line spi_jitter_record writes to trace_marker, as recording starts, for each process then
// running with several threads: this prefix, then the process's tgid and its other threads'
// pids, in decimal, separated by single spaces (a process of many threads takes several lines).
#define KERNEL_THREADS_MARKER_PREFIX "spi_jitter_record: threads "

// The CPUs an event's field can name; a file with more is refused.
#define KERNEL_TRACE_CPUS_MAX 256

// Events the ring buffer of one CPU dropped between two events the file holds.
struct KernelLoss {
    int32_t cpu;
    uint64_t after_ns;             // the last event of that CPU before the gap (0 when none)
    uint64_t before_ns;            // the first event after it
    int64_t count;                 // events lost; -1 when the kernel did not count them
};

// The flight recorder's measure of one period of the program's thread, the synthetic event it
// defines: from the deadline of the thread's sleep to the thread's next sleep, once its SPI
// message has ended and its line is written (or, in the recorder's first form, to the end of the
// SPI message, sys_exit_ioctl).
#define KERNEL_FLIGHT_SYSTEM "synthetic"
#define KERNEL_FLIGHT_EVENT "spi_jitter_period"
#define KERNEL_FLIGHT_FIELD "lat_ns"

struct KernelFlightPeriod {
    uint64_t ts_ns;                // when the kernel measured it
    uint64_t lat_ns;               // deadline -> that time, ns
    int32_t pid;                   // the program's thread
};

struct KernelTrace {
    std::vector<KernelEvent> events; // in time order over all CPUs
    bool is_snapshot;              // the recording defined KERNEL_FLIGHT_EVENT: the kernel's
                                   // snapshot of its buffer at one period, not a whole run
    std::vector<KernelFlightPeriod> flight_periods; // in time order; the last is the kept one
    std::vector<KernelLoss> losses;
    std::vector<std::string> names;  // names[0] is ""
    std::vector<uint32_t> stack_frames; // the frames of the stacks, innermost first: indexes in
                                        // names of their functions
    std::string clock;             // the trace clock it was recorded with: "mono", "local", ...
    int32_t cpus;
    bool has_hrtimer_start;        // the recording enabled timer:hrtimer_start
    uint64_t first_ns;             // first and last event of the whole file, any kind
    uint64_t last_ns;
};

// The trace clock kernel_trace_read accepts: its timestamps are those of CLOCK_MONOTONIC, like the
// program's own.
#define KERNEL_TRACE_CLOCK "mono"

// Whether this build can read kernel traces; without libtracecmd kernel_trace_read always fails,
// saying KERNEL_TRACE_UNSUPPORTED.
#define KERNEL_TRACE_UNSUPPORTED \
    "this build has no kernel-trace support (built without libtracecmd and libtraceevent)"
bool kernel_trace_supported();

// Whether the file at path begins as every trace-cmd file does; false when it cannot be read.
bool kernel_trace_is_trace_cmd_file(const std::string &path);

// The flight recorder writes the kernel's worst period of the run, in ns and one line, to the
// snapshot's path with this suffix.
#define KERNEL_WORST_NS_SUFFIX ".worst_ns"

// Reads the kernel's worst period from the file beside the trace at path. Returns 0, 1 when there
// is no such file, -1 when it cannot be read or holds anything but a whole number of ns.
int32_t kernel_trace_read_worst_ns(const std::string &path, uint64_t *worst_ns);

// Reads the events above from the trace-cmd file at path (file version 6 or 7), of any
// architecture. Returns 0, or -1 with one line in *error, without the file's name, saying why: not
// a trace-cmd file, one cut short or damaged (its structure is checked before libtracecmd reads
// it), corrupt event data, missing events (naming them), a trace clock other than
// KERNEL_TRACE_CLOCK. The libraries' own messages are kept off the terminal, and a crash of theirs
// is a refusal too: they read in a child process. Returns -2, with *error, when the reader itself
// failed (no process or memory file for the child, or the child ended without its answer: a
// sanitizer's report, for one), the file being none the worse for it.
int32_t kernel_trace_read(const std::string &path, KernelTrace *trace, std::string *error);
