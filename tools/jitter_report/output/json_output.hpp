#pragma once

#include <string>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_snapshot.hpp"
#include "analysis/soak_kernel.hpp"
#include "analysis/soak_pool.hpp"
#include "analysis/trace_compare.hpp"
#include "analysis/trace_report.hpp"
#include "analysis/trace_summary.hpp"

// The report as JSON, for other tools: one writer of objects, report_json_object, fed the same
// way by every scope: one trace's members first, then each member a scope adds to them (the
// kernel explanation, the snapshot, the system, the soak). A member is its key and value,
// indented, without a line feed after it. The schema is described in this tool's README; keys
// keep their names and order between releases.

// The JSON object of a report from its members.
std::string report_json_object(const std::vector<std::string> &members);
// Any bytes as a JSON string, quoted: those that are not UTF-8 become \u00XX.
std::string json_string(const std::string &text);

// One trace's figures: the members of its object, the last one without a line feed.
std::string report_json_members(const std::string &trace_name, const TraceSummary &summary,
                                const Histogram &histogram);
// The object of one trace alone.
std::string report_json(const std::string &trace_name, const TraceSummary &summary,
                        const Histogram &histogram);

// An array of the single trace's JSON objects, each with "label" and "comparison" added, in the
// order given; with has_baseline, traces[0] is the baseline.
std::string compare_json(const std::vector<TraceReport> &traces, bool has_baseline,
                         const RegressionLimits &regression);

// The facts as the member "system": "file" and "facts", an object of each fact's value by its
// name, in the file's order.
std::string system_json_member(const TraceReport &trace);

// The member "soak" of a soak's report.
std::string soak_json_member(const SoakPopulation &population);

// The kernel explanation as the member "kernel_trace".
std::string kernel_explanation_json_member(const std::string &trace_name,
                                           const KernelExplanation &explanation);

// What a flight recorder's snapshot covers, as the member "kernel_snapshot".
std::string kernel_snapshot_json_member(const KernelSnapshot &snapshot);

// The verdicts of a soak's snapshots as the member "soak_kernel".
std::string soak_kernel_json_member(const SoakPopulation &population, const SoakKernel &kernel);
