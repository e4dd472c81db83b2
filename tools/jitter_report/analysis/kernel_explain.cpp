#include "analysis/kernel_explain.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <map>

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

static const std::string &name_of(const KernelTrace &trace, uint32_t name)
{
    static const std::string empty;
    return name < trace.names.size() ? trace.names[name] : empty;
}

// The occupant of a CPU at task level.
static uint32_t task_cause(CauseTable *table, const KernelTrace &trace, int32_t program_pid,
                           int32_t pid, int32_t prio, uint32_t name)
{
    if (pid == 0)
        return cause_index(table, {CAUSE_IDLE, 0, 0, 0},
                           KernelCause{CAUSE_IDLE, 0, 0, 0, "idle", ""});
    if (pid == program_pid)
        return cause_index(table, {CAUSE_PROGRAM, 0, 0, 0},
                           KernelCause{CAUSE_PROGRAM, pid, prio, 0, name_of(trace, name), ""});
    return cause_index(table, {CAUSE_TASK, pid, prio, name},
                       KernelCause{CAUSE_TASK, pid, prio, 0, name_of(trace, name), ""});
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

// A CPU's occupants as consecutive spans: each lasts until the next one starts.
struct Span {
    uint64_t start_ns;
    // cppcheck-suppress unusedStructMember ; read through the iterators of account_stage
    uint32_t cause;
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

struct Timeline {
    std::vector<std::vector<Span>> spans;           // per CPU
    std::vector<std::pair<uint64_t, uint64_t>> blocked; // the thread asleep, [from, to)
    std::map<int32_t, size_t> switch_ins;           // per pid
    uint32_t unknown;
};

// The thread's cycle as its events come: the sleep that the next message belongs to.
struct Cycle {
    bool has_deadline;
    uint64_t deadline_ns;
    uint64_t expiry_ns;
    int64_t expiry_now_ns;
    uint16_t expiry_cpu;
    uint64_t waking_ns;            // the thread woken, whatever woke it
    uint64_t running_ns;
    uint16_t running_cpu;
    uint64_t ioctl_ns;
    uint16_t ioctl_cpu;
};

struct Transfer {
    uint64_t start_ns;
    uint16_t start_cpu;
    uint64_t stop_ns;
    uint16_t stop_cpu;
};

struct Message {
    Cycle cycle;
    uint64_t address;
    uint64_t submit_ns;
    uint16_t submit_cpu;
    int32_t start_pid;
    uint64_t start_ns;
    uint16_t start_cpu;
    std::vector<Transfer> transfers;
    uint64_t done_ns;
    uint16_t done_cpu;
    uint64_t return_ns;
    uint16_t return_cpu;
    uint64_t bound_ns;             // the thread's next sleep: its line comes before it
    bool used;
};

// An hrtimer callback running on a CPU.
struct Expiry {
    bool open;
    uint64_t ts_ns;
    int64_t now_ns;
};

// The thread that submits the program's messages: most spi_message_submit events among the tasks
// seen at the program's priority.
static int32_t find_program(const KernelTrace &trace, int32_t *prio, uint32_t *name)
{
    std::map<int32_t, size_t> submits;
    std::map<int32_t, std::pair<int32_t, uint32_t>> seen; // pid -> last prio and comm
    for (const KernelEvent &event : trace.events) {
        if (event.kind == KERNEL_SPI_SUBMIT)
            submits[event.pid]++;
        else if (event.kind == KERNEL_SCHED_SWITCH)
            seen[event.task_pid] = {event.task_prio, event.name};
    }
    int32_t best = -1;
    size_t best_count = 0;
    for (const auto &[pid, count] : submits) {
        auto found = seen.find(pid);
        if (found == seen.end() || found->second.first != KERNEL_PROGRAM_PRIO)
            continue;
        if (count > best_count) {
            best = pid;
            best_count = count;
            *prio = found->second.first;
            *name = found->second.second;
        }
    }
    return best;
}

static void build_timeline(const KernelTrace &trace, int32_t program_pid, CauseTable *table,
                           Timeline *timeline)
{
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
                            name_of(trace, event.name), ""}));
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
            context.nested.push_back(
                cause_index(table, {CAUSE_IPI, event.name, 0, 0},
                            KernelCause{CAUSE_IPI, 0, 0, 0, name_of(trace, event.name), ""}));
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
                                name_of(trace, event.name)});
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

