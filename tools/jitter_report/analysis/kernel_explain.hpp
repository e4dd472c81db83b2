#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "read/kernel_trace.hpp"
#include "read/trace_csv.hpp"

// The program's real-time thread runs at SCHED_FIFO 55, which the kernel's events give as
// priority 99 - 55.
#define KERNEL_PROGRAM_PRIO TEST_KERNEL_PRIO
#define KERNEL_PERIOD_NS (TEST_PERIOD_US * 1000ULL)
#define KERNEL_EXPLAIN_DEFAULT 5
// The hrtimer callback that wakes a task sleeping in clock_nanosleep.
#define KERNEL_SLEEP_TIMER_FUNCTION "hrtimer_wakeup"

// The steps of one period, from its deadline to its trace line. Each ends at a kernel event
// (the last at the line's own timestamp), so that together they make up the period's lateness.
enum KernelStageKind : uint8_t {
    STAGE_TIMER_EXPIRY,            // deadline -> hrtimer_expire_entry of the thread's timer
    STAGE_WAKE_UP,                 // -> sched_switch to the thread
    STAGE_TO_IOCTL,                // -> sys_enter_ioctl
    STAGE_TO_SUBMIT,               // -> spi_message_submit
    STAGE_TO_START,                // -> spi_message_start
    STAGE_TO_TRANSFER,             // -> spi_transfer_start of transfer `transfer`
    STAGE_TRANSFER,                // spi_transfer_start -> spi_transfer_stop of that transfer
    STAGE_TO_DONE,                 // -> spi_message_done
    STAGE_TO_RETURN,               // -> sys_exit_ioctl
    STAGE_TO_LINE,                 // -> the timestamp of the trace line
};

// Who else held a CPU.
enum KernelCauseKind : uint8_t {
    CAUSE_TASK,                    // another task
    CAUSE_WORK,                    // a kworker running one work function
    CAUSE_IRQ,                     // a hard interrupt handler
    CAUSE_SOFTIRQ,
    CAUSE_IPI,
    CAUSE_PROGRAM,                 // the program's own thread
    CAUSE_IDLE,                    // the idle task
    CAUSE_UNKNOWN,                 // before the first event that tells
    CAUSE_PROCESS,                 // the threads of one process, several of which are causes
};

#define KERNEL_NO_CAUSE UINT32_MAX

struct KernelCause {
    KernelCauseKind kind;
    int32_t pid;                   // task, work: the task; process: its tgid
    int32_t prio;                  // task, work: kernel priority (a task's own, without
                                   // inheritance); process: the highest of its threads'
    int64_t number;                // irq: its number; softirq: its vector
    std::string name;              // task, work, process: comm (a process: its main thread's,
                                   // or a thread's); irq: handler; softirq: vector; ipi: reason
    std::string function;          // work: the work function
    int32_t tgid;                  // task, work: its process: its own pid unless task_newtask
                                   // showed it start as a thread of another
    int32_t boost_prio;            // task, process: the highest priority it ran at, above prio
                                   // when priority inheritance boosted it; else prio
    uint32_t process;              // task: its process's cause when several of its threads are
                                   // causes, else KERNEL_NO_CAUSE
};

// Time one cause took from a stage while the program's thread wanted the CPU (or, listing a
// process's threads, one thread's time).
struct KernelShare {
    uint32_t cause;                // index in KernelExplanation::causes
    uint64_t ns;
};

struct KernelStageTime {
    KernelStageKind kind;
    uint8_t transfer;              // 1-based, for STAGE_TO_TRANSFER and STAGE_TRANSFER
    bool seen;                     // its closing event is in the trace (else its time is 0 and
                                   // the next stage holds it)
    uint16_t cpu;                  // where the closing event ran
    int64_t ns;                    // length; STAGE_TO_LINE may be slightly negative, the line's
                                   // timestamp being whole microseconds
    int64_t own_ns;                // what no other cause accounts for: the thread itself, idle,
                                   // waiting for the hardware, interrupts off
    uint64_t blocked_ns;           // part of own_ns the thread slept inside the exchange
    std::vector<KernelShare> others; // largest first
};

// One period tied to its message.
struct KernelPeriod {
    size_t line;                   // 1-based line of the CSV
    bool matched;                  // one SPI message of the thread belongs to the line
    int64_t lost_events;           // events lost in its window; -1 some, uncounted
    bool deadline_estimated;       // no hrtimer_start: deadline from the grid
    uint64_t deadline_ns;
    int64_t lateness_ns;           // deadline -> trace line
    std::vector<KernelStageTime> stages;
};

// What a verdict says happened; the output side words each kind.
enum KernelVerdictKind : uint8_t {
    VERDICT_NOTHING,               // nothing beyond the typical period
    VERDICT_UNACCOUNTED,           // a stage's own time beyond the typical, no event accounting
                                   // for it
    VERDICT_IRQS_OFF,              // a task held the CPU while the thread's timer was due and
                                   // its interrupt did not come: interrupts were off
    VERDICT_PREEMPTED,             // a task of higher priority held the CPU the thread wanted
    VERDICT_HELD_IN_KERNEL,        // a task of lower priority, which cannot preempt the thread,
                                   // kept the CPU in the kernel (no preemption point, a lock)
    VERDICT_EQUAL_PRIORITY,        // a task of the same priority ran first
    VERDICT_WORK,                  // a kworker ran a work function
    VERDICT_INTERRUPT,             // an interrupt, softirq or IPI
    VERDICT_CONSOLE,               // a stage's own time beyond the typical while the kernel
                                   // printed to its consoles (KernelExplained::console_messages)
    VERDICT_WAITED,                // the thread slept in the exchange waiting for a task (the
                                   // SPI controller's interrupt thread) that was held off or
                                   // woken late: KernelExplained::wait says how
    VERDICT_MIGRATED,              // a stage's own time beyond the typical while the kernel moved
                                   // the thread to another CPU (KernelExplained::migration)
};

