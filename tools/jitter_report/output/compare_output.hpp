#pragma once

#include <string>
#include <vector>

#include "analysis/trace_compare.hpp"
#include "analysis/trace_report.hpp"

// Reports of several traces, a column (or array element) per trace in the order given. With
// has_baseline, traces[0] is the baseline every other trace is compared with. Each returns the
// whole text, so that nothing reaches standard output until every part is ready.
std::string compare_summary_text(const std::vector<TraceReport> &traces, bool has_baseline,
                                 const RegressionLimits &regression);
// One histogram per trace, each under the trace's label.
std::string compare_histogram_text(const std::vector<TraceReport> &traces);
// An array of the single trace's JSON objects, each with "label" and "comparison" added.
std::string compare_json(const std::vector<TraceReport> &traces, bool has_baseline,
                         const RegressionLimits &regression);

// The standard-error line for each figure that exceeds a regression limit; empty when none does.
std::string compare_regression_messages(const std::vector<TraceReport> &traces,
                                        const RegressionLimits &regression);
