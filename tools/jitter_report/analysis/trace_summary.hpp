#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "read/trace_csv.hpp"

// The program's cycle period; an execution time beyond it overran its period.
#define TRACE_PERIOD_US TEST_PERIOD_US
#define SUMMARY_PERCENTILES 5

// Percentile levels reported for every sample set, in percent.
extern const double k_summary_percentile_levels[SUMMARY_PERCENTILES];

// Figures of one column of samples. Lines are 1-based lines of the trace; with no samples every
// figure is 0. The extremes are 64-bit for lateness, a sum of 32-bit samples.
struct SampleSummary {
    size_t count;                  // samples in the set
    int64_t min_us;                // smallest sample
    size_t min_line;               // first line holding the smallest sample
    int64_t max_us;                // largest sample
    size_t max_line;               // first line holding the largest sample
    double mean_us;                // arithmetic mean
    double stddev_us;              // population standard deviation (divides by count)
    double percentile_us[SUMMARY_PERCENTILES]; // at k_summary_percentile_levels, interpolated
};

// A limit on a column given on the command line and how the trace fared against it. A limit with
// no sample to check is not met.
struct LimitCheck {
    bool is_set;                   // false: no limit given, nothing below is meaningful
    int32_t limit_us;              // samples above this exceed the limit
    size_t samples;                // samples checked against it
    size_t exceeded_count;         // samples above the limit; for execution time also negative ones
    size_t first_line;             // first line exceeding the limit, 0 when none
};

// The fewest periods a trace must hold, given on the command line.
struct PeriodsCheck {
    bool is_set;                   // false: no minimum given
    size_t min_periods;
};

struct LimitsWanted {
    bool has_max_jitter;
    int32_t max_jitter_us;
    bool has_max_exec;
    int32_t max_exec_us;
    bool has_min_periods;
    size_t min_periods;
    bool has_max_late;
    int32_t max_late_us;
};

struct TraceSummary {
    size_t periods;                // lines of the trace
    TraceExtremesRule extremes_rule; // how the writer kept the running columns
    uint64_t first_timestamp_us;
    uint64_t last_timestamp_us;
    uint64_t duration_us;          // last minus first timestamp
    SampleSummary exec;            // column 2, every line
    SampleSummary jitter;          // column 5, from line 4 on
    SampleSummary lateness;        // from line 4 on: beyond the run's floor (summary_lateness)
    size_t overrun_count;          // periods whose execution time exceeded TRACE_PERIOD_US or
                                   // was negative
    size_t overrun_first_line;     // 0 when none
    size_t negative_exec_count;    // negative execution times: an exchange of 2^31 us or more,
                                   // wrapped by the 32-bit arithmetic of the writer
    size_t negative_exec_first_line; // 0 when none
    int32_t late_limit_us;         // a period is late when its jitter is above this
    size_t late_count;             // late periods
    size_t late_longest_run;       // most late periods in a row
    size_t late_longest_run_line;  // first line of that run, 0 when none
    LimitCheck jitter_limit;
    LimitCheck exec_limit;
    PeriodsCheck periods_limit;
    LimitCheck lateness_limit;
};

// Jitter counts in bins of bin_width_us centred on zero: with n bins the first starts at
// -(n / 2) * width, and bin i holds samples in [first + i * width, first + (i + 1) * width). Jitter
// is signed, so samples can fall off either end.
struct Histogram {
    int32_t bin_width_us;
    int64_t first_bin_us;          // lower edge of the first bin
    std::vector<uint64_t> counts;  // one count per bin
    uint64_t underflow_count;      // samples below the first bin
    uint64_t overflow_count;       // samples at or beyond the end of the last bin
};

// Percentile by linear interpolation between the two closest ranks of the sorted samples: rank
// (count - 1) * level / 100, counted from 0. sorted must not be empty.
double summary_percentile(const std::vector<int64_t> &sorted, double level);
// The same of count samples given in order by sample_at(rank), rank counted from 0, for samples
// kept in another form than a sorted vector (the bins of a soak). count must not be 0.
double summary_percentile_at(size_t count, double level,
                             const std::function<int64_t(size_t)> &sample_at);

// The running sum of column 5 from the first sample (line 4), in line order. The deadlines are a
// fixed grid and column 5 is how much later a period ended than one period after the one before,
// so this is how much later than the third period, against the grid, each period ended: exact, in
// integers, but counted from one period whose own lateness differs from run to run.
std::vector<int64_t> summary_lateness_sums(const std::vector<TraceRecord> &records);

// The rank, counted from 0 in the sorted running sums of count samples, of the run's floor: the
// lower of the two samples its 1st percentile lies between: the least late of up to 100 samples.
// From 101 samples on, one period that ended early (an exchange that failed at once) cannot move
// it; it is a sample, so lateness stays in whole microseconds. count must not be 0.
size_t summary_lateness_floor_rank(size_t count);

// Each period's lateness from line 4 on, in line order: how much later than the run's floor
// against the grid it ended, the running sums less the one at the floor's rank. The run's best
// periods read 0 (the best 1 % 0 or less), whatever period the sums were counted from. Three
// periods 300 us late in a row on a run otherwise on its floor read 300, 0, 0 as jitter and 300,
// 300, 300 as lateness.
std::vector<int64_t> summary_lateness(const std::vector<TraceRecord> &records);

// The figures come from the per-period columns 2 and 5 alone; extremes_rule is the one that
// trace_csv_check found.
void summary_compute(const std::vector<TraceRecord> &records, TraceExtremesRule extremes_rule,
                     const LimitsWanted &limits, TraceSummary *summary);

void histogram_compute(const std::vector<TraceRecord> &records, int32_t bin_width_us,
                       size_t bin_count, Histogram *histogram);

bool limit_met(const LimitCheck &check);
bool periods_limit_met(const PeriodsCheck &check, size_t periods);
bool summary_within_limits(const TraceSummary &summary);
