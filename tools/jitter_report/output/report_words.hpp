#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/soak_pool.hpp"
#include "analysis/trace_summary.hpp"

// The words every form shares: a limit's verdict, the rule of the running columns, why a soak's
// run is not a clean one.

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

// The rule of the running columns as the JSON key running_extremes gives it, and in the summary's
// words.
const char *report_extremes_rule_key(TraceExtremesRule rule);
const char *report_extremes_rule_text(TraceExtremesRule rule);

// Why a soak's run is not a clean one, or an empty string.
std::string soak_run_failure(const SoakRun &run);
