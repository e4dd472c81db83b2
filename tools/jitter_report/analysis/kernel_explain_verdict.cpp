/*
 * Finds what made a period worse than usual by comparing it with medians taken over many periods.
 * kernel_compute_typical must fill the medians first, because kernel_find_verdict subtracts them
 * from a period's times and keeps the largest excess. Causes are matched by their index
 * throughout, so the periods, the medians and the totals must all refer to one causes vector. Both
 * the verdict search and kernel_add_totals fold threads into their process, after the threads' own
 * medians have been applied. kernel_worst_lines stands apart and only ranks trace records.
 */
#include "analysis/kernel_explain_verdict.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "analysis/kernel_explain_matching.hpp"

static int32_t stage_slot(KernelStageKind kind, uint8_t transfer)
{
    // A transfer fits in eight bits, so two stages never share a slot, and dividing by 256 gives
    // the kind back with the transfer as remainder: kind 3, transfer 2 packs to 770, and 770 / 256
    // = 3, 770 % 256 = 2.
    return static_cast<int32_t>(kind) * 256 + transfer;
}

void kernel_compute_typical(const std::vector<KernelPeriod> &periods, KernelExplanation *out,
                            Typical *typical)
{
    // Slot to the lengths and own times, with one value in each list for every time the stage was
    // seen. An unseen stage adds nothing, so the lists of different slots can differ in length.
    std::map<int32_t, std::pair<std::vector<int64_t>, std::vector<int64_t>>> stages;
    std::map<std::pair<uint32_t, int32_t>, std::vector<int64_t>> shares;
    std::vector<int64_t> lateness;
    std::vector<int32_t> order;    // stage slots in the order periods give them
    for (const KernelPeriod &period : periods) {
        if (!kernel_can_explain(period))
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
            // Only stages a cause touched leave a value here, so the length of a list tells how
            // often the cause was present. This counts periods as long as a stage lists a cause
            // once.
            for (const KernelShare &share : stage.others)
                shares[{share.cause, slot}].push_back(static_cast<int64_t>(share.ns));
        }
    }
    out->typical_lateness_ns = kernel_median(lateness);
    // In the order of a period: each transfer after the gap before it.
    auto place = [](int32_t slot) {
        // A gap and its transfer interleave: transfer 0 takes offsets 0 and 1, transfer 1 takes 2
        // and 3. The largest offset, 255 * 2 + 1 = 511, stays below 1024, so transfers cannot run
        // into the next kind. Other kinds follow the numeric order of their enumerators.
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
        int64_t ns = kernel_median(values.first);
        int64_t own_ns = kernel_median(values.second);
        typical->stage[slot] = {ns, own_ns};
        out->typical.push_back(KernelTypicalStage{static_cast<KernelStageKind>(slot / 256),
                                                  static_cast<uint8_t>(slot % 256), ns, own_ns});
    }
    for (auto &[key, values] : shares) {
        // The periods in which this stage was seen, not all the periods given.
        size_t total = stages[key.second].first.size();
        // Periods the cause did not touch count as 0: a cause in half the periods or fewer is
        // typically absent.
        if (values.size() * 2 <= total)
            continue;
        // The zeros make this a median over all sightings of the stage. A cause with 10, 20 and 30
        // in three of five periods becomes 10, 20, 30, 0, 0, whose median is 10, not 20.
        values.resize(total, 0);
        typical->share[key] = kernel_median(values);
    }
}

// The cause a share counts for: a thread's process when several of its threads are causes.
static uint32_t judged_cause(const std::vector<KernelCause> &causes, uint32_t cause)
{
    // One step is enough, since a process's own cause has no process above it and maps to itself.
    return causes[cause].process != KERNEL_NO_CAUSE ? causes[cause].process : cause;
}

