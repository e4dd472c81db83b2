#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace_csv.hpp"
#include "trace_summary.hpp"

// The image format a plot file name asks for, by its extension.
enum PlotFormat { PLOT_FORMAT_NONE, PLOT_FORMAT_PNG, PLOT_FORMAT_SVG };

#define PLOT_WIDTH_PX 1000
#define PLOT_HEIGHT_PX 1000

PlotFormat plot_format_of(const std::string &path);

// Draws jitter and execution time over the run, the log-scale jitter histogram and the
// distributions of |jitter| and execution time (plot_compare.hpp) into one image at path,
// rendered by gnuplot. The script and the data reach gnuplot through its standard input
// and the image comes back on its standard output, so no file name ever enters the script.
// The image is written to a temporary file beside path and renamed over path only once gnuplot
// succeeded and the image is whole. Returns 0, or -1 with a message in *error and path as it was.
int32_t plot_render(const std::vector<TraceRecord> &records, const TraceSummary &summary,
                    int32_t bin_width_us, const std::string &path, std::string *error);

// Renders a whole gnuplot script (terminal set, image on standard output) into path, PNG or SVG
// by its extension, as plot_render does. Returns 0, or -1 with a message in *error and path as it
// was.
int32_t plot_write(const std::string &script, const std::string &path, std::string *error);

// The terminal command of a sheet of PLOT_WIDTH_PX x PLOT_HEIGHT_PX.
void plot_append_terminal(std::string *out, PlotFormat format);

// The datablock `name` of a trace's jitter histogram.
void plot_append_histogram_block(std::string *out, const char *name,
                                 const std::vector<TraceRecord> &records, int32_t bin_width_us);

// The gnuplot script with its data inline; exposed so that tests can read it.
std::string plot_script(const std::vector<TraceRecord> &records, const TraceSummary &summary,
                        int32_t bin_width_us, PlotFormat format);
