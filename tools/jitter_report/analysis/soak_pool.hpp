#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "read/soak_files.hpp"
#include "read/trace_csv.hpp"

// The summary a soak keeps of one run: every figure it needs to pool the run with the others
// exactly, the lateness as the running sums of jitter (summary_lateness_sums), which is what a
// summary has always kept.
void run_summary_of(const std::vector<TraceRecord> &records, TraceExtremesRule extremes_rule,
                    RunSummary *summary);

// Moves a summary's lateness, kept as running sums, to lateness beyond the run's own floor, as
// summary_lateness gives it for the trace alone: its bins hold every sample at 1 us, so the floor
// is found in them exactly and every value moves by it.
void run_summary_from_floor(RunSummary *summary);

// A period of the soak: the run (an index into SoakPopulation::runs) and the period in it.
struct SoakPeriod {
    size_t run;
    RunPeriod period;
};

// The largest period of each column in one hour of the monotonic clock.
struct SoakHour {
    uint64_t hour;                 // timestamp_us / 3,600,000,000
    bool has[SOAK_COLUMNS];        // false: no sample of that column in the hour
    SoakPeriod worst[SOAK_COLUMNS];
};

// The time no sample measured before a pooled run: for the first its own unsampled start (lines
// 1 to 3), for the others from the last line of the run before to line 3 of this one.
struct SoakGap {
    size_t run;
    uint64_t length_us;
};

// The limits, as TraceSummary's, by the run that holds their first failing period.
enum SoakLimit { SOAK_LIMIT_JITTER, SOAK_LIMIT_EXEC, SOAK_LIMIT_LATE };
#define SOAK_LIMITS 3

struct SoakPopulation {
    std::string soak_id;
    std::vector<SoakRun> runs;     // every run of the manifest, in order
    size_t pooled_runs;            // those with a summary, pooled below
    // The pooled figures, those of one trace holding every pooled period; the lines in it are
    // lines of the runs below (0 and SIZE_MAX for none).
    TraceSummary summary;
    size_t min_run[SOAK_COLUMNS];
    size_t max_run[SOAK_COLUMNS];
    size_t limit_run[SOAK_LIMITS]; // run of the limit's first_line
    size_t overrun_run;
    size_t negative_exec_run;
    size_t late_longest_run_run;
    std::vector<RunBin> bins;      // pooled, in order of value
    std::array<std::vector<SoakPeriod>, SOAK_COLUMNS> worst; // the RUN_SUMMARY_WORST largest,
                                                             // largest first
    std::vector<SoakHour> hours;   // in order
    std::vector<SoakGap> gaps;     // in order
    uint64_t gap_total_us;
    uint64_t gap_max_us;
    size_t gap_max_run;
    uint64_t span_us;              // first timestamp of the first pooled run to the last's last
    double coverage_pct;           // share of span_us that samples measured
};

// Pools the runs that have a summary against the limits. Returns 0, or -1 with a one-line error
// in *error when two runs overlap in time (runs of two boots or two soaks).
int32_t soak_pool(const std::string &soak_id, std::vector<SoakRun> runs,
                  const LimitsWanted &limits, SoakPopulation *population, std::string *error);

// The pooled jitter in the bins of a trace's histogram.
void soak_histogram(const std::vector<RunBin> &bins, int32_t bin_width_us, size_t bin_count,
                    Histogram *histogram);

// The wall-clock time of a period, in seconds since the epoch: its run's start in the manifest
// plus the period's distance from the run's first line, to within the second or so the program
// takes to start.
uint64_t soak_wall_time_s(const SoakPopulation &population, const SoakPeriod &period);
