#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plot.hpp"
#include "trace_compare.hpp"

// Distributions as the latency tail is usually drawn: for every value x the share of periods
// above it (the complementary cumulative distribution), on a log scale, so that the rare worst
// periods stay as visible as the common ones.

// One trace's curves; an empty label draws no key.
struct PlotSeries {
    std::string label;
    const TraceSamples *samples;
};

// The datablocks $ccdf_jitter_I and $ccdf_exec_I of each series I: each distinct value with the
// share of samples at or above it, |jitter| for jitter.
void plot_append_ccdf_blocks(std::string *out, const std::vector<PlotSeries> &series);

// One panel with a curve per series: of execution time, or of |jitter|.
void plot_append_ccdf_panel(std::string *out, const std::vector<PlotSeries> &series,
                            bool of_exec);

// text inside a single-quoted gnuplot string: quotes doubled, control characters as '?'. Single
// quotes keep gnuplot from substituting backquoted commands and macros.
std::string plot_quoted(const std::string &text);

// The sheet of several traces: the distributions of |jitter| and of execution time, and the
// jitter histograms overlaid, each trace in its own colour under its label. Returns 0, or -1
// with a message in *error (and no file left at path).
int32_t plot_render_comparison(const std::vector<ComparedTrace> &traces, int32_t bin_width_us,
                               const std::string &path, std::string *error);

// The gnuplot script of that sheet; exposed so that tests can read it.
std::string plot_script_comparison(const std::vector<ComparedTrace> &traces, int32_t bin_width_us,
                                   PlotFormat format);
