#include "analysis/kernel_explain_timeline.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// clone()'s flag for a new thread of the caller's process, as task_newtask gives the flags.
#define KERNEL_CLONE_THREAD 0x00010000ULL

// The interned causes; a key holds the kind and up to three numbers that tell causes apart.
struct CauseTable {
    std::vector<KernelCause> *causes;
    std::map<std::array<int64_t, 4>, uint32_t> index;
    std::map<int32_t, int32_t> tgid;       // pid -> its process, where the trace tells
    std::map<int32_t, int32_t> base_prio;  // pid -> its priority without inheritance, for the
                                           // tasks sched_pi_setprio boosted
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

// A cause that is no task: no process, no boost.
static KernelCause plain_cause(KernelCauseKind kind, int64_t number, const std::string &name,
                               const std::string &function)
{
    return KernelCause{kind, 0, 0, number, name, function, 0, 0, KERNEL_NO_CAUSE};
}

// A list of the recorder's, "<prefix>TGID PID PID ...": each pid is a thread of process TGID. A
// line that is not such numbers says nothing.
static void read_threads_marker(const std::string &text, CauseTable *table)
{
    std::vector<int32_t> pids;
    const char *at = text.c_str() + strlen(KERNEL_THREADS_MARKER_PREFIX);
    while (*at != '\0') {
        char *end = nullptr;
        errno = 0;
        long pid = *at >= '0' && *at <= '9' ? strtol(at, &end, 10) : -1;
        if (pid <= 0 || pid > INT32_MAX || errno != 0 || (*end != ' ' && *end != '\0'))
            return;
        pids.push_back(static_cast<int32_t>(pid));
        at = *end == ' ' ? end + 1 : end;
    }
    for (size_t i = 1; i < pids.size(); i++)
        table->tgid[pids[i]] = pids[0];
}

// The processes of the threads, from the recorder's lists of those running as it started and
// from the threads created while recording, and the own priority of each task that priority
// inheritance boosted: the first sched_pi_setprio of a task either boosts it (its old priority
// is its own) or ends a boost from before the trace began (its new one is).
static void read_task_facts(const KernelTrace &trace, CauseTable *table)
{
    for (const KernelEvent &event : trace.events) {
        if (event.kind == KERNEL_THREADS_MARKER) {
            read_threads_marker(kernel_event_name(trace, event.name), table);
        } else if (event.kind == KERNEL_TASK_NEWTASK) {
            auto parent = table->tgid.find(event.pid);
            const int32_t parent_tgid = parent != table->tgid.end() ? parent->second : event.pid;
            const bool thread = (static_cast<uint64_t>(event.value) & KERNEL_CLONE_THREAD) != 0;
            table->tgid[event.task_pid] = thread ? parent_tgid : event.task_pid;
        } else if (event.kind == KERNEL_SCHED_PI_SETPRIO
                   && table->base_prio.count(event.task_pid) == 0) {
            const int32_t new_prio = static_cast<int32_t>(event.value);
            table->base_prio[event.task_pid] = std::max<int32_t>(event.task_prio, new_prio);
        }
    }
}

// The occupant of a CPU at task level. A boosted task stays one cause, at its own priority,
// with the highest priority it ran at.
static uint32_t task_cause(CauseTable *table, const KernelTrace &trace, int32_t program_pid,
                           int32_t pid, int32_t prio, uint32_t name)
{
    if (pid == 0)
        return cause_index(table, {CAUSE_IDLE, 0, 0, 0}, plain_cause(CAUSE_IDLE, 0, "idle", ""));
    const std::string &comm = kernel_event_name(trace, name);
    if (pid == program_pid)
        return cause_index(table, {CAUSE_PROGRAM, 0, 0, 0},
                           KernelCause{CAUSE_PROGRAM, pid, prio, 0, comm, "", pid, prio,
                                       KERNEL_NO_CAUSE});
    auto base = table->base_prio.find(pid);
    const int32_t own_prio = base != table->base_prio.end() ? base->second : prio;
    auto tgid = table->tgid.find(pid);
    const uint32_t index = cause_index(
        table, {CAUSE_TASK, pid, own_prio, name},
        KernelCause{CAUSE_TASK, pid, own_prio, 0, comm, "",
                    tgid != table->tgid.end() ? tgid->second : pid, own_prio, KERNEL_NO_CAUSE});
    KernelCause &cause = (*table->causes)[index];
    cause.boost_prio = std::min(cause.boost_prio, prio);
    return index;
}

// A cause for each process of which several threads are causes, each thread pointing at it: at
// the highest priority of its threads, named after its main thread where that is one of them.
static void group_processes(std::vector<KernelCause> *causes)
{
    std::map<int32_t, std::vector<uint32_t>> threads;
    for (uint32_t i = 0; i < causes->size(); i++)
        if ((*causes)[i].kind == CAUSE_TASK)
            threads[(*causes)[i].tgid].push_back(i);
    for (const auto &[tgid, members] : threads) {
        std::vector<int32_t> pids(members.size());
        std::transform(members.begin(), members.end(), pids.begin(),
                       [&](uint32_t member) { return (*causes)[member].pid; });
        std::sort(pids.begin(), pids.end());
        if (std::unique(pids.begin(), pids.end()) - pids.begin() < 2)
            continue;
        KernelCause process = (*causes)[members.front()];
        process.kind = CAUSE_PROCESS;
        process.pid = tgid;
        for (uint32_t member : members) {
            const KernelCause &thread = (*causes)[member];
            process.prio = std::min(process.prio, thread.prio);
            process.boost_prio = std::min(process.boost_prio, thread.boost_prio);
            if (thread.pid == tgid)
                process.name = thread.name;
        }
        const uint32_t index = static_cast<uint32_t>(causes->size());
        causes->push_back(process);
        for (uint32_t member : members)
            (*causes)[member].process = index;
    }
}

// Who runs on one CPU: the task, the work function a kworker runs, and the interrupt contexts
// nested above them.
struct CpuContext {
    int32_t pid;
    int32_t prio;
    uint32_t task;
    uint32_t work;                 // KERNEL_NO_CAUSE outside a work function
    std::vector<uint32_t> nested;
};

static void occupy(std::vector<Span> *spans, const CpuContext &context, uint64_t ts_ns)
{
    uint32_t cause = !context.nested.empty()           ? context.nested.back()
                     : context.work != KERNEL_NO_CAUSE ? context.work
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
    CauseTable table_of_causes{causes, {}, {}, {}};
    CauseTable *table = &table_of_causes;
    read_task_facts(trace, table);
    timeline->unknown = cause_index(table, {CAUSE_UNKNOWN, 0, 0, 0},
                                    plain_cause(CAUSE_UNKNOWN, 0, "unknown", ""));
    std::vector<CpuContext> contexts;
    timeline->spans.assign(static_cast<size_t>(std::max(trace.cpus, 1)), {});
    bool asleep = false;
    uint64_t asleep_ns = 0;
    int32_t program_cpu = -1;      // where the thread was last switched in or moved to
    for (const KernelEvent &event : trace.events) {
        size_t cpu = event.cpu;
        if (cpu >= contexts.size()) {
            contexts.resize(cpu + 1, CpuContext{-1, 0, timeline->unknown, KERNEL_NO_CAUSE, {}});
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
            context.work = KERNEL_NO_CAUSE;
            context.nested.clear();
            occupy(&spans, context, event.ts_ns);
            timeline->switch_ins[event.task_pid]++;
            if (event.task_pid == program_pid)
                program_cpu = event.cpu;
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
        case KERNEL_SCHED_MIGRATE_TASK:
            if (event.task_pid == program_pid) {
                timeline->moves.push_back(KernelMigration{
                    event.ts_ns, program_cpu, static_cast<int32_t>(event.value)});
                program_cpu = static_cast<int32_t>(event.value);
            }
            break;
        case KERNEL_IRQ_ENTRY:
            context.nested.push_back(cause_index(
                table, {CAUSE_IRQ, event.value, event.name, 0},
                plain_cause(CAUSE_IRQ, event.value, kernel_event_name(trace, event.name), "")));
            occupy(&spans, context, event.ts_ns);
            break;
        case KERNEL_SOFTIRQ_ENTRY: {
            int64_t vec = event.value;
            std::string name = vec >= 0 && vec < 10 ? k_softirq_names[vec]
                                                    : std::to_string(vec);
            context.nested.push_back(cause_index(table, {CAUSE_SOFTIRQ, vec, 0, 0},
                                                 plain_cause(CAUSE_SOFTIRQ, vec, name, "")));
            occupy(&spans, context, event.ts_ns);
            break;
        }
        case KERNEL_IPI_ENTRY:
            context.nested.push_back(cause_index(
                table, {CAUSE_IPI, event.name, 0, 0},
                plain_cause(CAUSE_IPI, 0, kernel_event_name(trace, event.name), "")));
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
                                kernel_event_name(trace, event.name), task.tgid, context.prio,
                                KERNEL_NO_CAUSE});
                occupy(&spans, context, event.ts_ns);
            }
            break;
        case KERNEL_WORK_END:
            context.work = KERNEL_NO_CAUSE;
            occupy(&spans, context, event.ts_ns);
            break;
        default:
            break;
        }
    }
    if (asleep)
        timeline->blocked.emplace_back(asleep_ns, UINT64_MAX);
    group_processes(causes);
}
