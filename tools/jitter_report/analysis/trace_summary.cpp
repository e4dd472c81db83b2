/*
 * Reduces a trace's records to summary figures for execution time, jitter and lateness, checks
 * them against limits, and bins jitter into a histogram. summary_compute copies each column into
 * its own vector in trace order and passes along the line of its first sample, so that an index
 * can be turned back into a line. Lateness is the running sum of jitter, shifted so that a low
 * rank of the sums becomes zero. The predicates at the end read only the counts that
 * summary_compute stored.
 */
#include "analysis/trace_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>

const double k_summary_percentile_levels[SUMMARY_PERCENTILES] = {50.0, 90.0, 99.0, 99.9, 99.99};

// Interpolates linearly between the two ranks around the level, fetching samples by 0-based rank
// so that they need not lie in a sorted vector. With 5 samples, level 90 gives rank 3.6: the
// sample at rank 3 plus 0.6 of the step to rank 4. count must be at least 1, as count - 1 would
// wrap at 0.
double summary_percentile_at(size_t count, double level,
                             const std::function<int64_t(size_t)> &sample_at)
{
    double rank = static_cast<double>(count - 1) * level / 100.0;
    size_t below = static_cast<size_t>(rank);
    // The last rank has no neighbour above to interpolate with; a single sample ends here at every
    // level.
    if (below + 1 >= count)
        return static_cast<double>(sample_at(count - 1));
    double fraction = rank - static_cast<double>(below);
    const double low = static_cast<double>(sample_at(below));
    return low + fraction * (static_cast<double>(sample_at(below + 1)) - low);
}

double summary_percentile(const std::vector<int64_t> &sorted, double level)
{
    return summary_percentile_at(sorted.size(), level,
                                 [&sorted](size_t rank) { return sorted[rank]; });
}

std::vector<int64_t> summary_lateness_sums(const std::vector<TraceRecord> &records)
{
    std::vector<int64_t> sums;
    int64_t sum_us = 0;
    // The first sum belongs to the first record after the skipped ones, so an index here is
    // TRACE_CSV_JITTER_SKIP less than the record's.
    for (size_t i = TRACE_CSV_JITTER_SKIP; i < records.size(); i++) {
        sum_us += records[i].jitter_now_us;
        sums.push_back(sum_us);
    }
    return sums;
}

// Rounds down to the rank one hundredth of the way up: up to 100 samples give rank 0, the minimum,
// and 101 give rank 1. count must not be 0.
size_t summary_lateness_floor_rank(size_t count)
{
    return (count - 1) / 100;
}

std::vector<int64_t> summary_lateness(const std::vector<TraceRecord> &records)
{
    std::vector<int64_t> lateness = summary_lateness_sums(records);
    if (lateness.empty())
        return lateness;
    // nth_element reorders what it works on, so it gets a copy; lateness has to stay in trace
    // order for its lines to be found.
    std::vector<int64_t> sorted = lateness;
    auto at_floor =
        sorted.begin() + static_cast<std::ptrdiff_t>(summary_lateness_floor_rank(sorted.size()));
    std::nth_element(sorted.begin(), at_floor, sorted.end());
    const int64_t floor_us = *at_floor;
    // The few sums ranked below the floor come out negative.
    std::transform(lateness.begin(), lateness.end(), lateness.begin(),
                   [floor_us](int64_t sum_us) { return sum_us - floor_us; });
    return lateness;
}

// One column's samples from the 0-based index of the first record that carries one.
static std::vector<int64_t> column_samples(const std::vector<TraceRecord> &records,
                                           size_t first_index, int32_t TraceRecord::*column)
{
    std::vector<int64_t> samples;
    for (size_t i = first_index; i < records.size(); i++)
        samples.push_back(records[i].*column);
    return samples;
}

// first_line is the 1-based line of samples[0].
static void summary_of_samples(std::vector<int64_t> samples, size_t first_line, SampleSummary *out)
{
    *out = SampleSummary{};
    if (samples.empty())
        return;
    out->min_us = samples[0];
    out->max_us = samples[0];
    out->min_line = first_line;
    out->max_line = first_line;
    double sum = 0.0;
    for (size_t i = 0; i < samples.size(); i++) {
        sum += static_cast<double>(samples[i]);
        // Strict comparisons here and for the maximum keep the earliest line among equal values.
        if (samples[i] < out->min_us) {
            out->min_us = samples[i];
            out->min_line = first_line + i;
        }
        if (samples[i] > out->max_us) {
            out->max_us = samples[i];
            out->max_line = first_line + i;
        }
    }
    out->count = samples.size();
    out->mean_us = sum / static_cast<double>(out->count);
    // Two passes: the squared deviations from the mean keep their precision where a running sum of
    // squares would cancel.
    double squares = std::accumulate(samples.begin(), samples.end(), 0.0,
                                     [mean = out->mean_us](double sum, int64_t sample) {
                                         double deviation = static_cast<double>(sample) - mean;
                                         return sum + deviation * deviation;
                                     });
    // Divides by the count, not the count less one, so a single sample has a deviation of 0.
    out->stddev_us = std::sqrt(squares / static_cast<double>(out->count));
    // Sorting comes last because the lines above are worked out from trace order. The vector is
    // this function's own copy, so the caller's order survives for the limit checks.
    std::sort(samples.begin(), samples.end());
    for (size_t i = 0; i < SUMMARY_PERCENTILES; i++)
        out->percentile_us[i] = summary_percentile(samples, k_summary_percentile_levels[i]);
}

