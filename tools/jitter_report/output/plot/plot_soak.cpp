/*
 * Builds one gnuplot script for a pooled soak and hands it to plot_write to be rendered. The
 * script is a single string in the order gnuplot reads it: terminal, inline data blocks, gap
 * rectangles, then a multiplot with a time panel above a histogram panel. One column index ties
 * together the block names, worst[c], counts[c] and the legend titles, so their orders must agree.
 */
#include "output/plot/plot_soak.hpp"

#include <cinttypes>

#include "output/text_format.hpp"

static const char *const k_column_titles[SOAK_COLUMNS] = {"execution time", "jitter", "lateness"};

// Hours since the soak's first period.
static double soak_hours(const SoakPopulation &population, uint64_t timestamp_us)
{
    // The subtraction is unsigned, so timestamp_us must not lie before the first timestamp or it
    // wraps to a huge value. An hour is 3.6e9 us: 1.8e9 us after the start gives 0.5.
    return static_cast<double>(timestamp_us - population.summary.first_timestamp_us) / 3.6e9;
}

std::string plot_script_soak(const SoakPopulation &population, PlotFormat format)
{
    std::string out;
    plot_append_terminal(&out, format);
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        append_format(&out, "$minutes_%zu << EOD\n", c);
        for (const SoakRun &run : population.runs) {
            if (!run.has_summary)
                continue;
            for (const RunMinute &minute : run.summary.minutes) {
                // A line of 0 means the minute has no worst sample for this column; the point is
                // left out rather than drawn at 0.
                if (minute.worst[c].line != 0)
                    append_format(&out, "%.6f %" PRId64 "\n",
                                  soak_hours(population, minute.worst[c].timestamp_us),
                                  minute.worst[c].value_us);
            }
            // A break in the line between two runs.
            out += "\n";
        }
        out += "EOD\n";
        append_format(&out, "$bins_%zu << EOD\n", c);
        for (const RunBin &bin : population.bins) {
            // Empty bins are dropped, since a log axis has no place for 0.
            if (bin.counts[c] != 0)
                append_format(&out, "%" PRId64 " %" PRIu64 "\n", bin.value_us, bin.counts[c]);
        }
        out += "EOD\n";
    }
    // The gaps as shaded rectangles behind the curves.
    size_t object = 1;
    const SoakRun *previous = nullptr;
    for (const SoakGap &gap : population.gaps) {
        const SoakRun &run = population.runs[gap.run];
        const uint64_t to_us = run.summary.sampled_from_us;
        // The first rectangle starts at its own run's first timestamp, a later one at the last
        // timestamp of the preceding entry's run.
        const uint64_t from_us = previous == nullptr ? run.summary.first_timestamp_us
                                                     : previous->summary.last_timestamp_us;
        append_format(&out,
                      "set object %zu rect from %.6f, graph 0 to %.6f, graph 1 behind "
                      "fillcolor rgb '#ffcccc' fillstyle solid 1.0 noborder\n",
                      object++, soak_hours(population, from_us), soak_hours(population, to_us));
        previous = &run;
    }
    append_format(&out,
                  "set multiplot title 'jitter\\_report: soak of %zu runs, %.2f h, coverage "
                  "%.3f %%'\n",
                  population.pooled_runs, static_cast<double>(population.span_us) / 3.6e9,
                  population.coverage_pct);
    // This panel spans 0.48 to 0.98 of the height, which leaves the top 0.02 to the multiplot
    // title.
    out += "set grid\n"
           "set size 1,0.5\n"
           "set origin 0,0.48\n"
           "set title 'Largest of each minute (gaps between runs shaded)'\n"
           "set xlabel 'hours since the first period'\n"
           "set ylabel 'us'\n"
           "set key top right\n"
           "plot";
    for (size_t c = 0; c < SOAK_COLUMNS; c++)
        append_format(&out, "%s $minutes_%zu using 1:2 with linespoints pt 7 ps 0.3 title '%s'",
                      c == 0 ? "" : ",", c, k_column_titles[c]);
    // The rectangles are placed in hours, so they are removed before the second panel, whose x
    // axis is in us. The y range starts at 0.7 because a count of 1 would have no height on a log
    // axis starting at 1.
    out += "\nunset object\n"
           "set origin 0,0\n"
           "set size 1,0.48\n"
           "set title 'Pooled histograms (1 us bins, log scale)'\n"
           "set xlabel 'us'\n"
           "set ylabel 'periods'\n"
           "set logscale y\n"
           "set yrange [0.7:*]\n"
           "plot";
    for (size_t c = 0; c < SOAK_COLUMNS; c++)
        append_format(&out, "%s $bins_%zu using 1:2 with impulses lw 1.5 title '%s'",
                      c == 0 ? "" : ",", c, k_column_titles[c]);
    out += "\nunset multiplot\n";
    return out;
}

int32_t plot_render_soak(const SoakPopulation &population, const std::string &path,
                         std::string *error)
{
    // Checked before plot_write is called, so a soak without jitter samples leaves path untouched.
    if (population.summary.jitter.count == 0) {
        *error = "expected at least one run with a jitter sample to plot, found none";
        return -1;
    }
    return plot_write(plot_script_soak(population, plot_format_of(path)), path, error);
}
