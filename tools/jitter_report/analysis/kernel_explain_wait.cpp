#include "analysis/kernel_explain_wait.hpp"

#include <algorithm>
#include <map>

// The index of the first event at or after ns.
static size_t first_event_from(const KernelTrace &trace, uint64_t ns)
{
    return static_cast<size_t>(
        std::lower_bound(trace.events.begin(), trace.events.end(), ns,
                         [](const KernelEvent &event, uint64_t t) { return event.ts_ns < t; })
        - trace.events.begin());
}

// Who held a CPU at ns: the span that starts at or before it.
static const Span *span_at(const Timeline &timeline, uint16_t cpu, uint64_t ns)
{
    if (cpu >= timeline.spans.size())
        return nullptr;
    const std::vector<Span> &spans = timeline.spans[cpu];
    auto after = std::upper_bound(spans.begin(), spans.end(), ns,
                                  [](uint64_t t, const Span &span) { return t < span.start_ns; });
    return after == spans.begin() ? nullptr : &*std::prev(after);
}

static bool is_wake_up_of(const KernelEvent &event, int32_t pid)
{
    return (event.kind == KERNEL_SCHED_WAKING || event.kind == KERNEL_SCHED_WAKEUP)
           && event.task_pid == pid;
}

// Adds each occupant's time on a CPU over [from_ns, to_ns) to *time, a thread's to its process
// where several of its threads are causes, but the idle task's, the program's and what is not
// known.
static void add_occupants(const Timeline &timeline, const std::vector<KernelCause> &causes,
                          uint16_t cpu, uint64_t from_ns, uint64_t to_ns,
                          std::map<uint32_t, uint64_t> *time)
{
    if (cpu >= timeline.spans.size() || from_ns >= to_ns)
        return;
    const std::vector<Span> &spans = timeline.spans[cpu];
    auto it = std::upper_bound(spans.begin(), spans.end(), from_ns,
                               [](uint64_t t, const Span &span) { return t < span.start_ns; });
    if (it != spans.begin())
        --it;
    for (; it != spans.end() && it->start_ns < to_ns; ++it) {
        KernelCauseKind kind = causes[it->cause].kind;
        if (kind == CAUSE_IDLE || kind == CAUSE_PROGRAM || kind == CAUSE_UNKNOWN)
            continue;
        uint64_t end_ns = std::next(it) != spans.end() ? std::next(it)->start_ns : to_ns;
        uint64_t a = std::max(it->start_ns, from_ns);
        uint64_t b = std::min(end_ns, to_ns);
        // Threads of one process hold the waker off together, as they take a stage's time.
        const uint32_t process = causes[it->cause].process;
        if (a < b)
            (*time)[process != KERNEL_NO_CAUSE ? process : it->cause] += b - a;
    }
}

// Whether an event changes whether the task `pid` is runnable: *runnable says how it leaves it.
// A switch away from it leaves it runnable when it was preempted (state 0), asleep otherwise.
static bool runnable_change(const KernelEvent &event, int32_t pid, bool *runnable, bool *running)
{
    if (event.kind == KERNEL_SCHED_SWITCH && event.task_pid == pid) {
        *runnable = false;
        *running = true;
        return true;
    }
    if (event.kind == KERNEL_SCHED_SWITCH && event.pid == pid) {
        *runnable = (static_cast<uint64_t>(event.value) & 0xffU) == 0;
        *running = false;
        return true;
    }
    if (is_wake_up_of(event, pid) && !*running) {
        *runnable = true;
        return true;
    }
    return false;
}