// Adds a thread's time to a process's list of them, kept largest first.
static void add_thread(std::vector<KernelShare> *threads, uint32_t cause, uint64_t ns)
{
    // A thread may come back from another stage or period, so its time is merged into its entry.
    // Threads with equal times keep their relative order in the list.
    auto thread = std::find_if(threads->begin(), threads->end(),
                               [&](const KernelShare &share) { return share.cause == cause; });
    if (thread == threads->end())
        threads->push_back(KernelShare{cause, ns});
    else
        thread->ns += ns;
    std::stable_sort(threads->begin(), threads->end(),
                     [](const KernelShare &x, const KernelShare &y) { return x.ns > y.ns; });
}

// What a task did to the thread, from where it ran and the two priorities (the task's highest,
// boosted or not; a lower kernel number is the higher priority).
static KernelVerdictKind task_verdict_kind(const KernelCause &task, KernelStageKind stage,
                                           int32_t program_prio)
{
    // The timer's interrupt would have come at once whatever task ran, unless the CPU had
    // interrupts off.
    if (stage == STAGE_TIMER_EXPIRY)
        return VERDICT_IRQS_OFF;
    // A task at 120 that was boosted to 40 counts as 40, so it preempts a program at 50. For a
    // process, both figures are already the best among its threads.
    const int32_t prio = std::min(task.prio, task.boost_prio);
    if (prio < program_prio)
        return VERDICT_PREEMPTED;
    return prio == program_prio ? VERDICT_EQUAL_PRIORITY : VERDICT_HELD_IN_KERNEL;
}

// One cause's time in a period.
struct CauseInPeriod {
    int64_t excess_ns;             // beyond its typical time in each stage
    // The whole time, with the usual part still in it, unlike excess_ns.
    std::map<size_t, int64_t> stage_ns; // stage index -> its time there
    std::vector<KernelShare> threads;   // a process: its threads' time
};

KernelVerdict kernel_find_verdict(const KernelPeriod &period, const Typical &typical,
                                  const std::vector<KernelCause> &causes, int32_t program_prio)
{
    KernelVerdict verdict{};
    int64_t best_excess = 0;
    std::map<uint32_t, CauseInPeriod> by_cause;
    for (size_t s = 0; s < period.stages.size(); s++) {
        const KernelStageTime &stage = period.stages[s];
        if (!stage.seen)
            continue;
        int32_t slot = stage_slot(stage.kind, stage.transfer);
        for (const KernelShare &share : stage.others) {
            auto found = typical.share.find({share.cause, slot});
            // A cause without a typical share is typically absent, so all its time is excess.
            int64_t usual = found != typical.share.end() ? found->second : 0;
            const uint32_t judged = judged_cause(causes, share.cause);
            // A new map entry is value-initialized, so the excess starts at 0. A process sums its
            // threads' differences: 30 against a usual 10 and 5 against a usual 20 give 20 - 15 =
            // 5.
            CauseInPeriod &figures = by_cause[judged];
            const int64_t ns = static_cast<int64_t>(share.ns);
            figures.excess_ns += ns - usual;
            figures.stage_ns[s] += ns;
            if (judged != share.cause)
                add_thread(&figures.threads, share.cause, share.ns);
        }
        auto usual = typical.stage.find(slot);
        int64_t own_excess =
            stage.own_ns - (usual != typical.stage.end() ? usual->second.second : 0);
        // The strict comparison leaves a tie with the earlier stage. It also means a cause must
        // exceed the best unaccounted time to replace it below.
        if (own_excess > best_excess) {
            best_excess = own_excess;
            verdict = KernelVerdict{VERDICT_UNACCOUNTED, false, 0, s, own_excess, true, {}};
        }
    }
    for (const auto &[cause, figures] : by_cause) {
        if (figures.excess_ns > best_excess) {
            best_excess = figures.excess_ns;
            // The stage holding most of it, the earliest among equals.
            auto most = std::max_element(
                figures.stage_ns.begin(), figures.stage_ns.end(),
                [](const auto &x, const auto &y) { return x.second < y.second; });
            // The kind is provisional: the switch below replaces it for tasks, processes and work,
            // and interrupt contexts keep it.
            verdict = KernelVerdict{VERDICT_INTERRUPT,  true, cause, most->first,
                                    figures.excess_ns, figures.stage_ns.size() == 1,
                                    figures.threads};
        }
    }
    // The best excess starts at 0 and only larger values replace it, so this holds exactly when
    // neither loop chose a verdict.
    if (best_excess <= 0)
        return KernelVerdict{VERDICT_NOTHING, false, 0, 0, 0, true, {}};
    if (!verdict.has_cause)
        return verdict;
    const KernelCause &cause = causes[verdict.cause];
    switch (cause.kind) {
    case CAUSE_TASK:
    case CAUSE_PROCESS:
        // The kind depends on the stage chosen above, as any task found during the timer's expiry
        // is judged by that stage and not by its priority.
        verdict.kind = task_verdict_kind(cause, period.stages[verdict.stage].kind, program_prio);
        break;
    case CAUSE_WORK:
        verdict.kind = VERDICT_WORK;
        break;
    default:
        break;
    }
    return verdict;
}

