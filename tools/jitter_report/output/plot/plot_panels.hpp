#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/trace_report.hpp"
#include "read/trace_csv.hpp"

// The panels both sheets draw, as datablocks and gnuplot commands appended to a script.

// value rounded down to a multiple of width, towards minus infinity.
int64_t plot_floor_to_bin(int64_t value, int64_t width);

// The datablock `name` of a trace's jitter histogram.
void plot_append_histogram_block(std::string *out, const char *name,
                                 const std::vector<TraceRecord> &records, int32_t bin_width_us);

// Distributions as the latency tail is usually drawn: for every value x the share of periods
// above it (the complementary cumulative distribution), on a log scale, so that the rare worst
// periods stay as visible as the common ones.

// One trace's curves; an empty label draws no key.
struct PlotSeries {
    std::string label;
    const TraceSamples *samples;
};

// The columns a distribution panel draws.
enum PlotColumn { PLOT_COLUMN_JITTER, PLOT_COLUMN_EXEC, PLOT_COLUMN_LATENESS };

// The datablocks $ccdf_jitter_I, $ccdf_exec_I and $ccdf_lateness_I of each series I: each
// distinct value with the share of samples at or above it, |jitter| for jitter.
void plot_append_ccdf_blocks(std::string *out, const std::vector<PlotSeries> &series);

// One panel with a curve per series: of |jitter|, execution time or lateness.
void plot_append_ccdf_panel(std::string *out, const std::vector<PlotSeries> &series,
                            PlotColumn column);

// The colour and dash of series s, and the key entry of a series.
std::string plot_series_style(size_t s);
std::string plot_series_title(const PlotSeries &series);
