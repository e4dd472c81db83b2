#include "analysis/kernel_explain_stages.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

void kernel_message_stages(const Message &message, uint64_t deadline_ns, uint64_t t_ns,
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

// Adds who held one CPU in [from_ns, to_ns) to the stage's others, less the thread's sleeps.
static void account_cpu(const Timeline &timeline, size_t cpu, uint64_t from_ns, uint64_t to_ns,
                        const std::vector<std::pair<uint64_t, uint64_t>> &blocked,
                        const std::vector<KernelCause> &causes, Cursors *cursors,
                        KernelStageTime *stage)
{
    if (cpu >= timeline.spans.size())
        return;
    const std::vector<Span> &spans = timeline.spans[cpu];
    if (cursors->span.size() < timeline.spans.size())
        cursors->span.resize(timeline.spans.size(), 0);
    auto it = spans.begin()
              + static_cast<std::ptrdiff_t>(span_at(spans, from_ns, &cursors->span[cpu]));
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
}

void kernel_account_stage(const Timeline &timeline, uint64_t deadline_ns, uint64_t from_ns,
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
    // The thread waits on the CPU it is on: where the kernel moved it within the stage, the CPU
    // it left until each move and the one it moved to after the last; else the stage's own CPU.
    auto move = std::upper_bound(timeline.moves.begin(), timeline.moves.end(), from_ns,
                                 [](uint64_t t, const KernelMigration &m) { return t < m.ts_ns; });
    uint64_t at_ns = from_ns;
    size_t cpu = stage->cpu;
    for (; move != timeline.moves.end() && move->ts_ns < to_ns; ++move) {
        if (move->from_cpu >= 0)
            account_cpu(timeline, static_cast<size_t>(move->from_cpu), at_ns, move->ts_ns,
                        blocked, causes, cursors, stage);
        at_ns = move->ts_ns;
        cpu = static_cast<size_t>(move->to_cpu);
    }
    account_cpu(timeline, cpu, at_ns, to_ns, blocked, causes, cursors, stage);
    std::stable_sort(stage->others.begin(), stage->others.end(),
                     [](const KernelShare &a, const KernelShare &b) { return a.ns > b.ns; });
}
