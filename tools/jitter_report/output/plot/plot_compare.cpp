#include "plot_compare.hpp"

#include <algorithm>
#include <string>

#include "text_format.hpp"

#define PLOT_COLOURS 10

// Colours that stay apart from each other on white, in the order traces take them; an eleventh
// trace starts over with dashed lines.
static const char *const k_plot_colours[PLOT_COLOURS] = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
};

std::string plot_quoted(const std::string &text)
{
    std::string out = "'";
    for (unsigned char c : text) {
        if (c == '\'')
            out += "''";
        else if (c < 0x20 || c == 0x7f)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out + "'";
}

// Distinct values of sorted with the share of samples at or above each.
static void append_ccdf_block(std::string *out, const std::string &name,
                              const std::vector<int64_t> &sorted)
{
    *out += name + " << EOD\n";
    const double count = static_cast<double>(sorted.size());
    for (size_t i = 0; i < sorted.size(); i++) {
        if (i > 0 && sorted[i] == sorted[i - 1])
            continue;
        append_format(out, "%lld %.9g\n", static_cast<long long>(sorted[i]),
                      static_cast<double>(sorted.size() - i) / count);
    }
    *out += "EOD\n";
}

void plot_append_ccdf_blocks(std::string *out, const std::vector<PlotSeries> &series)
{
    for (size_t s = 0; s < series.size(); s++) {
        const TraceSamples &samples = *series[s].samples;
        // |INT32_MIN| needs 64 bits.
        std::vector<int64_t> magnitudes(samples.jitter_sorted.size());
        std::transform(samples.jitter_sorted.begin(), samples.jitter_sorted.end(),
                       magnitudes.begin(), [](int32_t jitter) {
                           return jitter < 0 ? -static_cast<int64_t>(jitter) : jitter;
                       });
        std::sort(magnitudes.begin(), magnitudes.end());
        append_ccdf_block(out, "$ccdf_jitter_" + std::to_string(s), magnitudes);
        std::vector<int64_t> exec(samples.exec_sorted.begin(), samples.exec_sorted.end());
        append_ccdf_block(out, "$ccdf_exec_" + std::to_string(s), exec);
    }
}

static std::string series_style(size_t s)
{
    return std::string("lc rgb '") + k_plot_colours[s % PLOT_COLOURS] + "' dt "
           + std::to_string(1 + s / PLOT_COLOURS);
}

static std::string series_title(const PlotSeries &series)
{
    return series.label.empty() ? "notitle" : "title " + plot_quoted(series.label) + " noenhanced";
}

void plot_append_ccdf_panel(std::string *out, const std::vector<PlotSeries> &series, bool of_exec)
{
    const char *what = of_exec ? "execution time" : "|jitter|";
    append_format(out, "set title 'Share of periods above x, %s (log scale)' noenhanced\n", what);
    append_format(out, "set xlabel '%s (us)' noenhanced\n", what);
    *out += "set ylabel 'share of periods'\n"
            "set logscale y\n"
            "set format y '%g'\n"
            "set autoscale x\n"
            "set yrange [*:1.5]\n";
    *out += series.size() > 1 || !series[0].label.empty() ? "set key top right\n"
                                                          : "set key off\n";
    *out += "plot";
    for (size_t s = 0; s < series.size(); s++) {
        append_format(out, "%s $ccdf_%s_%zu using 1:2 with fsteps lw 1.5 ", s == 0 ? "" : ",",
                      of_exec ? "exec" : "jitter", s);
        *out += series_style(s) + " " + series_title(series[s]);
    }
    *out += "\n";
}

std::string plot_script_comparison(const std::vector<ComparedTrace> &traces, int32_t bin_width_us,
                                   PlotFormat format)
{
    std::string out;
    plot_append_terminal(&out, format);
    std::vector<PlotSeries> series;
    for (size_t t = 0; t < traces.size(); t++) {
        series.push_back(PlotSeries{traces[t].label, &traces[t].samples});
        plot_append_histogram_block(&out, ("$histogram_" + std::to_string(t)).c_str(),
                                    traces[t].records, bin_width_us);
    }
    plot_append_ccdf_blocks(&out, series);

    append_format(&out, "set multiplot title 'jitter\\_report: %zu traces compared'\n",
                  traces.size());
    out += "set grid\n"
           "set size 0.5,0.48\n"
           "set origin 0,0.48\n";
    plot_append_ccdf_panel(&out, series, false);
    out += "set origin 0.5,0.48\n";
    plot_append_ccdf_panel(&out, series, true);

    out += "set size 1,0.48\n"
           "set origin 0,0\n";
    append_format(&out, "set title 'Jitter histograms overlaid (%d us bins, log scale)'\n",
                  bin_width_us);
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
        out += series_style(t) + " " + series_title(series[t]);
        append_format(&out, ", $histogram_%zu using 1:2 with points pt 7 ps 0.4 ", t);
        out += series_style(t) + " notitle";
    }
    out += "\nunset multiplot\n";
    return out;
}

int32_t plot_render_comparison(const std::vector<ComparedTrace> &traces, int32_t bin_width_us,
                               const std::string &path, std::string *error)
{
    PlotFormat format = plot_format_of(path);
    if (format == PLOT_FORMAT_NONE) {
        *error = "expected a plot file name ending in .png or .svg";
        return -1;
    }
    auto without_jitter =
        std::find_if(traces.begin(), traces.end(),
                     [](const ComparedTrace &trace) { return trace.summary.jitter.count == 0; });
    if (without_jitter != traces.end()) {
        *error = "expected at least " + std::to_string(TRACE_CSV_JITTER_SKIP + 1)
                 + " lines to plot jitter, found " + std::to_string(without_jitter->summary.periods)
                 + " in " + text_printable(without_jitter->name);
        return -1;
    }
    return plot_write(plot_script_comparison(traces, bin_width_us, format), path, error);
}
