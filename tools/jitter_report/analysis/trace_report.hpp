#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/compare_quantiles.hpp"
#include "analysis/trace_summary.hpp"
#include "read/system_facts.hpp"
#include "read/trace_csv.hpp"

// The sorted samples of a trace's columns: execution time from line 1, jitter and lateness from
// line 4.
struct TraceSamples {
    std::vector<int64_t> exec_sorted;
    std::vector<int64_t> jitter_sorted;
    std::vector<int64_t> lateness_sorted;
};

void trace_samples_of(const std::vector<TraceRecord> &records, TraceSamples *samples);

// Everything the reports, the plots and the checks need of one trace named on the command line,
// alone or among several.
struct TraceReport {
    std::string name;              // the file name as given, <stdin> for standard input
    std::string label;             // the column's heading: --label, else the name
    std::vector<TraceRecord> records;
    TraceExtremesRule extremes_rule; // the rule its running columns follow
    TraceSummary summary;
    Histogram histogram;
    TraceSamples samples;
    TraceFigures figures;
    std::string system_name;       // the file of its system's facts as given; empty: none
    std::vector<SystemFact> system;
};

// Fills every figure of trace from its records: the summary against limits, the jitter histogram,
// the sorted samples and the judged quantiles.
void trace_report_fill(TraceReport *trace, const LimitsWanted &limits, int32_t bin_width_us,
                       size_t bin_count);
