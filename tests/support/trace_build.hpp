#pragma once

// Traces of a chosen shape, as a writer of trace_jitter.csv writes them, for the tests that need
// one: the per-period columns come from the test, the running columns from the writer's rule.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "read/trace_csv.hpp"

// Sets the running columns 3, 4, 6 and 7 of every record from the per-period columns 2 and 5 as
// a writer under rule keeps them: execution time from line 1, jitter from line 4 (before it the
// columns read 0, 0, 1, whatever jitter_now_us holds there).
void trace_keep_running_extremes(std::vector<TraceRecord> *records,
                                 TraceExtremesRule rule = TRACE_EXTREMES_FIRST_SAMPLE);

// One record per (execution time, jitter) pair, in us: the timestamps start at 1,000,000 us and
// each follows the one before by the program's period (TEST_PERIOD_US) plus its jitter; the first
// three periods carry no jitter sample, so their jitter is not used.
std::vector<TraceRecord> trace_records(const std::vector<std::pair<int32_t, int32_t>> &periods,
                                       TraceExtremesRule rule = TRACE_EXTREMES_FIRST_SAMPLE);

// The lines of records as the program writes them: seven decimal fields parted by ", ".
std::string trace_csv_text(const std::vector<TraceRecord> &records);

// trace_csv_text(trace_records(periods, rule)).
std::string trace_text(const std::vector<std::pair<int32_t, int32_t>> &periods,
                       TraceExtremesRule rule = TRACE_EXTREMES_FIRST_SAMPLE);
