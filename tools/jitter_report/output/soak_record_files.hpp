#pragma once

#include <string>
#include <vector>

#include "analysis/soak_pool.hpp"
#include "read/soak_files.hpp"

// The files a soak keeps beside its report, each in a form of its own.

// The run summary a soak keeps of each run (summary.txt), as run_summary_parse reads it.
std::string run_summary_text(const RunSummary &summary);

// The pooled histogram file: a line per microsecond from the smallest sample to the largest, its
// value then one count per column (execution time, jitter, lateness); when they are
// SOAK_HISTOGRAM_DENSE_MAX us apart or more, a line per value that holds a sample.
#define SOAK_HISTOGRAM_DENSE_MAX 1000000
std::string soak_histogram_file(const std::vector<RunBin> &bins);