// Reads the thread's cycles and messages in time order.
static void collect_messages(const KernelTrace &trace, int32_t program_pid,
                             std::vector<Message> *messages)
{
    Cycle cycle{};
    std::vector<Expiry> expiries;
    bool open = false;
    Message message{};
    size_t unbounded = 0;          // messages from here on still wait for the thread's next sleep
    for (const KernelEvent &event : trace.events) {
        if (event.cpu >= expiries.size())
            expiries.resize(event.cpu + 1u, Expiry{});
        Expiry &expiry = expiries[event.cpu];
        const bool by_program = event.pid == program_pid;
        switch (event.kind) {
        case KERNEL_NANOSLEEP_ENTER:
        case KERNEL_HRTIMER_START:
            if (!by_program)
                break;
            if (event.kind == KERNEL_HRTIMER_START
                && name_of(trace, event.name) != KERNEL_SLEEP_TIMER_FUNCTION)
                break;
            for (; unbounded < messages->size(); unbounded++)
                (*messages)[unbounded].bound_ns = event.ts_ns;
            cycle = Cycle{};
            if (event.kind == KERNEL_HRTIMER_START) {
                cycle.has_deadline = true;
                cycle.deadline_ns = static_cast<uint64_t>(event.value);
            }
            break;
        case KERNEL_HRTIMER_EXPIRE_ENTRY:
            expiry = Expiry{true, event.ts_ns, event.value};
            break;
        case KERNEL_HRTIMER_EXPIRE_EXIT:
            expiry.open = false;
            break;
        case KERNEL_SCHED_WAKING:
        case KERNEL_SCHED_WAKEUP:
            // The thread's timer is the one whose callback wakes it.
            if (event.task_pid != program_pid)
                break;
            if (cycle.expiry_ns == 0 && expiry.open) {
                cycle.expiry_ns = expiry.ts_ns;
                cycle.expiry_now_ns = expiry.now_ns;
                cycle.expiry_cpu = event.cpu;
            }
            if (cycle.waking_ns == 0)
                cycle.waking_ns = event.ts_ns;
            break;
        case KERNEL_SCHED_SWITCH:
            if (event.task_pid == program_pid && (cycle.expiry_ns != 0 || cycle.waking_ns != 0)
                && cycle.running_ns == 0) {
                cycle.running_ns = event.ts_ns;
                cycle.running_cpu = event.cpu;
            }
            break;
        case KERNEL_IOCTL_ENTER:
            if (by_program) {
                cycle.ioctl_ns = event.ts_ns;
                cycle.ioctl_cpu = event.cpu;
            }
            break;
        case KERNEL_SPI_SUBMIT:
            if (!by_program)
                break;
            if (open)
                messages->push_back(message);
            message = Message{};
            message.cycle = cycle;
            message.address = static_cast<uint64_t>(event.value);
            message.submit_ns = event.ts_ns;
            message.submit_cpu = event.cpu;
            message.start_pid = -1;
            open = true;
            break;
        case KERNEL_SPI_START:
            if (open && static_cast<uint64_t>(event.value) == message.address
                && message.start_ns == 0) {
                message.start_ns = event.ts_ns;
                message.start_cpu = event.cpu;
                message.start_pid = event.pid;
            }
            break;
        case KERNEL_SPI_TRANSFER_START:
            if (open && message.start_ns != 0 && message.done_ns == 0
                && event.pid == message.start_pid)
                message.transfers.push_back(Transfer{event.ts_ns, event.cpu, 0, 0});
            break;
        case KERNEL_SPI_TRANSFER_STOP:
            if (open && !message.transfers.empty() && message.done_ns == 0
                && event.pid == message.start_pid && message.transfers.back().stop_ns == 0) {
                message.transfers.back().stop_ns = event.ts_ns;
                message.transfers.back().stop_cpu = event.cpu;
            }
            break;
        case KERNEL_SPI_DONE:
            if (open && static_cast<uint64_t>(event.value) == message.address
                && message.done_ns == 0) {
                message.done_ns = event.ts_ns;
                message.done_cpu = event.cpu;
            }
            break;
        case KERNEL_IOCTL_EXIT:
            if (by_program && open) {
                message.return_ns = event.ts_ns;
                message.return_cpu = event.cpu;
                messages->push_back(message);
                open = false;
                cycle = Cycle{};
            }
            break;
        default:
            break;
        }
    }
    if (open)
        messages->push_back(message);
    for (; unbounded < messages->size(); unbounded++)
        (*messages)[unbounded].bound_ns = trace.last_ns + 1;
}

// The end of a message as the line is tied to it: its return, or what was seen last.
static uint64_t message_end_ns(const Message &message)
{
    if (message.return_ns != 0)
        return message.return_ns;
    return std::max(message.done_ns, message.submit_ns);
}

// Lost events whose gap overlaps [from, to); -1 when some gap was not counted.
static int64_t lost_between(const KernelTrace &trace, uint64_t from_ns, uint64_t to_ns)
{
    int64_t lost = 0;
    bool uncounted = false;
    for (const KernelLoss &loss : trace.losses) {
        if (loss.after_ns < to_ns && loss.before_ns > from_ns) {
            if (loss.count < 0)
                uncounted = true;
            else
                lost += loss.count;
        }
    }
    return uncounted && lost == 0 ? -1 : lost;
}

static uint64_t line_ns(const TraceRecord &record)
{
    return record.timestamp_us * 1000;
}

static std::string us_text(int64_t ns)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1000.0);
    return text;
}

static std::string seconds_text(uint64_t ns)
{
    char text[32];
    snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
    return text;
}

static std::string lost_text(int64_t lost)
{
    return lost < 0 ? "not explained: events lost (the kernel did not count them)"
                    : "not explained: " + std::to_string(lost) + " events lost";
}

