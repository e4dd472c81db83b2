#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Confidence of every quantile interval, and the quantiles a comparison judges: p50, p90, p99 and
// p99.9 of execution time, then the same of jitter, then of lateness.
#define COMPARE_CONFIDENCE 0.95
#define COMPARE_LEVELS 4
#define COMPARE_COLUMNS 3
#define COMPARE_FIGURES 12         // COMPARE_LEVELS of each of the COMPARE_COLUMNS columns

// The judged levels are the first COMPARE_LEVELS of k_summary_percentile_levels; the figures'
// names are the output's (figure_compare_name).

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
    int64_t lower_us;              // sample at ranks.lower_rank, 0 without an interval
    int64_t upper_us;              // sample at ranks.upper_rank, 0 without an interval
};

// sorted must not be empty; level in percent.
QuantileEstimate compare_quantile(const std::vector<int64_t> &sorted, double level,
                                  double confidence);

// The judged figures of one trace, in the order of k_compare_figure_names; a column without
// samples gives figures of count 0 and no interval.
struct TraceFigures {
    QuantileEstimate figures[COMPARE_FIGURES];
};

// From the sorted samples of the trace's execution time, jitter and lateness (TraceSamples).
void compare_figures_of(const std::vector<int64_t> &exec_sorted,
                        const std::vector<int64_t> &jitter_sorted,
                        const std::vector<int64_t> &lateness_sorted, TraceFigures *figures);
