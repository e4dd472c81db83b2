#include "analysis/kernel_explain_timeline.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "analysis/kernel_explain_messages.hpp"

// The kernel's softirq vectors, in the order of include/linux/interrupt.h.
static const char *const k_softirq_names[] = {"HI",      "TIMER", "NET_TX",  "NET_RX",
                                              "BLOCK",   "IRQ_POLL", "TASKLET", "SCHED",
                                              "HRTIMER", "RCU"};

// sched_switch reports the state the previous task left in: 0 (or, for a preempted task, only
// the bit above the reported states, TASK_REPORT_MAX) when it stayed runnable; any of the low
// eight bits (S, D, T, t, X, Z, P, I) when it went to sleep.
#define KERNEL_SLEEP_STATE_MASK 0xffU

#define NO_CAUSE UINT32_MAX

// The interned causes; a key holds the kind and up to three numbers that tell causes apart.
struct CauseTable {
    std::vector<KernelCause> *causes;
    std::map<std::array<int64_t, 4>, uint32_t> index;
};

static uint32_t cause_index(CauseTable *table, const std::array<int64_t, 4> &key,
                            const KernelCause &cause)
{
    auto found = table->index.find(key);
    if (found != table->index.end())
        return found->second;
    uint32_t index = static_cast<uint32_t>(table->causes->size());
    table->causes->push_back(cause);
    table->index.emplace(key, index);
    return index;
}

// The occupant of a CPU at task level.
static uint32_t task_cause(CauseTable *table, const KernelTrace &trace, int32_t program_pid,
                           int32_t pid, int32_t prio, uint32_t name)
{
    if (pid == 0)
        return cause_index(table, {CAUSE_IDLE, 0, 0, 0},
                           KernelCause{CAUSE_IDLE, 0, 0, 0, "idle", ""});
    const std::string &comm = kernel_event_name(trace, name);
    if (pid == program_pid)
        return cause_index(table, {CAUSE_PROGRAM, 0, 0, 0},
                           KernelCause{CAUSE_PROGRAM, pid, prio, 0, comm, ""});
    return cause_index(table, {CAUSE_TASK, pid, prio, name},
                       KernelCause{CAUSE_TASK, pid, prio, 0, comm, ""});
}

// Who runs on one CPU: the task, the work function a kworker runs, and the interrupt contexts
// nested above them.
struct CpuContext {
    int32_t pid;
    int32_t prio;
    uint32_t task;
    uint32_t work;                 // NO_CAUSE outside a work function
    std::vector<uint32_t> nested;
};

static void occupy(std::vector<Span> *spans, const CpuContext &context, uint64_t ts_ns)
{
    uint32_t cause = !context.nested.empty() ? context.nested.back()
                     : context.work != NO_CAUSE ? context.work
                                                : context.task;
    if (spans->empty() || spans->back().cause != cause)
        spans->push_back(Span{ts_ns, cause});
}

static void pop_nested(CpuContext *context, uint32_t cause)
{
    // An exit without its entry (lost, or before the trace began) leaves the contexts as they are.
    auto found = std::find(context->nested.rbegin(), context->nested.rend(), cause);
    if (found != context->nested.rend())
        context->nested.erase(std::next(found).base(), context->nested.end());
}