// Pairs lines and messages. Returns 0, or -1 with *error for a line or message without its
// partner where no events were lost.
static int32_t match_lines(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                           std::vector<Message> *messages, std::vector<int64_t> *message_of_line,
                           const std::string &csv_name, const std::string &trace_name,
                           int32_t program_pid, std::string *error)
{
    message_of_line->assign(records.size(), -1);
    size_t next = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const uint64_t t_ns = line_ns(records[i]);
        // The line's clock reading is truncated to the microsecond: it was taken up to 999 ns
        // after t_ns.
        while (next < messages->size() && message_end_ns((*messages)[next]) <= t_ns + 999)
            next++;
        if (next > 0) {
            Message &message = (*messages)[next - 1];
            if (!message.used && t_ns < message.bound_ns) {
                message.used = true;
                (*message_of_line)[i] = static_cast<int64_t>(next - 1);
                continue;
            }
        }
        const uint64_t from_ns = i > 0 ? line_ns(records[i - 1]) : t_ns - KERNEL_PERIOD_NS;
        if (lost_between(trace, from_ns, t_ns + 1000) != 0)
            continue;
        // Lines matched before this one make the trace this run's, with a hole in its data.
        const auto line_at = message_of_line->begin() + static_cast<std::ptrdiff_t>(i);
        const bool after_matches = std::any_of(message_of_line->begin(), line_at,
                                               [](int64_t m) { return m >= 0; });
        *error = csv_name;
        *error += ":" + std::to_string(i + 1) + ": no SPI message of pid ";
        *error += std::to_string(program_pid) + " in " + trace_name + " ends just before ";
        *error += std::to_string(records[i].timestamp_us) + " us: ";
        *error += after_matches ? "the kernel trace misses events of this run that it does not "
                                  "report lost (corrupt data?)"
                                : "the kernel trace is not of this run";
        return -1;
    }
    const uint64_t first_ns = line_ns(records.front()) - KERNEL_PERIOD_NS;
    const uint64_t last_ns = line_ns(records.back());
    for (const Message &message : *messages) {
        if (message.used || message.submit_ns < first_ns || message.submit_ns > last_ns)
            continue;
        if (lost_between(trace, message.submit_ns, message.bound_ns) != 0)
            continue;
        *error = trace_name;
        *error += ": the SPI message submitted at " + std::to_string(message.submit_ns);
        *error += " ns matches no line of " + csv_name + ": the CSV is not of this run";
        return -1;
    }
    return 0;
}

// The stage boundaries of one message, in order.
static void message_stages(const Message &message, uint64_t deadline_ns, uint64_t t_ns,
                           std::vector<KernelStageTime> *stages)
{
    struct Boundary {
        KernelStageKind kind;
        uint8_t transfer;
        uint64_t ns;
        uint16_t cpu;
    };
    const Cycle &cycle = message.cycle;
    std::vector<Boundary> bounds = {
        {STAGE_TIMER_EXPIRY, 0, cycle.expiry_ns, cycle.expiry_cpu},
        {STAGE_WAKE_UP, 0, cycle.running_ns, cycle.running_cpu},
        {STAGE_TO_IOCTL, 0, cycle.ioctl_ns, cycle.ioctl_cpu},
        {STAGE_TO_SUBMIT, 0, message.submit_ns, message.submit_cpu},
        {STAGE_TO_START, 0, message.start_ns, message.start_cpu},
    };
    // A thread that never left the CPU (its deadline had passed) is running at its expiry.
    if (bounds[1].ns == 0 && bounds[0].ns != 0)
        bounds[1] = {STAGE_WAKE_UP, 0, bounds[0].ns, bounds[0].cpu};
    for (size_t k = 0; k < message.transfers.size(); k++) {
        const Transfer &transfer = message.transfers[k];
        uint8_t number = static_cast<uint8_t>(std::min<size_t>(k + 1, UINT8_MAX));
        bounds.push_back({STAGE_TO_TRANSFER, number, transfer.start_ns, transfer.start_cpu});
        bounds.push_back({STAGE_TRANSFER, number, transfer.stop_ns, transfer.stop_cpu});
    }
    bounds.push_back({STAGE_TO_DONE, 0, message.done_ns, message.done_cpu});
    bounds.push_back({STAGE_TO_RETURN, 0, message.return_ns, message.return_cpu});
    bounds.push_back({STAGE_TO_LINE, 0, t_ns, message.return_cpu});
    uint64_t from_ns = deadline_ns;
    stages->clear();
    for (const Boundary &bound : bounds) {
        KernelStageTime stage{};
        stage.kind = bound.kind;
        stage.transfer = bound.transfer;
        // An event out of order (an estimated deadline after the expiry) counts as missing.
        stage.seen = bound.ns != 0 && (bound.kind == STAGE_TO_LINE || bound.ns >= from_ns);
        stage.cpu = bound.cpu;
        if (stage.seen) {
            stage.ns = static_cast<int64_t>(bound.ns) - static_cast<int64_t>(from_ns);
            from_ns = bound.ns;
        }
        stages->push_back(stage);
    }
}

// Where the last stage's searches ended, per CPU for the spans: stages come in time order, so
// each search starts there and walks forward, falling back to a binary search when it cannot.
struct Cursors {
    std::vector<size_t> span;
    size_t blocked;
};

