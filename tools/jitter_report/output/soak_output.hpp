#pragma once

#include <string>
#include <vector>

#include "analysis/soak_pool.hpp"
#include "output/report_output.hpp"
#include "read/soak_files.hpp"

// The run summary a soak keeps of each run (summary.txt), as run_summary_parse reads it.
std::string run_summary_text(const RunSummary &summary);

// What a soak adds to the text summary of its pooled periods: the runs, the gaps and the
// coverage, where the extremes and the worst periods are, the worst of each hour, the runs that
// failed or did not end, and what the limits met prove.
std::string soak_summary_text(const SoakPopulation &population);

// The member "soak" of the JSON report, without a line feed after it.
std::string soak_json_member(const SoakPopulation &population);

// The flat form's lines of a soak, after those of its pooled summary.
std::string soak_flat(const SoakPopulation &population);

// The limits the pooled periods failed, each naming the run folder and line of its first failing
// period ("run-0003: line 1201: ..."), or the soak for --min-periods.
std::vector<std::string> soak_limit_failures(const SoakPopulation &population);

// The pooled histogram file: a line per microsecond from the smallest sample to the largest, its
// value then one count per column (execution time, jitter, lateness); when they are
// SOAK_HISTOGRAM_DENSE_MAX us apart or more, a line per value that holds a sample.
#define SOAK_HISTOGRAM_DENSE_MAX 1000000
std::string soak_histogram_file(const std::vector<RunBin> &bins);
