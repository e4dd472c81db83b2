#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/trace_report.hpp"
#include "output/plot/plot_run.hpp"

// The sheet of several traces: the distributions of |jitter| and of execution time, and the
// jitter histograms overlaid, each trace in its own colour under its label. Returns 0, or -1
// with a message in *error (and no file left at path).
int32_t plot_render_comparison(const std::vector<TraceReport> &traces, int32_t bin_width_us,
                               const std::string &path, std::string *error);

// The gnuplot script of that sheet; exposed so that tests can read it.
std::string plot_script_comparison(const std::vector<TraceReport> &traces, int32_t bin_width_us,
                                   PlotFormat format);