// The index of the last span that starts at or before ns (0 when none does).
static size_t span_at(const std::vector<Span> &spans, uint64_t ns, size_t *cursor)
{
    size_t i = *cursor;
    if (i >= spans.size() || spans[i].start_ns > ns) {
        auto it = std::upper_bound(spans.begin(), spans.end(), ns,
                                   [](uint64_t t, const Span &span) { return t < span.start_ns; });
        i = it == spans.begin() ? 0 : static_cast<size_t>(it - spans.begin()) - 1;
    }
    while (i + 1 < spans.size() && spans[i + 1].start_ns <= ns)
        i++;
    *cursor = i;
    return i;
}

// The index of the first sleep that starts at or after ns.
static size_t first_sleep_from(const std::vector<std::pair<uint64_t, uint64_t>> &blocked,
                               uint64_t ns, size_t *cursor)
{
    size_t i = *cursor;
    if (i > blocked.size() || (i > 0 && blocked[i - 1].first >= ns))
        i = static_cast<size_t>(std::lower_bound(blocked.begin(), blocked.end(),
                                                 std::make_pair(ns, uint64_t{0}))
                                - blocked.begin());
    while (i < blocked.size() && blocked[i].first < ns)
        i++;
    *cursor = i;
    return i;
}

// Fills in who held the stage's CPU between from_ns and the stage's end.
static void account_stage(const Timeline &timeline, uint64_t deadline_ns, uint64_t from_ns,
                          const std::vector<KernelCause> &causes, Cursors *cursors,
                          KernelStageTime *stage)
{
    stage->own_ns = stage->ns;
    if (!stage->seen || stage->ns <= 0 || stage->cpu >= timeline.spans.size())
        return;
    const uint64_t to_ns = from_ns + static_cast<uint64_t>(stage->ns);
    // The thread's sleeps inside the exchange: others running then did not keep it waiting. Its
    // sleep until the deadline began before the deadline and is no such sleep.
    std::vector<std::pair<uint64_t, uint64_t>> blocked;
    auto first_blocked = timeline.blocked.begin()
                         + static_cast<std::ptrdiff_t>(
                             first_sleep_from(timeline.blocked, deadline_ns, &cursors->blocked));
    for (auto it = first_blocked; it != timeline.blocked.end() && it->first < to_ns; ++it) {
        uint64_t a = std::max(it->first, from_ns);
        uint64_t b = std::min(it->second, to_ns);
        if (a < b) {
            blocked.emplace_back(a, b);
            stage->blocked_ns += b - a;
        }
    }
    const std::vector<Span> &spans = timeline.spans[stage->cpu];
    if (cursors->span.size() < timeline.spans.size())
        cursors->span.resize(timeline.spans.size(), 0);
    auto it = spans.begin()
              + static_cast<std::ptrdiff_t>(span_at(spans, from_ns, &cursors->span[stage->cpu]));
    for (; it != spans.end() && it->start_ns < to_ns; ++it) {
        const KernelCause &cause = causes[it->cause];
        if (cause.kind == CAUSE_PROGRAM || cause.kind == CAUSE_IDLE
            || cause.kind == CAUSE_UNKNOWN)
            continue;
        uint64_t end_ns = std::next(it) != spans.end() ? std::next(it)->start_ns : UINT64_MAX;
        uint64_t a = std::max(it->start_ns, from_ns);
        uint64_t b = std::min(end_ns, to_ns);
        if (a >= b)
            continue;
        uint64_t ns = b - a;
        for (const auto &[asleep_ns, woken_ns] : blocked) {
            uint64_t x = std::max(a, asleep_ns);
            uint64_t y = std::min(b, woken_ns);
            if (x < y)
                ns -= y - x;
        }
        if (ns == 0)
            continue;
        auto share = std::find_if(stage->others.begin(), stage->others.end(),
                                  [&](const KernelShare &s) { return s.cause == it->cause; });
        if (share == stage->others.end())
            stage->others.push_back(KernelShare{it->cause, ns});
        else
            share->ns += ns;
        stage->own_ns -= static_cast<int64_t>(ns);
    }
    std::stable_sort(stage->others.begin(), stage->others.end(),
                     [](const KernelShare &a, const KernelShare &b) { return a.ns > b.ns; });
}

static bool can_explain(const KernelPeriod &period)
{
    return period.matched && period.lost_events == 0;
}

static int64_t median_of(std::vector<int64_t> values)
{
    if (values.empty())
        return 0;
    const size_t n = values.size();
    auto upper = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), upper, values.end());
    const int64_t high = *upper;
    // With an even count the lower middle value is the largest of the half below.
    const int64_t low = n % 2 == 1 ? high : *std::max_element(values.begin(), upper);
    return (low + high) / 2;
}

static int32_t stage_slot(KernelStageKind kind, uint8_t transfer)
{
    return static_cast<int32_t>(kind) * 256 + transfer;
}

// Medians over the periods that can be explained: each stage's length and own time, and each
// cause's time in each stage (0 in a period it did not touch).
struct Typical {
    std::map<int32_t, std::pair<int64_t, int64_t>> stage; // slot -> ns, own_ns
    std::map<std::pair<uint32_t, int32_t>, int64_t> share; // cause, slot -> ns
};

