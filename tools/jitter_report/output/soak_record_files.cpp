/*
 * Gives the text of two files kept for a soak: the summary of one run, as lines of a keyword and
 * its figures, and the histogram of the pooled bins. Both go through the columns by index, and the
 * summary takes their names from k_figure_columns, so that table must have the order of the arrays
 * in RunSummary. The text is only returned; writing it to disk is the caller's work.
 */
#include "output/soak_record_files.hpp"

#include <cinttypes>
#include <cstdint>

#include "output/figure_table.hpp"
#include "output/report_words.hpp"
#include "output/text_format.hpp"

static void append_period(std::string *out, const char *key, size_t column, const RunPeriod &period)
{
    // The table's flat_prefix is thus part of the file format: a change to it changes the files
    // written.
    append_format(out, "%s %s %" PRId64 " %zu %" PRIu64 "\n", key,
                  k_figure_columns[column].flat_prefix, period.value_us, period.line,
                  period.timestamp_us);
}

std::string run_summary_text(const RunSummary &summary)
{
    std::string out = "spi_jitter run summary 1\n";
    append_format(&out, "periods %zu\n", summary.periods);
    append_format(&out, "running-extremes %s\n", report_extremes_rule_key(summary.extremes_rule));
    append_format(&out, "timestamps %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                  summary.first_timestamp_us, summary.sampled_from_us, summary.last_timestamp_us);
    append_format(&out, "negative-exec %zu %zu\n", summary.negative_exec_count,
                  summary.negative_exec_first_line);
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        if (summary.min[c].line != 0)
            append_period(&out, "min", c, summary.min[c]);
        for (const RunPeriod &period : summary.records[c])
            append_period(&out, "record", c, period);
        for (const RunPeriod &period : summary.worst[c])
            append_period(&out, "worst", c, period);
    }
    for (const RunMinute &minute : summary.minutes) {
        for (size_t c = 0; c < SOAK_COLUMNS; c++) {
            // Only the columns that have a worst period in this minute are written, so a minute
            // may give from none to three lines.
            if (minute.worst[c].line == 0)
                continue;
            append_format(&out, "minute %" PRIu64 " %s %" PRId64 " %zu %" PRIu64 "\n",
                          minute.minute, k_figure_columns[c].flat_prefix, minute.worst[c].value_us,
                          minute.worst[c].line, minute.worst[c].timestamp_us);
        }
    }
    for (const LateRunStep &step : summary.late_steps)
        append_format(&out, "late-run %zu %" PRId64 " %zu\n", step.length, step.floor_us, step.line);
    for (const RunBin &bin : summary.bins)
        append_format(&out, "bin %" PRId64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", bin.value_us,
                      bin.counts[0], bin.counts[1], bin.counts[2]);
    // The closing "end" shows that the text is whole.
    return out + "end\n";
}

std::string soak_histogram_file(const std::vector<RunBin> &bins)
{
    std::string out = "# us exec jitter lateness\n";
    uint64_t totals[SOAK_COLUMNS] = {};
    // Wider than this (a wrapped execution time of -2^31 us makes it billions of lines), only
    // the bins that hold samples are written.
    const bool is_dense =
        !bins.empty() && bins.back().value_us - bins.front().value_us < SOAK_HISTOGRAM_DENSE_MAX;
    size_t b = 0;
    // Starts at the first bin, which must be the smallest, since value only grows.
    int64_t value = bins.empty() ? 0 : bins.front().value_us;
    while (b < bins.size()) {
        uint64_t counts[SOAK_COLUMNS] = {};
        if (!is_dense)
            value = bins[b].value_us;
        // A microsecond between two bins fails this test and is written with zero counts, b
        // staying where it is. For bins at -1 and 1, the line of 0 is such a one.
        if (bins[b].value_us == value) {
            for (size_t c = 0; c < SOAK_COLUMNS; c++)
                counts[c] = bins[b].counts[c];
            b++;
        }
        // Summed from what is written, so the totals agree with the lines above them in both
        // forms.
        for (size_t c = 0; c < SOAK_COLUMNS; c++)
            totals[c] += counts[c];
        append_format(&out, "%" PRId64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", value, counts[0],
                      counts[1], counts[2]);
        value++;
    }
    append_format(&out, "# total %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", totals[0], totals[1],
                  totals[2]);
    return out;
}