void kernel_follow_wait(const KernelTrace &trace, const Timeline &timeline, int32_t program_pid,
                        const KernelPeriod &period, const std::vector<KernelCause> &causes,
                        KernelVerdict *verdict, KernelWait *wait)
{
    if (verdict->kind != VERDICT_UNACCOUNTED)
        return;
    const KernelStageTime &stage = period.stages[verdict->stage];
    if (stage.blocked_ns == 0)
        return;
    uint64_t from_ns = period.deadline_ns;
    for (size_t s = 0; s < verdict->stage; s++)
        if (period.stages[s].seen)
            from_ns = static_cast<uint64_t>(static_cast<int64_t>(from_ns) + period.stages[s].ns);
    const uint64_t to_ns = from_ns + static_cast<uint64_t>(std::max<int64_t>(stage.ns, 0));
    // The thread's longest sleep inside the stage, ended by its wake-up.
    uint64_t asleep_ns = 0;
    uint64_t woken_ns = 0;
    for (const auto &[a, b] : timeline.blocked) {
        if (a >= to_ns)
            break;
        if (b > to_ns || b <= from_ns || b == UINT64_MAX)
            continue;
        const uint64_t begin_ns = std::max(a, from_ns);
        if (b - begin_ns > woken_ns - asleep_ns) {
            asleep_ns = begin_ns;
            woken_ns = b;
        }
    }
    if (woken_ns == 0)
        return;
    // Its wake-up names the waker: the task current where it ran.
    size_t at = first_event_from(trace, woken_ns);
    while (at < trace.events.size() && trace.events[at].ts_ns == woken_ns
           && !is_wake_up_of(trace.events[at], program_pid))
        at++;
    if (at >= trace.events.size() || !is_wake_up_of(trace.events[at], program_pid))
        return;
    const KernelEvent &woken = trace.events[at];
    const Span *waker_span = span_at(timeline, woken.cpu, woken_ns);
    if (woken.pid <= 0 || woken.pid == program_pid || waker_span == nullptr
        || causes[waker_span->cause].kind != CAUSE_TASK || causes[waker_span->cause].pid != woken.pid)
        return;
    KernelWait found{};
    found.ns = woken_ns - asleep_ns;
    found.waker = waker_span->cause;
    found.waker_cpu = woken.cpu;
    // The waker's own wake-up inside the sleep (the controller's interrupt waking its thread),
    // then its switch-in: between the two it was runnable, and whoever held its CPU held it off.
    uint64_t waker_woken_ns = asleep_ns;
    size_t first = first_event_from(trace, asleep_ns);
    for (size_t i = at; i > first; i--) {
        const KernelEvent &event = trace.events[i - 1];
        if (is_wake_up_of(event, woken.pid)) {
            waker_woken_ns = event.ts_ns;
            found.waker_woken = true;
            const Span *by = span_at(timeline, event.cpu, event.ts_ns);
            if (by != nullptr && causes[by->cause].kind != CAUSE_UNKNOWN) {
                found.waker_woken_by_known = true;
                found.waker_woken_by = by->cause;
                found.waker_woken_cpu = event.cpu;
            }
            break;
        }
    }
    found.waker_woken_after_ns = waker_woken_ns - asleep_ns;
    // The waker's time runnable but not running during the sleep (woken, or preempted while it
    // ran, up to its switch-in): whoever held its CPU then held it off. Its state as the sleep
    // began is that of its last change since the period's deadline.
    bool runnable = false;
    bool running = false;
    for (size_t i = first_event_from(trace, period.deadline_ns); i < first; i++)
        runnable_change(trace.events[i], woken.pid, &runnable, &running);
    std::map<uint32_t, uint64_t> held;
    uint64_t runnable_ns = asleep_ns;
    for (size_t i = first; i < at; i++) {
        const KernelEvent &event = trace.events[i];
        const bool was_runnable = runnable;
        if (!runnable_change(event, woken.pid, &runnable, &running))
            continue;
        if (was_runnable && running)
            add_occupants(timeline, causes, event.cpu, runnable_ns, event.ts_ns, &held);
        if (!was_runnable && runnable)
            runnable_ns = event.ts_ns;
    }
    auto largest = std::max_element(held.begin(), held.end(), [](const auto &x, const auto &y) {
        return x.second < y.second;
    });
    if (largest != held.end()) {
        found.held_off = true;
        found.holder = largest->first;
        found.held_ns = largest->second;
    }
    // Held off for the larger part of the wait, the holder is the cause; else the waker's own
    // wake-up came late, and the waker is named.
    verdict->kind = VERDICT_WAITED;
    verdict->has_cause = true;
    if (found.held_off && found.held_ns >= found.waker_woken_after_ns) {
        verdict->cause = found.holder;
    } else {
        found.held_off = false;
        verdict->cause = found.waker;
    }
    *wait = found;
}