static void compute_typical(const std::vector<KernelPeriod> &periods, KernelExplanation *out,
                            Typical *typical)
{
    std::map<int32_t, std::pair<std::vector<int64_t>, std::vector<int64_t>>> stages;
    std::map<std::pair<uint32_t, int32_t>, std::vector<int64_t>> shares;
    std::vector<int64_t> lateness;
    std::vector<int32_t> order;    // stage slots in the order periods give them
    for (const KernelPeriod &period : periods) {
        if (!can_explain(period))
            continue;
        lateness.push_back(period.lateness_ns);
        for (const KernelStageTime &stage : period.stages) {
            if (!stage.seen)
                continue;
            int32_t slot = stage_slot(stage.kind, stage.transfer);
            auto &values = stages[slot];
            if (values.first.empty() && std::find(order.begin(), order.end(), slot) == order.end())
                order.push_back(slot);
            values.first.push_back(stage.ns);
            values.second.push_back(stage.own_ns);
            for (const KernelShare &share : stage.others)
                shares[{share.cause, slot}].push_back(static_cast<int64_t>(share.ns));
        }
    }
    out->typical_lateness_ns = median_of(lateness);
    // In the order of a period: each transfer after the gap before it.
    auto place = [](int32_t slot) {
        int32_t kind = slot / 256;
        int32_t transfer = slot % 256;
        if (kind == STAGE_TO_TRANSFER || kind == STAGE_TRANSFER)
            return STAGE_TO_TRANSFER * 1024 + transfer * 2 + (kind == STAGE_TRANSFER ? 1 : 0);
        return kind * 1024;
    };
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return place(a) < place(b); });
    for (int32_t slot : order) {
        const auto &values = stages[slot];
        int64_t ns = median_of(values.first);
        int64_t own_ns = median_of(values.second);
        typical->stage[slot] = {ns, own_ns};
        out->typical.push_back(KernelTypicalStage{static_cast<KernelStageKind>(slot / 256),
                                                  static_cast<uint8_t>(slot % 256), ns, own_ns});
    }
    for (auto &[key, values] : shares) {
        size_t total = stages[key.second].first.size();
        // Periods the cause did not touch count as 0: a cause in half the periods or fewer is
        // typically absent.
        if (values.size() * 2 <= total)
            continue;
        values.resize(total, 0);
        typical->share[key] = median_of(values);
    }
}

// The largest contributor beyond the typical period: a cause over all the stages it touched, or
// the time of one stage that no event accounts for.
static KernelVerdict find_verdict(const KernelPeriod &period, const Typical &typical,
                                  const std::vector<KernelCause> &causes)
{
    KernelVerdict verdict{};
    int64_t best_excess = 0;
    // Per cause: its excess, its time, the stage holding most of it and that stage's share, and
    // how many stages it touched.
    std::map<uint32_t, std::array<int64_t, 5>> by_cause;
    for (size_t s = 0; s < period.stages.size(); s++) {
        const KernelStageTime &stage = period.stages[s];
        if (!stage.seen)
            continue;
        int32_t slot = stage_slot(stage.kind, stage.transfer);
        for (const KernelShare &share : stage.others) {
            auto found = typical.share.find({share.cause, slot});
            int64_t usual = found != typical.share.end() ? found->second : 0;
            std::array<int64_t, 5> &figures = by_cause[share.cause];
            const int64_t ns = static_cast<int64_t>(share.ns);
            figures[0] += ns - usual;
            figures[1] += ns;
            if (ns > figures[3]) {
                figures[2] = static_cast<int64_t>(s);
                figures[3] = ns;
            }
            figures[4]++;
        }
        auto usual = typical.stage.find(slot);
        int64_t own_excess =
            stage.own_ns - (usual != typical.stage.end() ? usual->second.second : 0);
        if (own_excess > best_excess) {
            best_excess = own_excess;
            verdict = KernelVerdict{false, 0, s, own_excess, ""};
        }
    }
    bool in_one_stage = true;
    for (const auto &[cause, figures] : by_cause) {
        if (figures[0] > best_excess) {
            best_excess = figures[0];
            verdict = KernelVerdict{true, cause, static_cast<size_t>(figures[2]), figures[1], ""};
            in_one_stage = figures[4] == 1;
        }
    }
    if (best_excess <= 0) {
        verdict.text = "nothing beyond the typical period";
        return verdict;
    }
    if (!verdict.has_cause) {
        const KernelStageTime &stage = period.stages[verdict.stage];
        verdict.text = us_text(verdict.ns) + " us beyond the typical "
                       + kernel_stage_label(stage.kind, stage.transfer)
                       + " that no event accounts for";
        return verdict;
    }
    const KernelCause &cause = causes[verdict.cause];
    const KernelStageTime &stage = period.stages[verdict.stage];
    const std::string time = us_text(verdict.ns)
                             + (in_one_stage ? " us during " : " us, mostly during ")
                             + kernel_stage_label(stage.kind, stage.transfer);
    switch (cause.kind) {
    case CAUSE_TASK:
        verdict.text = (period.stages[verdict.stage].kind == STAGE_TIMER_EXPIRY
                            ? "delayed by "
                            : "preempted by ")
                       + kernel_cause_label(cause) + " for " + time;
        break;
    case CAUSE_WORK:
        verdict.text = cause.name + ":" + std::to_string(cause.pid) + " "
                       + kernel_priority_label(cause.prio) + " ran " + cause.function + " for "
                       + time;
        break;
    default:
        verdict.text = kernel_cause_label(cause) + " for " + time;
        break;
    }
    return verdict;
}

