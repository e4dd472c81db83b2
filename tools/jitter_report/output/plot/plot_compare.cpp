/*
 * Turns several traces into one gnuplot script and has it drawn to a file. The datablocks are
 * written first, then the multiplot panels that refer to them by trace index, so index t ties a
 * trace's blocks, colour and key entry together. The renderer checks the file name and each
 * trace's jitter count before the script is built and handed to plot_write.
 */
#include "output/plot/plot_compare.hpp"

#include <algorithm>
#include <string>

#include "output/plot/plot_panels.hpp"
#include "output/text_format.hpp"

std::string plot_script_comparison(const std::vector<TraceReport> &traces, int32_t bin_width_us,
                                   PlotFormat format)
{
    std::string out;
    plot_append_terminal(&out, format);
    std::vector<PlotSeries> series;
    for (size_t t = 0; t < traces.size(); t++) {
        // The series points into traces instead of copying the samples, so traces has to stay
        // unchanged until the last panel is appended.
        series.push_back(PlotSeries{traces[t].label, &traces[t].samples});
        plot_append_histogram_block(&out, ("$histogram_" + std::to_string(t)).c_str(),
                                    traces[t].records, bin_width_us);
    }
    plot_append_ccdf_blocks(&out, series);

    // The title is enhanced text, where a bare underscore starts a subscript, hence the escape.
    append_format(&out, "set multiplot title 'jitter\\_report: %zu traces compared'\n",
                  traces.size());
    // Three rows below the title: the distributions of |jitter| and execution time side by side,
    // that of lateness, the histograms.
    out += "set grid\n"
           "set size 0.5,0.32\n"
           "set origin 0,0.64\n";
    plot_append_ccdf_panel(&out, series, PLOT_COLUMN_JITTER);
    out += "set origin 0.5,0.64\n";
    plot_append_ccdf_panel(&out, series, PLOT_COLUMN_EXEC);
    out += "set size 1,0.32\n"
           "set origin 0,0.32\n";
    plot_append_ccdf_panel(&out, series, PLOT_COLUMN_LATENESS);

    out += "set size 1,0.32\n"
           "set origin 0,0\n";
    append_format(&out, "set title 'Jitter histograms overlaid (%d us bins, log scale)'\n",
                  bin_width_us);
    // A bin of one period sits at y = 1; starting the axis at 0.7 lifts its dot off the border.
    // This range also replaces the 1.5 ceiling left by the distribution panels.
    out += "set xlabel 'jitter (us)'\n"
           "set ylabel 'periods'\n"
           "set logscale y\n"
           "set autoscale x\n"
           "set yrange [0.7:*]\n"
           "set key top right\n"
           "plot";
    // Frequency polygons, which stay readable on top of each other: a line through neighbouring
    // bins, and a dot on every bin so that a lone outlier shows.
    for (size_t t = 0; t < traces.size(); t++) {
        append_format(&out, "%s $histogram_%zu using 1:2 with lines lw 1.5 ", t == 0 ? "" : ",",
                      t);
        // Only the line carries the key entry; the dots repeat its colour with notitle, so that a
        // trace takes one entry.
        out += plot_series_style(t) + " " + plot_series_title(series[t]);
        append_format(&out, ", $histogram_%zu using 1:2 with points pt 7 ps 0.4 ", t);
        out += plot_series_style(t) + " notitle";
    }
    out += "\nunset multiplot\n";
    return out;
}

int32_t plot_render_comparison(const std::vector<TraceReport> &traces, int32_t bin_width_us,
                               const std::string &path, std::string *error)
{
    PlotFormat format = plot_format_of(path);
    if (format == PLOT_FORMAT_NONE) {
        *error = "expected a plot file name ending in .png or .svg";
        return -1;
    }
    // One trace without jitter refuses the whole sheet, and the message names the first of them.
    auto without_jitter =
        std::find_if(traces.begin(), traces.end(),
                     [](const TraceReport &trace) { return trace.summary.jitter.count == 0; });
    if (without_jitter != traces.end()) {
        *error = "expected at least " + std::to_string(TRACE_CSV_JITTER_SKIP + 1)
                 + " lines to plot jitter, found " + std::to_string(without_jitter->summary.periods)
                 + " in " + text_printable(without_jitter->name);
        return -1;
    }
    return plot_write(plot_script_comparison(traces, bin_width_us, format), path, error);
}
