#include "output/plot/plot_panels.hpp"

#include <algorithm>

#include "output/plot/plot_run.hpp"
#include "output/text_format.hpp"

#define PLOT_COLOURS 10

// Colours that stay apart from each other on white, in the order traces take them; an eleventh
// trace starts over with dashed lines.
static const char *const k_plot_colours[PLOT_COLOURS] = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
};

int64_t plot_floor_to_bin(int64_t value, int64_t width)
{
    int64_t quotient = value / width;
    if (value % width != 0 && value < 0)
        quotient--;
    return quotient * width;
}

// Non-empty bins only, as "centre count" lines: empty bins draw nothing on a log scale, and a
// trace with one wild outlier would otherwise need a bin for every microsecond up to it. A blank
// line before a bin that does not follow its neighbour keeps a line drawn through the bins from
// bridging the gap.
void plot_append_histogram_block(std::string *out, const char *name,
                                 const std::vector<TraceRecord> &records, int32_t bin_width_us)
{
    std::vector<int32_t> samples;
    for (size_t i = TRACE_CSV_JITTER_SKIP; i < records.size(); i++)
        samples.push_back(records[i].jitter_now_us);
    std::sort(samples.begin(), samples.end());
    append_format(out, "%s << EOD\n", name);
    size_t i = 0;
    int64_t previous_bin = 0;
    while (i < samples.size()) {
        int64_t bin = plot_floor_to_bin(samples[i], bin_width_us);
        if (i != 0 && bin != previous_bin + bin_width_us)
            out->push_back('\n');
        previous_bin = bin;
        size_t count = 0;
        while (i < samples.size() && plot_floor_to_bin(samples[i], bin_width_us) == bin) {
            count++;
            i++;
        }
        append_format(out, "%.1f %zu\n", static_cast<double>(bin) + bin_width_us / 2.0, count);
    }
    out->append("EOD\n");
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
                       magnitudes.begin(),
                       [](int64_t jitter) { return jitter < 0 ? -jitter : jitter; });
        std::sort(magnitudes.begin(), magnitudes.end());
        append_ccdf_block(out, "$ccdf_jitter_" + std::to_string(s), magnitudes);
        std::vector<int64_t> exec(samples.exec_sorted.begin(), samples.exec_sorted.end());
        append_ccdf_block(out, "$ccdf_exec_" + std::to_string(s), exec);
        append_ccdf_block(out, "$ccdf_lateness_" + std::to_string(s), samples.lateness_sorted);
    }
}

std::string plot_series_style(size_t s)
{
    return std::string("lc rgb '") + k_plot_colours[s % PLOT_COLOURS] + "' dt "
           + std::to_string(1 + s / PLOT_COLOURS);
}

std::string plot_series_title(const PlotSeries &series)
{
    return series.label.empty() ? "notitle" : "title " + plot_quoted(series.label) + " noenhanced";
}

void plot_append_ccdf_panel(std::string *out, const std::vector<PlotSeries> &series,
                            PlotColumn column)
{
    const char *const whats[] = {"|jitter|", "execution time", "lateness"};
    const char *const blocks[] = {"jitter", "exec", "lateness"};
    const char *what = whats[column];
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
                      blocks[column], s);
        *out += plot_series_style(s) + " " + plot_series_title(series[s]);
    }
    *out += "\n";
}
