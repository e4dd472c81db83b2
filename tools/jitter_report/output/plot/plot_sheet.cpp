/*
 * Builds the gnuplot script of one trace's sheet and has it rendered. The data goes in first as
 * datablocks, then the panels that plot it, then an optional further row that the caller supplies
 * as ready commands. That row makes the image taller, so row_origin and row_size rescale the
 * sheet's fractions and its panels keep their pixel size. gnuplot settings carry over from panel
 * to panel, which makes the order of the commands matter.
 */
#include "output/plot/plot_sheet.hpp"

#include <cinttypes>
#include <algorithm>

#include "analysis/trace_report.hpp"
#include "output/plot/plot_panels.hpp"
#include "output/text_format.hpp"

std::string plot_script(const std::vector<TraceRecord> &records, const TraceSummary &summary,
                        int32_t bin_width_us, PlotFormat format)
{
    return plot_script_with_row(records, summary, bin_width_us, format, "");
}

// Equals the base that plot_script_with_row computes when a row is present, so a row of this
// height at origin 0,0 ends where the sheet begins. Were PLOT_ROW_PX 250, both would be 250 / 1250
// = 0.2.
double plot_row_height()
{
    return static_cast<double>(PLOT_ROW_PX) / (PLOT_HEIGHT_PX + PLOT_ROW_PX);
}

// The sheet's rows in a sheet of `height` of the image from `base` up: positions and heights of
// the 1000 px sheet, scaled.
struct SheetRows {
    // Share of the image height below the sheet; base + scale is 1.
    double base;
    double scale;
};

static std::string row_origin(const SheetRows &rows, double x, double y)
{
    std::string out;
    append_format(&out, "set origin %g,%g\n", x, rows.base + y * rows.scale);
    return out;
}

static std::string row_size(const SheetRows &rows, double width, double height)
{
    std::string out;
    append_format(&out, "set size %g,%g\n", width, height * rows.scale);
    return out;
}

