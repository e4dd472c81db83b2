/*
 * Derives a trace's summary, histogram, sorted samples and figures from its records. The caller
 * must set records and extremes_rule first, since trace_report_fill reads both.
 */
#include "analysis/trace_report.hpp"

#include <algorithm>

void trace_samples_of(const std::vector<TraceRecord> &records, TraceSamples *samples)
{
    // Emptied first, so that filling the same samples again does not append to the old ones.
    samples->exec_sorted.clear();
    samples->jitter_sorted.clear();
    samples->lateness_sorted = summary_lateness(records);
    samples->exec_sorted.reserve(records.size());
    for (const TraceRecord &record : records)
        samples->exec_sorted.push_back(record.exec_now_us);
    for (size_t i = TRACE_CSV_JITTER_SKIP; i < records.size(); i++)
        samples->jitter_sorted.push_back(records[i].jitter_now_us);
    std::sort(samples->exec_sorted.begin(), samples->exec_sorted.end());
    std::sort(samples->jitter_sorted.begin(), samples->jitter_sorted.end());
    // Sorted only now: lateness is a running sum that needs the records in line order.
    std::sort(samples->lateness_sorted.begin(), samples->lateness_sorted.end());
}

void trace_report_fill(TraceReport *trace, const LimitsWanted &limits, int32_t bin_width_us,
                       size_t bin_count)
{
    summary_compute(trace->records, trace->extremes_rule, limits, &trace->summary);
    histogram_compute(trace->records, bin_width_us, bin_count, &trace->histogram);
    trace_samples_of(trace->records, &trace->samples);
    // Must follow trace_samples_of, whose sorted vectors it reads.
    compare_figures_of(trace->samples.exec_sorted, trace->samples.jitter_sorted,
                       trace->samples.lateness_sorted, &trace->figures);
}
