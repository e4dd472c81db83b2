#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"

// A limit the trace did not meet: the sentence that says why, as in the summary, and the line it
// points at (0 when there is none, as for a limit with no samples).
struct LimitFailure {
    size_t line;
    std::string text;
};

std::vector<LimitFailure> report_limit_failures(const TraceSummary &summary);

// Every limit given, in the order of the summary, met or not.
struct LimitVerdict {
    const char *key;               // its key under "limits" in the JSON: "max_jitter_us", ...
    bool met;
    size_t line;                   // as in LimitFailure
    std::string text;              // its sentence in the summary: "--max-exec-us 2000 us: met"
};

std::vector<LimitVerdict> report_limit_verdicts(const TraceSummary &summary);

// The rule of the running columns as the JSON key running_extremes gives it.
const char *report_extremes_rule_key(TraceExtremesRule rule);

// Each returns the whole text, so that nothing reaches standard output until every part is ready.
// The trace name is written with text_printable.
std::string report_summary_text(const std::string &trace_name, const TraceSummary &summary);
// The underflow, the bins from the first to the last non-empty one, then the overflow; bars grow
// with log10(count).
std::string report_histogram_text(const Histogram &histogram);
// The schema is described in this tool's README; keys keep their names and order between releases.
// The trace name is a JSON string for any bytes: those that are not UTF-8 become \u00XX.
std::string report_json(const std::string &trace_name, const TraceSummary &summary,
                        const Histogram &histogram);
// The members of that object without its braces, the last one without a line feed, so that a
// comparison can add its own.
std::string report_json_members(const std::string &trace_name, const TraceSummary &summary,
                                const Histogram &histogram);
// The JSON object of a report from its members, each as report_json_members gives its own
// (indented, without a line feed after the last): one trace's figures, then what a scope adds to
// them (the kernel explanation, the system, the soak).
std::string report_json_object(const std::vector<std::string> &members);
// Any bytes as a JSON string, quoted.
std::string json_string(const std::string &text);