std::string plot_script_with_row(const std::vector<TraceRecord> &records,
                                 const TraceSummary &summary, int32_t bin_width_us,
                                 PlotFormat format, const std::string &bottom_row)
{
    std::string out;
    // A further row takes PLOT_ROW_PX below the sheet, which keeps its size.
    const int height_px = PLOT_HEIGHT_PX + (bottom_row.empty() ? 0 : PLOT_ROW_PX);
    // Without a further row this gives base 0 and scale 1, which leaves the fractions as written.
    const SheetRows rows = {1.0 - static_cast<double>(PLOT_HEIGHT_PX) / height_px,
                            static_cast<double>(PLOT_HEIGHT_PX) / height_px};
    plot_append_terminal_of_height(&out, format, height_px);

    // Time in seconds since the first line, which keeps the axis readable whatever the clock's
    // origin was.
    uint64_t origin_us = summary.first_timestamp_us;
    out.append("$exec << EOD\n");
    // The difference is taken in 64-bit integers before the conversion to double, so a large
    // origin costs no microseconds. It is unsigned, so summary must belong to these records and no
    // timestamp may precede the first.
    for (const TraceRecord &record : records)
        append_format(&out, "%.6f %d\n",
                      static_cast<double>(record.timestamp_us - origin_us) / 1e6,
                      record.exec_now_us);
    out.append("EOD\n$jitter << EOD\n");
    for (size_t i = TRACE_CSV_JITTER_SKIP; i < records.size(); i++)
        append_format(&out, "%.6f %d\n",
                      static_cast<double>(records[i].timestamp_us - origin_us) / 1e6,
                      records[i].jitter_now_us);
    out.append("EOD\n$lateness << EOD\n");
    const std::vector<int64_t> lateness = summary_lateness(records);
    for (size_t i = 0; i < lateness.size(); i++)
        append_format(&out, "%.6f %" PRId64 "\n",
                      static_cast<double>(records[TRACE_CSV_JITTER_SKIP + i].timestamp_us - origin_us)
                          / 1e6,
                      lateness[i]);
    out.append("EOD\n");
    plot_append_histogram_block(&out, "$histogram", records, bin_width_us);
    // series keeps a pointer to samples, which therefore has to live until the last distribution
    // panel. The empty label turns the key of those panels off.
    TraceSamples samples;
    trace_samples_of(records, &samples);
    const std::vector<PlotSeries> series{PlotSeries{"", &samples}};
    plot_append_ccdf_blocks(&out, series);

    // Three full-width rows over the run and the histogram, then the two distributions side by
    // side; the top 4 % keeps the sheet's title clear.
    append_format(&out, "set multiplot title 'jitter\\_report: %zu periods, %.3f s'\n",
                  summary.periods, static_cast<double>(summary.duration_us) / 1e6);
    out += row_size(rows, 1, 0.24);
    out += row_origin(rows, 0, 0.72);
    out += "set grid\n";
    out += "set key off\n";
    out += "set xlabel 'time since the first period (s)'\n";
    out += "set autoscale xfix\n";
    // Lateness is against the grid, jitter against the period before: one late stretch is a step
    // in lateness but a spike in jitter at each end.
    out += "set title 'Jitter and lateness over the run (positive: period ended late)'\n";
    out += "set ylabel 'us'\n";
    out += "set key top left\n";
    out += "plot $jitter using 1:2 with lines lc rgb '#1f77b4' title 'jitter', "
           "$lateness using 1:2 with lines lc rgb '#ff7f0e' title 'lateness'\n";
    out += "set key off\n";
    out += row_origin(rows, 0, 0.48);
    out += "set title 'Execution time over the run'\n";
    out += "set ylabel 'execution time (us)'\n";
    out += "plot $exec using 1:2 with lines lc rgb '#2ca02c'\n";
    out += row_origin(rows, 0, 0.24);

    append_format(&out, "set title 'Jitter histogram (%d us bins, log scale)'\n", bin_width_us);
    out += "set xlabel 'jitter (us)'\n";
    out += "set ylabel 'periods'\n";
    out += "set logscale y\n";
    out += "set yrange [0.7:*]\n";
    // The block gives bin centres, so boxes one bin wide touch: a 10 us bin from 20 is drawn at 25
    // and spans 20 to 30.
    append_format(&out, "set boxwidth %d\n", bin_width_us);
    out += "set style fill solid 1.0 border lc rgb '#1f77b4'\n";
    // x is in data units and y in shares of the panel, so the marker spans the full height
    // whatever the counts.
    append_format(&out, "set arrow from %" PRId64 ", graph 0 to %" PRId64 ", graph 1 nohead lc rgb '#d62728' dt 2\n",
                  summary.jitter.max_us, summary.jitter.max_us);
    append_format(&out,
                  "set label 'max %" PRId64 " us (line %zu)' at %" PRId64 ", graph 0.92 right offset -0.5,0 "
                  "tc rgb '#d62728'\n",
                  summary.jitter.max_us, summary.jitter.max_line, summary.jitter.max_us);
    // Room on both sides so that the outer bins and the maximum's marker stay off the border.
    int64_t range_us = static_cast<int64_t>(summary.jitter.max_us) - summary.jitter.min_us;
    // At least two bins, or a fortieth of the range if that is more. For jitter from -103 to 900
    // in 5 us bins the range is 1003 and the margin 25, so the axis runs from -105 - 25 = -130 to
    // 925.
    int64_t margin_us = std::max<int64_t>(2LL * bin_width_us, range_us / 40);
    append_format(&out, "set xrange [%lld:%lld]\n",
                  static_cast<long long>(plot_floor_to_bin(summary.jitter.min_us, bin_width_us)
                                         - margin_us),
                  static_cast<long long>(summary.jitter.max_us + margin_us));
    out += "plot $histogram using 1:2 with boxes lc rgb '#1f77b4'\n";
    // Arrows and labels persist across multiplot panels and would show up in the distributions.
    out += "unset arrow\n";
    out += "unset label\n";
    out += row_size(rows, 0.5, 0.24);
    out += row_origin(rows, 0, 0);
    plot_append_ccdf_panel(&out, series, PLOT_COLUMN_JITTER);
    out += row_origin(rows, 0.5, 0);
    plot_append_ccdf_panel(&out, series, PLOT_COLUMN_EXEC);
    // The row comes last but inside the multiplot, so it inherits the log scale and half-width
    // size of the panels above and has to set its own.
    out += bottom_row;
    out += "unset multiplot\n";
    return out;
}

int32_t plot_render(const std::vector<TraceRecord> &records, const TraceSummary &summary,
                    int32_t bin_width_us, const std::string &path, std::string *error)
{
    return plot_render_with_row(records, summary, bin_width_us, "", path, error);
}

int32_t plot_render_with_row(const std::vector<TraceRecord> &records,
                             const TraceSummary &summary, int32_t bin_width_us,
                             const std::string &bottom_row, const std::string &path,
                             std::string *error)
{
    PlotFormat format = plot_format_of(path);
    if (format == PLOT_FORMAT_NONE) {
        *error = "expected a plot file name ending in .png or .svg";
        return -1;
    }
    if (summary.jitter.count == 0) {
        *error = "expected at least " + std::to_string(TRACE_CSV_JITTER_SKIP + 1)
                 + " lines to plot jitter, found " + std::to_string(summary.periods);
        return -1;
    }
    return plot_write(plot_script_with_row(records, summary, bin_width_us, format, bottom_row),
                      path, error);
}