void kernel_build_timeline(const KernelTrace &trace, int32_t program_pid,
                           std::vector<KernelCause> *causes, Timeline *timeline)
{
    CauseTable table_of_causes{causes, {}};
    CauseTable *table = &table_of_causes;
    timeline->unknown = cause_index(table, {CAUSE_UNKNOWN, 0, 0, 0},
                                    KernelCause{CAUSE_UNKNOWN, 0, 0, 0, "unknown", ""});
    std::vector<CpuContext> contexts;
    timeline->spans.assign(static_cast<size_t>(std::max(trace.cpus, 1)), {});
    bool asleep = false;
    uint64_t asleep_ns = 0;
    for (const KernelEvent &event : trace.events) {
        size_t cpu = event.cpu;
        if (cpu >= contexts.size()) {
            contexts.resize(cpu + 1, CpuContext{-1, 0, timeline->unknown, NO_CAUSE, {}});
            timeline->spans.resize(std::max(timeline->spans.size(), cpu + 1));
        }
        CpuContext &context = contexts[cpu];
        std::vector<Span> &spans = timeline->spans[cpu];
        switch (event.kind) {
        case KERNEL_SCHED_SWITCH:
            context.pid = event.task_pid;
            context.prio = event.task_prio;
            context.task = task_cause(table, trace, program_pid, event.task_pid,
                                      event.task_prio, event.name);
            context.work = NO_CAUSE;
            context.nested.clear();
            occupy(&spans, context, event.ts_ns);
            timeline->switch_ins[event.task_pid]++;
            if (event.pid == program_pid
                && (static_cast<uint64_t>(event.value) & KERNEL_SLEEP_STATE_MASK) != 0) {
                asleep = true;
                asleep_ns = event.ts_ns;
            }
            break;
        case KERNEL_SCHED_WAKING:
        case KERNEL_SCHED_WAKEUP:
            if (event.task_pid == program_pid && asleep) {
                timeline->blocked.emplace_back(asleep_ns, event.ts_ns);
                asleep = false;
            }
            break;
        case KERNEL_IRQ_ENTRY:
            context.nested.push_back(cause_index(
                table, {CAUSE_IRQ, event.value, event.name, 0},
                KernelCause{CAUSE_IRQ, 0, 0, event.value,
                            kernel_event_name(trace, event.name), ""}));
            occupy(&spans, context, event.ts_ns);
            break;
        case KERNEL_SOFTIRQ_ENTRY: {
            int64_t vec = event.value;
            std::string name = vec >= 0 && vec < 10 ? k_softirq_names[vec]
                                                    : std::to_string(vec);
            context.nested.push_back(cause_index(table, {CAUSE_SOFTIRQ, vec, 0, 0},
                                                 KernelCause{CAUSE_SOFTIRQ, 0, 0, vec, name, ""}));
            occupy(&spans, context, event.ts_ns);
            break;
        }
        case KERNEL_IPI_ENTRY:
            context.nested.push_back(cause_index(
                table, {CAUSE_IPI, event.name, 0, 0},
                KernelCause{CAUSE_IPI, 0, 0, 0, kernel_event_name(trace, event.name), ""}));
            occupy(&spans, context, event.ts_ns);
            break;
        case KERNEL_IRQ_EXIT:
        case KERNEL_SOFTIRQ_EXIT:
        case KERNEL_IPI_EXIT:
            if (!context.nested.empty()) {
                // The innermost context of the exit's kind ends.
                KernelCauseKind kind = event.kind == KERNEL_IRQ_EXIT       ? CAUSE_IRQ
                                       : event.kind == KERNEL_SOFTIRQ_EXIT ? CAUSE_SOFTIRQ
                                                                           : CAUSE_IPI;
                auto innermost = std::find_if(context.nested.rbegin(), context.nested.rend(),
                                              [&](uint32_t cause) {
                                                  return (*table->causes)[cause].kind == kind;
                                              });
                if (innermost != context.nested.rend())
                    pop_nested(&context, *innermost);
                occupy(&spans, context, event.ts_ns);
            }
            break;
        case KERNEL_WORK_START:
            if (event.pid == context.pid && event.pid != 0) {
                const KernelCause &task = (*table->causes)[context.task];
                context.work = cause_index(
                    table, {CAUSE_WORK, event.pid, context.prio, event.name},
                    KernelCause{CAUSE_WORK, event.pid, context.prio, 0, task.name,
                                kernel_event_name(trace, event.name)});
                occupy(&spans, context, event.ts_ns);
            }
            break;
        case KERNEL_WORK_END:
            context.work = NO_CAUSE;
            occupy(&spans, context, event.ts_ns);
            break;
        default:
            break;
        }
    }
    if (asleep)
        timeline->blocked.emplace_back(asleep_ns, UINT64_MAX);
}
