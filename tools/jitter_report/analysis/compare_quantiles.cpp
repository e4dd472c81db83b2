#include "analysis/compare_quantiles.hpp"

#include <algorithm>
#include <numeric>

#include "analysis/trace_summary.hpp"

// Terms of the binomial distribution this far below the largest one change no tail probability
// that matters here; the walk away from the mode stops there.
#define COMPARE_NEGLIGIBLE_TERM 1e-25

RankInterval compare_rank_interval(size_t count, double quantile, double confidence)
{
    RankInterval interval{false, 0, 0, 0.0};
    if (count == 0 || quantile <= 0.0 || quantile >= 1.0)
        return interval;
    const double n = static_cast<double>(count);
    const double odds = quantile / (1.0 - quantile);
    // The probabilities of B = first .. first + terms.size() - 1, in units of the mode's, from the
    // ratio of neighbouring terms: no factorial, no underflow near the mode, O(sqrt(n)) terms.
    size_t mode = std::min(count, static_cast<size_t>((n + 1.0) * quantile));
    std::vector<double> below;
    double term = 1.0;
    for (size_t k = mode; k > 0 && term > COMPARE_NEGLIGIBLE_TERM; k--) {
        term *= static_cast<double>(k) / (n - static_cast<double>(k) + 1.0) / odds;
        below.push_back(term);
    }
    std::vector<double> terms(below.rbegin(), below.rend());
    size_t first = mode - below.size();
    terms.push_back(1.0);
    term = 1.0;
    for (size_t k = mode; k < count && term > COMPARE_NEGLIGIBLE_TERM; k++) {
        term *= (n - static_cast<double>(k)) / (static_cast<double>(k) + 1.0) * odds;
        terms.push_back(term);
    }
    const double total = std::accumulate(terms.begin(), terms.end(), 0.0);
    const double tail = (1.0 - confidence) / 2.0 * total;

    // Lower rank: B < l must stay within the tail. Below `first` the terms are negligible, so
    // l = first qualifies whenever first >= 1.
    double cumulative = 0.0;
    size_t lower = first;
    for (size_t i = 0; i < terms.size() && cumulative + terms[i] <= tail; i++) {
        cumulative += terms[i];
        lower = first + i + 1;
    }
    double below_lower = cumulative;
    // Upper rank: B >= u must stay within the tail, and u can be no larger than n.
    cumulative = 0.0;
    size_t upper = first + terms.size();
    for (size_t i = terms.size(); i > 0 && cumulative + terms[i - 1] <= tail; i--) {
        cumulative += terms[i - 1];
        upper = first + i - 1;
    }
    if (lower < 1 || upper > count)
        return interval;
    interval.exists = true;
    interval.lower_rank = lower;
    interval.upper_rank = upper;
    interval.coverage = 1.0 - (below_lower + cumulative) / total;
    return interval;
}

QuantileEstimate compare_quantile(const std::vector<int64_t> &sorted, double level,
                                  double confidence)
{
    QuantileEstimate estimate{sorted.size(), summary_percentile(sorted, level), {}, 0, 0};
    estimate.ranks = compare_rank_interval(sorted.size(), level / 100.0, confidence);
    if (estimate.ranks.exists) {
        estimate.lower_us = sorted[estimate.ranks.lower_rank - 1];
        estimate.upper_us = sorted[estimate.ranks.upper_rank - 1];
    }
    return estimate;
}

void compare_figures_of(const std::vector<int64_t> &exec_sorted,
                        const std::vector<int64_t> &jitter_sorted,
                        const std::vector<int64_t> &lateness_sorted, TraceFigures *figures)
{
    const std::vector<int64_t> *columns[COMPARE_COLUMNS] = {&exec_sorted, &jitter_sorted,
                                                            &lateness_sorted};
    for (size_t column = 0; column < COMPARE_COLUMNS; column++) {
        for (size_t level = 0; level < COMPARE_LEVELS; level++) {
            QuantileEstimate &estimate = figures->figures[column * COMPARE_LEVELS + level];
            estimate = QuantileEstimate{};
            if (!columns[column]->empty())
                estimate = compare_quantile(*columns[column], k_summary_percentile_levels[level],
                                            COMPARE_CONFIDENCE);
        }
    }
}