void kernel_add_totals(std::vector<KernelCauseTotal> *totals, const KernelPeriod &period,
                       const KernelVerdict *verdict, const std::vector<KernelCause> &causes,
                       bool tasks_only)
{
    // Summing over the stages first makes a cause that appears in several of them count as one
    // period hit.
    std::map<uint32_t, uint64_t> in_period;
    std::map<uint32_t, std::vector<KernelShare>> threads;
    for (const KernelStageTime &stage : period.stages)
        for (const KernelShare &share : stage.others) {
            const uint32_t judged = judged_cause(causes, share.cause);
            in_period[judged] += share.ns;
            if (judged != share.cause)
                threads[judged].push_back(share);
        }
    for (const auto &[cause, ns] : in_period) {
        KernelCauseKind kind = causes[cause].kind;
        if (tasks_only && kind != CAUSE_TASK && kind != CAUSE_WORK && kind != CAUSE_PROCESS)
            continue;
        // Totals build up over calls, with one entry per cause. The capture copies cause because a
        // structured binding cannot be captured directly before C++20.
        auto total = std::find_if(
            totals->begin(), totals->end(),
            [cause = cause](const KernelCauseTotal &t) { return t.cause == cause; });
        if (total == totals->end()) {
            totals->push_back(KernelCauseTotal{cause, 0, 0, 0, 0, {}});
            // push_back may reallocate the vector, which would leave the old iterator invalid.
            total = std::prev(totals->end());
        }
        total->periods_hit++;
        total->ns += ns;
        for (const KernelShare &thread : threads[cause])
            add_thread(&total->threads, thread.cause, thread.ns);
        if (verdict != nullptr && verdict->has_cause && verdict->cause == cause)
            total->verdicts++;
    }
}

std::vector<size_t> kernel_worst_lines(const std::vector<TraceRecord> &records, size_t n,
                                       bool by_jitter)
{
    std::vector<size_t> lines;
    // The first TRACE_CSV_JITTER_SKIP records do not compete on jitter. With no more records than
    // that, the result is empty.
    for (size_t i = by_jitter ? TRACE_CSV_JITTER_SKIP : 0; i < records.size(); i++)
        lines.push_back(i);
    auto key = [&](size_t i) {
        return by_jitter ? records[i].jitter_now_us : records[i].exec_now_us;
    };
    // Asking for more lines than there are returns them all, and keeps the middle iterator of the
    // sort within the vector.
    size_t count = std::min(n, lines.size());
    std::partial_sort(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count),
                      lines.end(), [&](size_t a, size_t b) {
                          // partial_sort is not stable, so the index decides ties. For values 5,
                          // 9, 9, 2 and n = 2 the result is indexes 1 and 2.
                          return key(a) != key(b) ? key(a) > key(b) : a < b;
                      });
    lines.resize(count);
    return lines;
}
