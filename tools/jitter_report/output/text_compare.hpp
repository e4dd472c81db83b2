#pragma once

#include <string>
#include <vector>

#include "analysis/trace_compare.hpp"
#include "analysis/trace_report.hpp"

// Reports of several traces as text, a column per trace in the order given. With has_baseline,
// traces[0] is the baseline every other trace is compared with. Each returns the whole text, so
// that nothing reaches standard output until every part is ready.
std::string compare_summary_text(const std::vector<TraceReport> &traces, bool has_baseline,
                                 const RegressionLimits &regression);
// One histogram per trace, each under the trace's label.
std::string compare_histogram_text(const std::vector<TraceReport> &traces);

// Where the systems of several traces differ: each fact whose value is not the same in all of
// them (a trace without it counts as "-"), with each trace's value by its label. Nothing when no
// trace has facts.
std::string system_compare_text(const std::vector<TraceReport> &traces);

// The standard-error line for each figure that exceeds a regression limit; empty when none does.
std::string compare_regression_messages(const std::vector<TraceReport> &traces,
                                        const RegressionLimits &regression);
