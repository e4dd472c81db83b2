/*
 * Judges each figure of a trace against the same figure of the baseline by whether their intervals
 * overlap, then holds significant worsenings against the regression limits. The verdict and
 * difference from compare_figure feed both exceed tests, and the hit list and the pass or fail
 * answer rest on those same tests. A trace with no judged figure gives no hits, yet fails the gate
 * when a limit is set.
 */
#include "analysis/trace_compare.hpp"

#include <cmath>

FigureChange compare_figure(const QuantileEstimate &baseline, const QuantileEstimate &other)
{
    // The difference is filled in before the intervals are looked at, so a figure without a
    // verdict still carries it.
    FigureChange change{VERDICT_NO_INTERVAL, other.value_us - baseline.value_us, false, 0.0};
    if (baseline.value_us != 0.0) {
        change.has_percent = true;
        // Dividing by the magnitude keeps the sign of the difference: from -20 to -10 us is +50
        // percent, still a worsening.
        change.difference_pct = change.difference_us / std::fabs(baseline.value_us) * 100.0;
    }
    if (!baseline.ranks.exists || !other.ranks.exists)
        return change;
    // Intervals that merely touch count as overlapping: an upper bound of 12 against a lower bound
    // of 12 is no change.
    if (other.lower_us > baseline.upper_us)
        change.verdict = VERDICT_WORSE;
    else if (other.upper_us < baseline.lower_us)
        change.verdict = VERDICT_BETTER;
    else
        change.verdict = VERDICT_NO_CHANGE;
    return change;
}

bool compare_exceeds_us(const FigureChange &change, const RegressionLimits &limits)
{
    return limits.has_max_us && change.verdict == VERDICT_WORSE
           && change.difference_us > limits.max_us;
}

bool compare_exceeds_pct(const FigureChange &change, const QuantileEstimate &baseline,
                         const RegressionLimits &limits)
{
    // The percentage is turned into microseconds instead of dividing by the baseline, so a
    // baseline of 0 gives a threshold of 0. At 10 percent, a baseline of -20 us allows 2 us.
    return limits.has_max_pct && change.verdict == VERDICT_WORSE
           && change.difference_us > limits.max_pct / 100.0 * std::fabs(baseline.value_us);
}

const char *compare_verdict_text(Verdict verdict)
{
    switch (verdict) {
    case VERDICT_NO_CHANGE:
        return "no significant change";
    case VERDICT_WORSE:
        return "worse";
    case VERDICT_BETTER:
        return "better";
    case VERDICT_NO_INTERVAL:
        break;
    }
    return "too few samples";
}

size_t compare_judged_figures(const TraceReport &baseline, const TraceReport &trace)
{
    size_t judged = 0;
    for (size_t f = 0; f < COMPARE_FIGURES; f++)
        judged += compare_figure(baseline.figures.figures[f], trace.figures.figures[f]).verdict
                  != VERDICT_NO_INTERVAL;
    return judged;
}

bool compare_judged_nothing(const TraceReport &baseline, const TraceReport &trace,
                            const RegressionLimits &limits)
{
    return (limits.has_max_us || limits.has_max_pct) && compare_judged_figures(baseline, trace) == 0;
}

std::vector<RegressionHit> compare_regression_hits(const std::vector<TraceReport> &traces, size_t t,
                                                   const RegressionLimits &limits)
{
    std::vector<RegressionHit> hits;
    for (size_t f = 0; f < COMPARE_FIGURES; f++) {
        const QuantileEstimate &baseline = traces[0].figures.figures[f];
        FigureChange change = compare_figure(baseline, traces[t].figures.figures[f]);
        if (compare_exceeds_us(change, limits))
            hits.push_back(RegressionHit{f, false});
        if (compare_exceeds_pct(change, baseline, limits))
            hits.push_back(RegressionHit{f, true});
    }
    return hits;
}

bool compare_within_regression_limits(const std::vector<TraceReport> &traces,
                                      const RegressionLimits &limits)
{
    // Starts after the baseline, so a baseline alone passes.
    for (size_t t = 1; t < traces.size(); t++) {
        if (compare_judged_nothing(traces[0], traces[t], limits))
            return false;
        for (size_t f = 0; f < COMPARE_FIGURES; f++) {
            const QuantileEstimate &baseline = traces[0].figures.figures[f];
            FigureChange change = compare_figure(baseline, traces[t].figures.figures[f]);
            if (compare_exceeds_us(change, limits) || compare_exceeds_pct(change, baseline, limits))
                return false;
        }
    }
    return true;
}
