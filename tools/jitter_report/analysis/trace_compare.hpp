#pragma once

#include <cstdint>
#include <vector>

#include "analysis/compare_quantiles.hpp"
#include "analysis/trace_report.hpp"

enum Verdict {
    VERDICT_NO_INTERVAL,           // either side has too few samples for an interval
    VERDICT_NO_CHANGE,             // the intervals overlap
    VERDICT_WORSE,                 // the whole interval lies above the baseline's
    VERDICT_BETTER,                // the whole interval lies below the baseline's
};

// Larger is worse for every figure: a longer execution time, a later period.
struct FigureChange {
    Verdict verdict;
    double difference_us;          // value minus the baseline's value
    bool has_percent;              // false when the baseline's value is 0
    double difference_pct;         // difference in percent of the baseline's magnitude
};

FigureChange compare_figure(const QuantileEstimate &baseline, const QuantileEstimate &other);

// --max-regression-us and --max-regression-pct.
struct RegressionLimits {
    bool has_max_us;
    int32_t max_us;
    bool has_max_pct;
    int32_t max_pct;
};

// A significantly worse figure whose difference is above a limit exceeds it; against a baseline
// value of 0 any significant worsening exceeds the percentage.
bool compare_exceeds_us(const FigureChange &change, const RegressionLimits &limits);
bool compare_exceeds_pct(const FigureChange &change, const QuantileEstimate &baseline,
                         const RegressionLimits &limits);

const char *compare_verdict_text(Verdict verdict);

// The figures of trace that could be judged against the baseline's: both have an interval.
size_t compare_judged_figures(const TraceReport &baseline, const TraceReport &trace);

// Whether a regression limit was asked for and could judge none of the trace's figures, which
// fails it: a gate that judged nothing has not been met.
bool compare_judged_nothing(const TraceReport &baseline, const TraceReport &trace,
                            const RegressionLimits &limits);

// A figure of one trace that exceeds a regression limit.
struct RegressionHit {
    size_t figure;                 // in the order of COMPARE_FIGURES
    bool by_percent;               // --max-regression-pct, else --max-regression-us
};

// The figures of traces[t] that exceed a regression limit against the baseline, traces[0].
std::vector<RegressionHit> compare_regression_hits(const std::vector<TraceReport> &traces, size_t t,
                                                   const RegressionLimits &limits);

// Whether no trace but the baseline (traces[0]) exceeds a regression limit at any figure, or
// judged nothing under one.
bool compare_within_regression_limits(const std::vector<TraceReport> &traces,
                                      const RegressionLimits &limits);
