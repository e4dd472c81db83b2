#pragma once

#include <string>

#include "analysis/soak_pool.hpp"
#include "analysis/trace_report.hpp"
#include "analysis/trace_summary.hpp"

// The report for scripts: one "name value unit" line per figure, then one "name pass|fail" line
// per check, in a fixed order. A POSIX shell reads it with `while read -r name value unit`; the
// names are described in this tool's README and stay as they are between releases. A figure of a
// column without samples has the value "-".
std::string report_flat(const TraceSummary &summary);

// The same form for a trace that could not be read or breaks a rule: the period, then the one
// check "trace-rules fail" (the limits cannot be checked).
std::string report_flat_unreadable();

// The figures the LAVA test reports as its measurement cases, one "name unit" line each, in the
// order of report_flat: the table's figures marked for it.
std::string report_flat_lava_cases();

// The facts of the trace's system: a "system-NAME VALUE" line each, the value being the rest of
// it, after the checks.
std::string system_flat(const TraceReport &trace);

// The lines of a soak, after those of its pooled summary.
std::string soak_flat(const SoakPopulation &population);
