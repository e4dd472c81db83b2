#pragma once

#include <cstdint>
#include <string>

// The image format a plot file name asks for, by its extension.
enum PlotFormat { PLOT_FORMAT_NONE, PLOT_FORMAT_PNG, PLOT_FORMAT_SVG };

#define PLOT_WIDTH_PX 1000
#define PLOT_HEIGHT_PX 1000

PlotFormat plot_format_of(const std::string &path);

// The terminal command of a sheet of PLOT_WIDTH_PX x PLOT_HEIGHT_PX.
void plot_append_terminal(std::string *out, PlotFormat format);
// The same, of PLOT_WIDTH_PX x height_px, for a sheet with a further row of panels.
void plot_append_terminal_of_height(std::string *out, PlotFormat format, int height_px);

// text inside a single-quoted gnuplot string: quotes doubled, control characters as '?'. Single
// quotes keep gnuplot from substituting backquoted commands and macros.
std::string plot_quoted(const std::string &text);

// Renders a whole gnuplot script (terminal set, image on standard output) into path, PNG or SVG
// by its extension. The script and the data reach gnuplot through its standard input and the
// image comes back on its standard output, so no file name ever enters the script. The image is
// written to a temporary file beside path and renamed over path only once gnuplot succeeded and
// the image is whole. Returns 0, or -1 with a message in *error and path as it was.
int32_t plot_write(const std::string &script, const std::string &path, std::string *error);
