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

// The largest occupant of a CPU over [from_ns, to_ns) other than the idle task, the program and
// what is not known; false when none held it.
static bool largest_holder(const Timeline &timeline, const std::vector<KernelCause> &causes,
                           uint16_t cpu, uint64_t from_ns, uint64_t to_ns, uint32_t *holder,
                           uint64_t *held_ns)
{
    if (cpu >= timeline.spans.size() || from_ns >= to_ns)
        return false;
    const std::vector<Span> &spans = timeline.spans[cpu];
    auto it = std::upper_bound(spans.begin(), spans.end(), from_ns,
                               [](uint64_t t, const Span &span) { return t < span.start_ns; });
    if (it != spans.begin())
        --it;
    std::map<uint32_t, uint64_t> time;
    for (; it != spans.end() && it->start_ns < to_ns; ++it) {
        KernelCauseKind kind = causes[it->cause].kind;
        if (kind == CAUSE_IDLE || kind == CAUSE_PROGRAM || kind == CAUSE_UNKNOWN)
            continue;
        uint64_t end_ns = std::next(it) != spans.end() ? std::next(it)->start_ns : to_ns;
        uint64_t a = std::max(it->start_ns, from_ns);
        uint64_t b = std::min(end_ns, to_ns);
        if (a < b)
            time[it->cause] += b - a;
    }
    auto largest = std::max_element(time.begin(), time.end(), [](const auto &x, const auto &y) {
        return x.second < y.second;
    });
    if (largest == time.end())
        return false;
    *holder = largest->first;
    *held_ns = largest->second;
    return true;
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
    uint64_t running_ns = woken_ns;
    for (size_t i = first_event_from(trace, waker_woken_ns); i < at; i++) {
        const KernelEvent &event = trace.events[i];
        if (event.kind == KERNEL_SCHED_SWITCH && event.task_pid == woken.pid) {
            running_ns = event.ts_ns;
            break;
        }
    }
    found.held_off = largest_holder(timeline, causes, woken.cpu, waker_woken_ns, running_ns,
                                    &found.holder, &found.held_ns);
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