static void add_totals(std::vector<KernelCauseTotal> *totals, const KernelPeriod &period,
                       const KernelVerdict *verdict, const std::vector<KernelCause> &causes,
                       bool tasks_only)
{
    std::map<uint32_t, uint64_t> in_period;
    for (const KernelStageTime &stage : period.stages)
        for (const KernelShare &share : stage.others)
            in_period[share.cause] += share.ns;
    for (const auto &[cause, ns] : in_period) {
        KernelCauseKind kind = causes[cause].kind;
        if (tasks_only && kind != CAUSE_TASK && kind != CAUSE_WORK)
            continue;
        auto total = std::find_if(
            totals->begin(), totals->end(),
            [cause = cause](const KernelCauseTotal &t) { return t.cause == cause; });
        if (total == totals->end()) {
            totals->push_back(KernelCauseTotal{cause, 0, 0, 0, 0});
            total = std::prev(totals->end());
        }
        total->periods_hit++;
        total->ns += ns;
        if (verdict != nullptr && verdict->has_cause && verdict->cause == cause)
            total->verdicts++;
    }
}

// The n worst lines by a column, worst first, the earlier line first among equals.
static std::vector<size_t> worst_lines(const std::vector<TraceRecord> &records, size_t n,
                                       bool by_jitter)
{
    std::vector<size_t> lines;
    for (size_t i = by_jitter ? TRACE_CSV_JITTER_SKIP : 0; i < records.size(); i++)
        lines.push_back(i);
    auto key = [&](size_t i) {
        return by_jitter ? records[i].jitter_now_us : records[i].exec_now_us;
    };
    size_t count = std::min(n, lines.size());
    std::partial_sort(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count),
                      lines.end(), [&](size_t a, size_t b) {
                          return key(a) != key(b) ? key(a) > key(b) : a < b;
                      });
    lines.resize(count);
    return lines;
}

static void check_matching(const std::vector<TraceRecord> &records,
                           const std::vector<Message> &messages,
                           const std::vector<int64_t> &message_of_line,
                           KernelExplanation *out)
{
    KernelMatching &matching = out->matching;
    std::vector<int64_t> after_done;
    const KernelPeriod *previous = nullptr;
    for (size_t i = 0; i < records.size(); i++) {
        const KernelPeriod &period = out->periods[i];
        // Where events were lost a line may sit beside a message of another period.
        if (!can_explain(period)) {
            previous = nullptr;
            continue;
        }
        const Message &message = messages[static_cast<size_t>(message_of_line[i])];
        if (message.done_ns != 0)
            after_done.push_back(static_cast<int64_t>(line_ns(records[i]))
                                 - static_cast<int64_t>(message.done_ns));
        if (previous != nullptr) {
            if (!period.deadline_estimated && !previous->deadline_estimated
                && period.deadline_ns - previous->deadline_ns != KERNEL_PERIOD_NS)
                matching.deadline_steps_off++;
            if (i >= TRACE_CSV_JITTER_SKIP) {
                int64_t step = period.lateness_ns - previous->lateness_ns;
                int64_t diff = static_cast<int64_t>(records[i].jitter_now_us) * 1000 - step;
                matching.jitter_lateness_max_ns =
                    std::max(matching.jitter_lateness_max_ns, diff < 0 ? -diff : diff);
            }
        }
        previous = &period;
    }
    if (!after_done.empty()) {
        matching.line_after_done_min_ns = *std::min_element(after_done.begin(), after_done.end());
        matching.line_after_done_max_ns = *std::max_element(after_done.begin(), after_done.end());
        matching.line_after_done_median_ns = median_of(after_done);
    }
}

// What a recording lacks when no deadline of the thread's can be placed: the events that would
// place one, hrtimer_start (the deadline itself) or a wake-up of the thread (its timer's expiry).
static std::string missing_deadline_events(const KernelTrace &trace, int32_t program_pid)
{
    bool has_waking = false;
    bool has_wakeup = false;
    for (const KernelEvent &event : trace.events) {
        has_waking = has_waking || event.kind == KERNEL_SCHED_WAKING;
        has_wakeup = has_wakeup || event.kind == KERNEL_SCHED_WAKEUP;
    }
    std::vector<std::string> missing;
    if (!trace.has_hrtimer_start)
        missing.emplace_back("timer:hrtimer_start");
    if (!has_waking && !has_wakeup) {
        missing.emplace_back("sched:sched_waking");
        missing.emplace_back("sched:sched_wakeup");
    }
    if (missing.empty())
        return "no timer of pid " + std::to_string(program_pid) + " and no wake-up of it";
    std::string text = "recorded without ";
    for (size_t i = 0; i < missing.size(); i++)
        text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return text + " (record them with trace-cmd record -e)";
}

