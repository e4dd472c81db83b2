#pragma once

#include <string>

#include "trace_summary.hpp"

// Each returns the whole text, so that nothing reaches standard output until every part is ready.
std::string report_summary_text(const std::string &trace_name, const TraceSummary &summary);
// The underflow, the bins from the first to the last non-empty one, then the overflow; bars grow
// with log10(count).
std::string report_histogram_text(const Histogram &histogram);
// The schema is described in this tool's README; keys keep their names and order between releases.
std::string report_json(const std::string &trace_name, const TraceSummary &summary,
                        const Histogram &histogram);
