/*
 * Turns pairs of execution time and jitter into complete trace records and their CSV text.
 * trace_records lays the periods on a clock and then has trace_keep_running_extremes fill the
 * maximum and minimum columns, which trace_csv_text prints as they stand. Records edited
 * afterwards need their extremes computed again before printing.
 */
#include "trace_build.hpp"
#include "program_facts.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

// Widens one running pair with a sample. Under the rule of running extremes that start at 0 and
// 1, 1 stands for "no minimum yet": a minimum of exactly 1 gives way to the next sample.
static void widen(TraceExtremesRule rule, bool has_sample, int32_t sample, int32_t *max,
                  int32_t *min)
{
    // The maximum here never falls below 0: a first sample of -5 gives maximum 0 and minimum -5,
    // where the other branch gives -5 for both.
    if (rule == TRACE_EXTREMES_MAX0_MIN1) {
        *max = std::max(has_sample ? *max : 0, sample);
        *min = !has_sample || *min == 1 || sample < *min ? sample : *min;
    } else {
        *max = has_sample ? std::max(*max, sample) : sample;
        *min = has_sample ? std::min(*min, sample) : sample;
    }
}

void trace_keep_running_extremes(std::vector<TraceRecord> *records, TraceExtremesRule rule)
{
    // Records before index TRACE_CSV_JITTER_SKIP show this jitter pair unchanged; the execution
    // pair already takes in a sample at index 0.
    int32_t exec_max = 0, exec_min = 1, jitter_max = 0, jitter_min = 1;
    for (size_t i = 0; i < records->size(); i++) {
        TraceRecord &record = (*records)[i];
        widen(rule, i > 0, record.exec_now_us, &exec_max, &exec_min);
        if (i >= TRACE_CSV_JITTER_SKIP)
            widen(rule, i > TRACE_CSV_JITTER_SKIP, record.jitter_now_us, &jitter_max, &jitter_min);
        record.exec_max_us = exec_max;
        record.exec_min_us = exec_min;
        record.jitter_max_us = jitter_max;
        record.jitter_min_us = jitter_min;
    }
}

std::vector<TraceRecord> trace_records(const std::vector<std::pair<int32_t, int32_t>> &periods,
                                       TraceExtremesRule rule)
{
    std::vector<TraceRecord> records;
    uint64_t timestamp_us = 1000000;
    for (size_t i = 0; i < periods.size(); i++) {
        TraceRecord record{};
        record.exec_now_us = periods[i].first;
        record.jitter_now_us = i < TRACE_CSV_JITTER_SKIP ? 0 : periods[i].second;
        // Added before the record is stamped, so the first one reads 1,000,000 plus
        // TEST_PERIOD_US. A jitter of -20 puts a record 20 us closer to the one before.
        timestamp_us += TEST_PERIOD_US + record.jitter_now_us;
        record.timestamp_us = timestamp_us;
        records.push_back(record);
    }
    trace_keep_running_extremes(&records, rule);
    return records;
}

std::string trace_csv_text(const std::vector<TraceRecord> &records)
{
    std::string text;
    for (const TraceRecord &r : records) {
        char line[TRACE_CSV_LINE_MAX + 2];
        snprintf(line, sizeof line, "%" PRIu64 ", %d, %d, %d, %d, %d, %d\n", r.timestamp_us,
                 r.exec_now_us, r.exec_max_us, r.exec_min_us, r.jitter_now_us, r.jitter_max_us,
                 r.jitter_min_us);
        text += line;
    }
    return text;
}

std::string trace_text(const std::vector<std::pair<int32_t, int32_t>> &periods,
                       TraceExtremesRule rule)
{
    return trace_csv_text(trace_records(periods, rule));
}