int32_t kernel_explain(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                       size_t worst, const std::string &csv_name, const std::string &trace_name,
                       KernelExplanation *explanation, std::string *error)
{
    KernelExplanation &out = *explanation;
    out = KernelExplanation{};
    out.events = trace.events.size();
    out.cpus = trace.cpus;
    for (const KernelLoss &loss : trace.losses) {
        out.loss_gaps++;
        if (loss.count < 0)
            out.uncounted_loss_gaps++;
        else
            out.lost_events += loss.count;
    }
    if (records.empty()) {
        *error = csv_name + ": holds no period to explain";
        return -1;
    }
    int32_t prio = 0;
    uint32_t comm = 0;
    const int32_t program_pid = find_program(trace, &prio, &comm);
    if (program_pid < 0) {
        *error = trace_name + ": no thread at SCHED_FIFO 55 submits SPI messages";
        return -1;
    }
    out.program = KernelCause{CAUSE_PROGRAM, program_pid, prio, 0, name_of(trace, comm), ""};
    const uint64_t first_line_ns = line_ns(records.front());
    const uint64_t last_line_ns = line_ns(records.back());
    if (first_line_ns < trace.first_ns || last_line_ns > trace.last_ns) {
        *error = trace_name + " (" + seconds_text(trace.first_ns) + " to "
                 + seconds_text(trace.last_ns) + " s of CLOCK_MONOTONIC) does not cover "
                 + csv_name + " (" + seconds_text(first_line_ns) + " to "
                 + seconds_text(last_line_ns) + " s): "
                 + (first_line_ns >= trace.first_ns && first_line_ns <= trace.last_ns
                        ? "a recording that stopped early, or corrupt data"
                        : "a CSV of another run");
        return -1;
    }

    std::vector<Message> messages;
    collect_messages(trace, program_pid, &messages);
    std::vector<int64_t> message_of_line;
    if (match_lines(trace, records, &messages, &message_of_line, csv_name, trace_name,
                    program_pid, error)
        != 0)
        return -1;

    CauseTable table{&out.causes, {}};
    Timeline timeline;
    build_timeline(trace, program_pid, &table, &timeline);

    // The grid: every deadline is the first one plus whole periods, whether or not the trace holds
    // it. Without hrtimer_start the earliest expiry relative to the grid (or, without timer
    // events, the earliest wake-up) stands for the first deadline, taken to the microsecond the
    // program's deadlines are on.
    KernelMatching &matching = out.matching;
    matching.lines = records.size();
    bool has_grid = false;
    uint64_t grid_ns = 0;
    for (size_t i = 0; i < records.size() && !has_grid; i++) {
        if (message_of_line[i] < 0)
            continue;
        const Cycle &cycle = messages[static_cast<size_t>(message_of_line[i])].cycle;
        if (cycle.has_deadline) {
            grid_ns = cycle.deadline_ns - i * KERNEL_PERIOD_NS;
            has_grid = true;
        }
    }
    matching.deadlines_estimated = !has_grid;
    for (size_t i = 0; i < records.size() && !has_grid; i++) {
        if (message_of_line[i] < 0)
            continue;
        const Cycle &cycle = messages[static_cast<size_t>(message_of_line[i])].cycle;
        uint64_t woken_ns = cycle.expiry_now_ns > 0 ? static_cast<uint64_t>(cycle.expiry_now_ns)
                            : cycle.expiry_ns != 0  ? cycle.expiry_ns
                                                    : cycle.waking_ns;
        if (woken_ns == 0)
            continue;
        uint64_t candidate = woken_ns - i * KERNEL_PERIOD_NS;
        grid_ns = grid_ns == 0 ? candidate : std::min(grid_ns, candidate);
    }
    if (!has_grid && grid_ns == 0) {
        *error = trace_name + ": no period's deadline can be placed: "
                 + missing_deadline_events(trace, program_pid);
        return -1;
    }
    if (!has_grid)
        grid_ns -= grid_ns % 1000;

    out.periods.resize(records.size());
    Cursors cursors{{}, 0};
    for (size_t i = 0; i < records.size(); i++) {
        KernelPeriod &period = out.periods[i];
        period.line = i + 1;
        const uint64_t t_ns = line_ns(records[i]);
        period.matched = message_of_line[i] >= 0;
        const Message *message =
            period.matched ? &messages[static_cast<size_t>(message_of_line[i])] : nullptr;
        period.deadline_estimated = message == nullptr || !message->cycle.has_deadline;
        period.deadline_ns = period.deadline_estimated ? grid_ns + i * KERNEL_PERIOD_NS
                                                       : message->cycle.deadline_ns;
        period.lateness_ns = static_cast<int64_t>(t_ns) - static_cast<int64_t>(period.deadline_ns);
        period.lost_events = lost_between(trace, std::min(period.deadline_ns, t_ns), t_ns + 1000);
        if (!period.matched) {
            if (period.lost_events == 0)
                period.lost_events = -1;
            matching.lost++;
            continue;
        }
        matching.matched++;
        message_stages(*message, period.deadline_ns, t_ns, &period.stages);
        uint64_t from_ns = period.deadline_ns;
        for (KernelStageTime &stage : period.stages) {
            account_stage(timeline, period.deadline_ns, from_ns, out.causes, &cursors, &stage);
            if (stage.seen)
                from_ns = static_cast<uint64_t>(static_cast<int64_t>(from_ns) + stage.ns);
        }
    }
    for (const Message &message : messages)
        if (message.submit_ns + KERNEL_PERIOD_NS >= first_line_ns
            && message.submit_ns <= last_line_ns)
            matching.messages++;
    check_matching(records, messages, message_of_line, &out);

    Typical typical;
    compute_typical(out.periods, &out, &typical);

    std::vector<size_t> by_jitter = worst_lines(records, worst, true);
    std::vector<size_t> by_exec = worst_lines(records, worst, false);
    std::vector<size_t> chosen = by_jitter;
    for (size_t line : by_exec)
        if (std::find(chosen.begin(), chosen.end(), line) == chosen.end())
            chosen.push_back(line);
    for (size_t i : chosen) {
        const KernelPeriod &period = out.periods[i];
        KernelExplained item{};
        item.period = i;
        item.by_jitter = std::find(by_jitter.begin(), by_jitter.end(), i) != by_jitter.end();
        item.by_exec = std::find(by_exec.begin(), by_exec.end(), i) != by_exec.end();
        item.jitter_us = records[i].jitter_now_us;
        item.exec_us = records[i].exec_now_us;
        item.explained = can_explain(period);
        if (!item.explained) {
            item.not_explained = lost_text(period.lost_events);
        } else {
            item.verdict = find_verdict(period, typical, out.causes);
            add_totals(&out.explained_causes, period, &item.verdict, out.causes, false);
        }
        out.explained.push_back(item);
    }
    for (const KernelPeriod &period : out.periods)
        if (can_explain(period))
            add_totals(&out.run_tasks, period, nullptr, out.causes, true);
    for (KernelCauseTotal &total : out.run_tasks) {
        auto found = timeline.switch_ins.find(out.causes[total.cause].pid);
        total.switch_ins = found != timeline.switch_ins.end() ? found->second : 0;
    }
    auto by_time = [](const KernelCauseTotal &a, const KernelCauseTotal &b) {
        return a.ns != b.ns ? a.ns > b.ns : a.cause < b.cause;
    };
    std::sort(out.explained_causes.begin(), out.explained_causes.end(), by_time);
    std::sort(out.run_tasks.begin(), out.run_tasks.end(), by_time);
    return 0;
}

