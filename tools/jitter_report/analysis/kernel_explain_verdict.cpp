#include "analysis/kernel_explain_verdict.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "analysis/kernel_explain_matching.hpp"

static int32_t stage_slot(KernelStageKind kind, uint8_t transfer)
{
    return static_cast<int32_t>(kind) * 256 + transfer;
}

void kernel_compute_typical(const std::vector<KernelPeriod> &periods, KernelExplanation *out,
                            Typical *typical)
{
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
            for (const KernelShare &share : stage.others)
                shares[{share.cause, slot}].push_back(static_cast<int64_t>(share.ns));
        }
    }
    out->typical_lateness_ns = kernel_median(lateness);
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
        int64_t ns = kernel_median(values.first);
        int64_t own_ns = kernel_median(values.second);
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
        typical->share[key] = kernel_median(values);
    }
}

KernelVerdict kernel_find_verdict(const KernelPeriod &period, const Typical &typical,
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
            verdict = KernelVerdict{VERDICT_UNACCOUNTED, false, 0, s, own_excess, true};
        }
    }
    for (const auto &[cause, figures] : by_cause) {
        if (figures[0] > best_excess) {
            best_excess = figures[0];
            verdict = KernelVerdict{VERDICT_INTERRUPT, true, cause,
                                    static_cast<size_t>(figures[2]), figures[1], figures[4] == 1};
        }
    }
    if (best_excess <= 0)
        return KernelVerdict{VERDICT_NOTHING, false, 0, 0, 0, true};
    if (!verdict.has_cause)
        return verdict;
    switch (causes[verdict.cause].kind) {
    case CAUSE_TASK:
        verdict.kind = period.stages[verdict.stage].kind == STAGE_TIMER_EXPIRY ? VERDICT_DELAYED
                                                                               : VERDICT_PREEMPTED;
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

std::vector<size_t> kernel_worst_lines(const std::vector<TraceRecord> &records, size_t n,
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