struct KernelVerdict {
    KernelVerdictKind kind;
    bool has_cause;                // false: the time no event accounts for in `stage`
    uint32_t cause;
    size_t stage;                  // index in the period's stages: the one holding most of it
    int64_t ns;                    // the cause's time in the period beyond its typical (what it
                                   // was chosen by); without a cause the stage's own time beyond
                                   // the typical
    bool in_one_stage;             // the cause took time in that stage alone
    std::vector<KernelShare> threads; // a process: its threads' time in the period, largest first
};

// What the thread waited for while it slept in the verdict's stage: the task that woke it, and
// what kept that task from running. Filled in where the verdict is VERDICT_WAITED.
struct KernelWait {
    uint64_t ns;                   // the thread's longest sleep in the stage
    uint32_t waker;                // cause: the task that woke the thread
    uint16_t waker_cpu;            // where the waker ran when it woke the thread
    bool waker_woken;              // the waker was woken itself during the sleep (else it was
                                   // running or runnable when the thread went to sleep)
    uint64_t waker_woken_after_ns; // from the thread's sleep to the waker's own wake-up
    bool waker_woken_by_known;     // the waker's wake-up ran in an interrupt or a task seen
    uint32_t waker_woken_by;       // cause: who woke the waker (the controller's interrupt)
    uint16_t waker_woken_cpu;      // where that ran
    bool held_off;                 // another held the waker's CPU while the waker was runnable
    uint32_t holder;               // cause: the largest of them
    uint64_t held_ns;              // its time then
};

// The thread's first move to another CPU in a period (sched_migrate_task).
struct KernelMigration {
    uint64_t ts_ns;
    int32_t from_cpu;              // where it was last switched in or moved to before, -1 when
                                   // the trace does not show it
    int32_t to_cpu;
};

// A period the report explains, worst by jitter or by execution time.
struct KernelExplained {
    size_t period;                 // index in KernelExplanation::periods
    bool by_jitter;                // among the worst by jitter
    bool by_exec;                  // among the worst by execution time
    int32_t jitter_us;             // from the CSV
    int32_t exec_us;
    bool explained;                // false: events were lost around it (its period's lost_events)
    KernelVerdict verdict;
    KernelWait wait;               // for VERDICT_WAITED
    size_t console_messages;       // printk:console events from the deadline to the line
    bool migrated;                 // the thread moved to another CPU from the deadline to the line
    KernelMigration migration;     // its first move, when migrated
    std::vector<std::string> stack; // where in the kernel the verdict's task was when it gave the
                                    // CPU to the thread: innermost functions first, empty when
                                    // not recorded
};

// A cause summed over a set of periods.
struct KernelCauseTotal {
    uint32_t cause;
    size_t periods_hit;            // periods where it took time
    uint64_t ns;
    size_t verdicts;               // periods whose verdict names it
    size_t switch_ins;             // task: times sched_switch switched it in over the whole trace
                                   // (a process: its threads)
    std::vector<KernelShare> threads; // a process: its threads' time, largest first
};

struct KernelTypicalStage {
    KernelStageKind kind;
    uint8_t transfer;
    int64_t ns;                    // median over the matched periods
    int64_t own_ns;                // median of own_ns
};

struct KernelMatching {
    size_t lines;                  // of the CSV
    size_t matched;                // lines with exactly one message
    size_t lost;                   // lines left unmatched where events were lost
    size_t messages;               // the thread's SPI messages within the CSV's span
    bool deadlines_estimated;      // no hrtimer_start in the trace
    size_t deadline_steps_off;     // consecutive matched periods whose deadlines differ by other
                                   // than KERNEL_PERIOD_NS
    int64_t line_after_done_min_ns;  // trace line minus spi_message_done, over matched lines
    int64_t line_after_done_median_ns;
    int64_t line_after_done_max_ns;
    int64_t jitter_lateness_max_ns;  // largest |jitter - (lateness - previous lateness)|
};

struct KernelExplanation {
    std::vector<KernelCause> causes;
    KernelCause program;           // the thread (CAUSE_PROGRAM with its pid, prio, comm)
    size_t events;
    int32_t cpus;                  // the recording's
    int32_t cpus_with_events;      // those the trace holds events of
    size_t loss_gaps;
    int64_t lost_events;           // counted ones
    size_t uncounted_loss_gaps;
    KernelMatching matching;
    std::vector<KernelPeriod> periods; // one per CSV line, in line order
    std::vector<KernelTypicalStage> typical;
    int64_t typical_lateness_ns;
    std::vector<KernelExplained> explained;
    std::vector<KernelCauseTotal> explained_causes; // over the explained periods, most time first
    std::vector<KernelCauseTotal> run_tasks;        // other tasks over every matched period
};

// Ties the kernel trace to the CSV and explains the worst `worst` periods by jitter and by
// execution time. Returns 0, or -1 with one line in *error when the trace does not belong to the
// CSV (no thread at SCHED_FIFO 55 submits SPI messages, the trace does not cover the run, a line
// or message without its partner where no events were lost). csv_name and trace_name name the
// files in the error.
int32_t kernel_explain(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                       size_t worst, const std::string &csv_name, const std::string &trace_name,
                       KernelExplanation *explanation, std::string *error);