std::string kernel_stage_key(KernelStageKind kind, uint8_t transfer)
{
    const std::string n = std::to_string(transfer);
    switch (kind) {
    case STAGE_TIMER_EXPIRY:
        return "timer_expiry";
    case STAGE_WAKE_UP:
        return "wake_up";
    case STAGE_TO_IOCTL:
        return "to_ioctl";
    case STAGE_TO_SUBMIT:
        return "to_submit";
    case STAGE_TO_START:
        return "to_start";
    case STAGE_TO_TRANSFER:
        return "to_transfer_" + n;
    case STAGE_TRANSFER:
        return "transfer_" + n;
    case STAGE_TO_DONE:
        return "to_done";
    case STAGE_TO_RETURN:
        return "to_return";
    case STAGE_TO_LINE:
        return "to_line";
    }
    return "?";
}

std::string kernel_stage_label(KernelStageKind kind, uint8_t transfer)
{
    const std::string n = std::to_string(transfer);
    switch (kind) {
    case STAGE_TIMER_EXPIRY:
        return "timer expiry";
    case STAGE_WAKE_UP:
        return "wake-up";
    case STAGE_TO_IOCTL:
        return "running -> ioctl";
    case STAGE_TO_SUBMIT:
        return "ioctl -> submit";
    case STAGE_TO_START:
        return "submit -> start";
    case STAGE_TO_TRANSFER:
        return transfer == 1 ? "start -> transfer 1" : "gap before transfer " + n;
    case STAGE_TRANSFER:
        return "transfer " + n;
    case STAGE_TO_DONE:
        return "last transfer -> done";
    case STAGE_TO_RETURN:
        return "done -> return";
    case STAGE_TO_LINE:
        return "return -> trace line";
    }
    return "?";
}

std::string kernel_priority_label(int32_t prio)
{
    if (prio < 0)
        return "[DL]";
    if (prio < 100)
        return "[RT " + std::to_string(99 - prio) + "]";
    return "[nice " + std::to_string(prio - 120) + "]";
}

std::string kernel_cause_label(const KernelCause &cause)
{
    switch (cause.kind) {
    case CAUSE_TASK:
    case CAUSE_PROGRAM:
        return cause.name + ":" + std::to_string(cause.pid) + " "
               + kernel_priority_label(cause.prio);
    case CAUSE_WORK:
        return cause.name + ":" + std::to_string(cause.pid) + " "
               + kernel_priority_label(cause.prio) + " " + cause.function;
    case CAUSE_IRQ:
        return "irq " + std::to_string(cause.number) + " " + cause.name;
    case CAUSE_SOFTIRQ:
        return "softirq " + cause.name;
    case CAUSE_IPI:
        return "IPI " + cause.name;
    case CAUSE_IDLE:
        return "idle";
    case CAUSE_UNKNOWN:
        return "unknown";
    }
    return "?";
}
