#pragma once

#include <string>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_floor.hpp"
#include "analysis/kernel_snapshot.hpp"
#include "analysis/soak_kernel.hpp"
#include "analysis/soak_pool.hpp"
#include "analysis/trace_compare.hpp"
#include "analysis/trace_report.hpp"
#include "analysis/trace_summary.hpp"

// The report as text, for people: each scope's part, which the tool joins in its order, and the
// standard-error lines of the limits not met. Each returns the whole text, so that nothing
// reaches standard output until every part is ready. Names are written with text_printable. The
// comparison's are written in text_compare.cpp, the kernel's in text_kernel.cpp.

// One trace's summary: the trace, the statistics table of the figure table's rows, the overruns,
// the late periods and the limits.
std::string report_summary_text(const std::string &trace_name, const TraceSummary &summary);
// The underflow, the bins from the first to the last non-empty one, then the overflow; bars grow
// with log10(count).
std::string report_histogram_text(const Histogram &histogram);

// The facts of the trace's system, after the summary: a heading naming their file, a line per
// fact. Nothing for a trace without them.
std::string system_text(const TraceReport &trace);

// What a soak adds to the text summary of its pooled periods: the runs, the gaps and the
// coverage, where the extremes and the worst periods are, the worst of each hour, the runs that
// failed or did not end, and what the limits met prove.
std::string soak_summary_text(const SoakPopulation &population);

// The limits the pooled periods failed, each naming the run folder and line of its first failing
// period ("run-0003: line 1201: ..."), or the soak for --min-periods.
std::vector<std::string> soak_limit_failures(const SoakPopulation &population);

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

// The kernel explanation, after the summary: the matching and the run's floor, the typical
// period, each explained period with its verdict and stages, and the causes over them. trace_name
// is written as given.
std::string kernel_explanation_text(const std::string &trace_name,
                                    const KernelExplanation &explanation,
                                    const LatenessFloor &floor);

// What a flight recorder's snapshot covers and whether the kernel and the CSV agree on the worst
// period, before the explanation.
std::string kernel_snapshot_text(const std::string &trace_name, const KernelSnapshot &snapshot);

// The verdicts of a soak's snapshots on its worst period by lateness and on each hour's, after
// the soak's summary.
std::string soak_kernel_text(const SoakPopulation &population, const SoakKernel &kernel);
