#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace_csv.hpp"
#include "trace_summary.hpp"

// Confidence of every quantile interval, and the quantiles a comparison judges: p50, p90, p99 and
// p99.9 of execution time, then the same of jitter.
#define COMPARE_CONFIDENCE 0.95
#define COMPARE_LEVELS 4
#define COMPARE_FIGURES 8          // COMPARE_LEVELS of each of the two columns

// Levels in percent, and the figures' names as the report prints them.
extern const double k_compare_levels[COMPARE_LEVELS];
extern const char *const k_compare_figure_names[COMPARE_FIGURES];

// Ranks of two order statistics that hold the q-quantile of the population with at least the
// confidence asked, whatever the distribution: with B ~ Binomial(n, q) the number of samples at or
// below the quantile, X(l) <= quantile <= X(u) holds with probability P(l <= B < u) or more (more
// when samples tie). l is the largest rank with P(B < l) <= (1 - confidence) / 2, u the smallest
// with P(B >= u) <= (1 - confidence) / 2, so each side misses with at most half the rest.
struct RankInterval {
    bool exists;                   // false: too few samples, no rank keeps its tail that small
    size_t lower_rank;             // l, 1-based rank in the sorted samples
    size_t upper_rank;             // u, 1-based
    double coverage;               // P(l <= B < u), at least the confidence asked
};

RankInterval compare_rank_interval(size_t count, double quantile, double confidence);

// One quantile of one trace: the summary's interpolated value and its interval.
struct QuantileEstimate {
    size_t count;                  // samples it comes from
    double value_us;               // interpolated percentile, as the summary reports it
    RankInterval ranks;
    int32_t lower_us;              // sample at ranks.lower_rank, 0 without an interval
    int32_t upper_us;              // sample at ranks.upper_rank, 0 without an interval
};

// sorted must not be empty; level in percent.
QuantileEstimate compare_quantile(const std::vector<int32_t> &sorted, double level,
                                  double confidence);

// The sorted samples of a trace's two columns: execution time from line 1, jitter from line 4.
struct TraceSamples {
    std::vector<int32_t> exec_sorted;
    std::vector<int32_t> jitter_sorted;
};

void compare_samples_of(const std::vector<TraceRecord> &records, TraceSamples *samples);

// The judged figures of one trace, in the order of k_compare_figure_names; a column without
// samples gives figures of count 0 and no interval.
struct TraceFigures {
    QuantileEstimate figures[COMPARE_FIGURES];
};

void compare_figures_of(const TraceSamples &samples, TraceFigures *figures);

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

// Everything the reports of a comparison need of one trace.
struct ComparedTrace {
    std::string name;              // the file name as given, <stdin> for standard input
    std::string label;             // the column's heading: --label, else the name
    std::vector<TraceRecord> records;
    TraceExtremesRule extremes_rule; // the rule its running columns follow
    TraceSummary summary;
    Histogram histogram;
    TraceSamples samples;
    TraceFigures figures;
};

// Fills every figure of trace from its records: the summary against limits, the jitter histogram,
// the sorted samples and the judged quantiles.
void compare_trace_fill(ComparedTrace *trace, const LimitsWanted &limits, int32_t bin_width_us,
                        size_t bin_count);

// Whether any trace but the baseline (traces[0]) exceeds a regression limit at any figure.
bool compare_within_regression_limits(const std::vector<ComparedTrace> &traces,
                                      const RegressionLimits &limits);