// A negative execution time can only be a wrap of the writer's 32-bit arithmetic, an exchange of
// 2^31 us or more, so it counts against an execution-time limit like one above it. first_line is
// the 1-based line of samples[0].
static LimitCheck limit_check(const std::vector<int64_t> &samples, size_t first_line,
                              bool negative_exceeds, bool is_set, int32_t limit_us)
{
    LimitCheck check{is_set, limit_us, 0, 0, 0};
    // An unset limit leaves samples at 0; limit_met tests is_set first, so this isn't taken for a
    // limit that had nothing to judge.
    if (!is_set)
        return check;
    for (size_t i = 0; i < samples.size(); i++) {
        check.samples++;
        if (samples[i] > limit_us || (negative_exceeds && samples[i] < 0)) {
            if (check.exceeded_count == 0)
                check.first_line = first_line + i;
            check.exceeded_count++;
        }
    }
    return check;
}

void summary_compute(const std::vector<TraceRecord> &records, TraceExtremesRule extremes_rule,
                     const LimitsWanted &limits, TraceSummary *summary)
{
    *summary = TraceSummary{};
    summary->periods = records.size();
    summary->extremes_rule = extremes_rule;
    if (!records.empty()) {
        summary->first_timestamp_us = records.front().timestamp_us;
        summary->last_timestamp_us = records.back().timestamp_us;
        summary->duration_us = summary->last_timestamp_us - summary->first_timestamp_us;
    }
    const std::vector<int64_t> exec = column_samples(records, 0, &TraceRecord::exec_now_us);
    const std::vector<int64_t> jitter =
        column_samples(records, TRACE_CSV_JITTER_SKIP, &TraceRecord::jitter_now_us);
    const std::vector<int64_t> lateness = summary_lateness(records);
    const size_t first_sample_line = TRACE_CSV_JITTER_SKIP + 1;
    summary_of_samples(exec, 1, &summary->exec);
    summary_of_samples(jitter, first_sample_line, &summary->jitter);
    summary_of_samples(lateness, first_sample_line, &summary->lateness);

    LimitCheck overruns = limit_check(exec, 1, true, true, TRACE_PERIOD_US);
    summary->overrun_count = overruns.exceeded_count;
    summary->overrun_first_line = overruns.first_line;
    // No sample is above INT32_MAX: this counts the negative ones alone.
    LimitCheck negatives = limit_check(exec, 1, true, true, INT32_MAX);
    summary->negative_exec_count = negatives.exceeded_count;
    summary->negative_exec_first_line = negatives.first_line;

    // Without a jitter limit a period is late when it ended after its deadline at all.
    summary->late_limit_us = limits.has_max_jitter ? limits.max_jitter_us : 0;
    // Length of the current streak of late periods; one period within the limit ends it.
    size_t run = 0;
    for (size_t i = TRACE_CSV_JITTER_SKIP; i < records.size(); i++) {
        if (records[i].jitter_now_us <= summary->late_limit_us) {
            run = 0;
            continue;
        }
        summary->late_count++;
        run++;
        // Only a longer streak replaces the record, so the first of several equally long ones is
        // kept.
        if (run > summary->late_longest_run) {
            summary->late_longest_run = run;
            // Index i is line i + 1, and the streak began run - 1 lines earlier. At i = 9 with run
            // = 3 the late lines are 8, 9 and 10, and this gives 8.
            summary->late_longest_run_line = i + 2 - run;
        }
    }

    // Negative jitter and lateness don't count as exceeding, unlike negative execution times.
    summary->jitter_limit = limit_check(jitter, first_sample_line, false, limits.has_max_jitter,
                                        limits.max_jitter_us);
    summary->exec_limit = limit_check(exec, 1, true, limits.has_max_exec, limits.max_exec_us);
    summary->periods_limit = PeriodsCheck{limits.has_min_periods, limits.min_periods};
    summary->lateness_limit = limit_check(lateness, first_sample_line, false, limits.has_max_late,
                                          limits.max_late_us);
}

void histogram_compute(const std::vector<TraceRecord> &records, int32_t bin_width_us,
                       size_t bin_count, Histogram *histogram)
{
    histogram->bin_width_us = bin_width_us;
    // The cast to a signed type comes before the negation, which would wrap in size_t. Five bins
    // of 10 us start at -20 and cover up to 29, so a jitter of 4 lands in bin 2. bin_width_us must
    // be above 0, as it divides below.
    histogram->first_bin_us = -static_cast<int64_t>(bin_count / 2) * bin_width_us;
    histogram->counts.assign(bin_count, 0);
    histogram->underflow_count = 0;
    histogram->overflow_count = 0;
    for (size_t i = TRACE_CSV_JITTER_SKIP; i < records.size(); i++) {
        int64_t offset_us = records[i].jitter_now_us - histogram->first_bin_us;
        // Must come before the unsigned division, where a negative offset would turn into a huge
        // bin number and be counted as overflow.
        if (offset_us < 0) {
            histogram->underflow_count++;
            continue;
        }
        uint64_t bin = static_cast<uint64_t>(offset_us) / static_cast<uint64_t>(bin_width_us);
        if (bin < bin_count)
            histogram->counts[bin]++;
        else
            histogram->overflow_count++;
    }
}

// A limit that is set but had no samples to check is not met, as with a jitter limit on a trace
// too short to have jitter samples.
bool limit_met(const LimitCheck &check)
{
    return !check.is_set || (check.samples != 0 && check.exceeded_count == 0);
}

bool periods_limit_met(const PeriodsCheck &check, size_t periods)
{
    // The minimum itself is enough: 1000 periods meet a minimum of 1000.
    return !check.is_set || periods >= check.min_periods;
}

// Limits that were not set count as met, so a summary computed without limits passes, even for an
// empty trace.
bool summary_within_limits(const TraceSummary &summary)
{
    return limit_met(summary.jitter_limit) && limit_met(summary.exec_limit)
           && periods_limit_met(summary.periods_limit, summary.periods)
           && limit_met(summary.lateness_limit);
}
