#pragma once

#include <string>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_snapshot.hpp"
#include "analysis/soak_kernel.hpp"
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

// The kernel explanation, after the trace's own lines: what was read and matched, then per
// explained period its line, figures, lateness and verdict, then the causes over the explained
// periods. A cause's line has its kind as the value and its label as the rest of the line.
std::string kernel_explanation_flat(const KernelExplanation &explanation);

// What a flight recorder's snapshot covers, after the explanation's lines.
std::string kernel_snapshot_flat(const KernelSnapshot &snapshot);

// The soak-kernel-* lines of a soak's worst period.
std::string soak_kernel_flat(const SoakPopulation &population, const SoakKernel &kernel);
