#pragma once

// Reading trace_jitter.csv back in the tests, with the rules every trace obeys checked by
// jitter_report's own reader (tools/jitter_report/read/trace_csv.hpp), the one place they are
// written. Lines come back as the reader's own records.

#include <string>
#include <vector>

#include "read/trace_csv.hpp"

// Parses every line; a line jitter_report rejects, or one not written exactly as the program
// writes numbers (shortest decimal form), fails the current test. An empty file gives no lines.
std::vector<TraceRecord> read_trace(const std::string &path);

// Fails the current test at the first line that breaks jitter_report's rules: timestamps never
// going backwards, running columns equal to the running extremes of the per-period columns
// (jitter from the fourth line on, the first three showing 0, 0, 1), the first sample setting both
// extremes (not running extremes that start at 0 and 1, which the tool also reads).
void expect_consistent_trace(const std::vector<TraceRecord> &records);
