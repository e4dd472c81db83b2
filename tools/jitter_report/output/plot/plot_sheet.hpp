#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "output/plot/plot_run.hpp"
#include "read/trace_csv.hpp"

// Draws jitter and execution time over the run, the log-scale jitter histogram and the
// distributions of |jitter| and execution time into one image at path, rendered by gnuplot
// (plot_write). Returns 0, or -1 with a message in *error and path as it was.
int32_t plot_render(const std::vector<TraceRecord> &records, const TraceSummary &summary,
                    int32_t bin_width_us, const std::string &path, std::string *error);

// A further row of panels below the sheet, PLOT_ROW_PX high: gnuplot commands that draw into
// the bottom of the image, from origin 0,0 up to plot_row_height() of it.
#define PLOT_ROW_PX 330
double plot_row_height();

// As plot_render, with bottom_row drawn below the sheet when it is not empty.
int32_t plot_render_with_row(const std::vector<TraceRecord> &records,
                             const TraceSummary &summary, int32_t bin_width_us,
                             const std::string &bottom_row, const std::string &path,
                             std::string *error);

// The gnuplot script with its data inline; exposed so that tests can read it.
std::string plot_script(const std::vector<TraceRecord> &records, const TraceSummary &summary,
                        int32_t bin_width_us, PlotFormat format);
std::string plot_script_with_row(const std::vector<TraceRecord> &records,
                                 const TraceSummary &summary, int32_t bin_width_us,
                                 PlotFormat format, const std::string &bottom_row);
