/*
 * Renders finished analysis results as plain text: one trace's summary, its jitter histogram, its
 * system facts, and what a soak adds to them. The public functions build a string and return it,
 * reading their input without changing it, so a caller can join the parts or hold them back. The
 * statistics table is driven by two tables, k_column_figures for the rows and k_figure_columns for
 * the columns, and the soak part uses the latter for its labels too. Soak rows pass through
 * append_period_row, which turns a run index into a folder name and a period into a wall time.
 */
#include "output/text_output.hpp"

#include <cinttypes>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "output/figure_table.hpp"
#include "output/report_words.hpp"
#include "output/text_format.hpp"

// One row of the statistics table: the figure's label, then for each column its value and the
// line it came from (empty when the figure has no line, "-" when the column has no samples; the
// count of samples is always a number).
static void append_stat_row(std::string *out, const ColumnFigure &figure,
                            const TraceSummary &summary)
{
    append_format(out, "%-10s", figure.label);
    for (const FigureColumn &column : k_figure_columns) {
        // The column holds a pointer to a member of TraceSummary, so one loop body reads whichever
        // sample set the column stands for.
        const SampleSummary &samples = summary.*column.samples;
        const bool has_value = samples.count != 0 || figure.kind == FIGURE_SAMPLES;
        char value[32];
        char line[24] = "";
        if (!has_value)
            snprintf(value, sizeof value, "-");
        else if (column_figure_is_integer(figure))
            snprintf(value, sizeof value, "%" PRId64, column_figure_integer(samples, figure));
        else
            snprintf(value, sizeof value, "%.2f", column_figure_value(samples, figure));
        // A line of 0 means the figure has none. The cell then stays an empty string, but is still
        // padded to its width below, so the columns to its right keep their place.
        if (samples.count != 0 && column_figure_line(samples, figure) != 0)
            snprintf(line, sizeof line, "%zu", column_figure_line(samples, figure));
        append_format(out, "  %18s  %7s", value, line);
    }
    // An empty last line cell leaves padding at the end of the row. The loop needs no check for an
    // empty string: every value cell holds a number or "-", so it stops there at the latest.
    while (out->back() == ' ')
        out->pop_back();
    out->push_back('\n');
}

std::string report_summary_text(const std::string &trace_name, const TraceSummary &summary)
{
    std::string out;
    out += "trace            " + text_printable(trace_name) + "\n";
    append_format(&out, "periods          %zu\n", summary.periods);
    append_format(&out, "running columns  %s\n", report_extremes_rule_text(summary.extremes_rule));
    append_format(&out, "first timestamp  %llu us\n",
                  static_cast<unsigned long long>(summary.first_timestamp_us));
    append_format(&out, "last timestamp   %llu us\n",
                  static_cast<unsigned long long>(summary.last_timestamp_us));
    append_format(&out, "duration         %llu us (%.3f s)\n\n",
                  static_cast<unsigned long long>(summary.duration_us),
                  static_cast<double>(summary.duration_us) / 1e6);

    // The widths of this heading (10, then 18 and 7 per column) must stay equal to those in
    // append_stat_row, or headings and values drift apart.
    append_format(&out, "%-10s", "");
    for (const FigureColumn &column : k_figure_columns)
        append_format(&out, "  %18s  %7s", (std::string(column.words) + " us").c_str(), "line");
    out += "\n";
    for (const ColumnFigure &figure : k_column_figures)
        append_stat_row(&out, figure, summary);
    out += "\n";

    append_format(&out, "overruns (execution time > %d us or negative): %zu", TRACE_PERIOD_US,
                  summary.overrun_count);
    if (summary.overrun_count != 0)
        append_format(&out, ", first at line %zu", summary.overrun_first_line);
    // Negative times are already part of the overrun count above; this names how many of them
    // there are and where they begin.
    if (summary.negative_exec_count != 0)
        append_format(&out, ", %zu negative from line %zu (a wrapped 32-bit time)",
                      summary.negative_exec_count, summary.negative_exec_first_line);
    out += "\n";
    append_format(&out, "late periods (jitter > %d us): %zu", summary.late_limit_us,
                  summary.late_count);
    if (summary.late_count != 0)
        append_format(&out, ", at most %zu in a row from line %zu", summary.late_longest_run,
                      summary.late_longest_run_line);
    out += "\n";

    std::vector<LimitVerdict> limits = report_limit_verdicts(summary);
    for (const LimitVerdict &limit : limits)
        out += "limit " + limit.text + "\n";
    // Without a limit there is nothing to pass or fail, so no result line is written at all.
    if (!limits.empty())
        out += summary_within_limits(summary) ? "result: PASS\n" : "result: FAIL\n";
    return out;
}

std::string report_histogram_text(const Histogram &histogram)
{
    const int bar_max = 50;
    std::string out;
    append_format(&out, "jitter histogram: %d us bins, bars on a log scale of the count\n",
                  histogram.bin_width_us);
    // Starting first at the end and last at 0 makes the range empty when no bin holds a period, so
    // the loop over the bins then prints nothing. Otherwise last ends one past the final non-empty
    // bin.
    size_t first = histogram.counts.size();
    size_t last = 0;
    uint64_t count_max = 0;
    for (size_t i = 0; i < histogram.counts.size(); i++) {
        if (histogram.counts[i] != 0) {
            first = std::min(first, i);
            last = i + 1;
        }
        count_max = std::max(count_max, histogram.counts[i]);
    }
    // The exclusive upper edge of the last bin, computed in 64 bits: 40 bins of 5 us from -100 us
    // end at 100 us. It counts all bins, not only those printed.
    int64_t end_us = histogram.first_bin_us
                     + static_cast<int64_t>(histogram.counts.size()) * histogram.bin_width_us;
    append_format(&out, "%12s  %10s\n", "from us", "periods");
    append_format(&out, "%12s  %10llu  (below %lld us)\n", "underflow",
                  static_cast<unsigned long long>(histogram.underflow_count),
                  static_cast<long long>(histogram.first_bin_us));
    for (size_t i = first; i < last; i++) {
        uint64_t count = histogram.counts[i];
        // A single period still gets one mark, so that a lone outlier stays visible.
        int bar = 0;
        // Scales log10(count) to 1 to 50 marks. With a largest count of 1000, a count of 10 gets 1
        // + round(49 * 1 / 3) = 17 marks, 1000 gets 50 and 1 gets 1. A largest count of 1 is
        // handled apart, since log10(1) is 0 and would be the divisor.
        if (count != 0)
            bar = count_max <= 1 ? 1
                                 : 1 + static_cast<int>(std::lround(
                                       (bar_max - 1) * std::log10(static_cast<double>(count))
                                       / std::log10(static_cast<double>(count_max))));
        int64_t from_us =
            histogram.first_bin_us + static_cast<int64_t>(i) * histogram.bin_width_us;
        append_format(&out, "%12lld  %10llu  %s", static_cast<long long>(from_us),
                      static_cast<unsigned long long>(count), std::string(bar, '#').c_str());
        // An empty bin between two filled ones has no bar, which leaves only the separating spaces
        // to remove.
        while (out.back() == ' ')
            out.pop_back();
        out.push_back('\n');
    }
    append_format(&out, "%12s  %10llu  (at or above %lld us)\n", "overflow",
                  static_cast<unsigned long long>(histogram.overflow_count),
                  static_cast<long long>(end_us));
    return out;
}

// The widest fact name the collector writes, so that its values line up.
#define SYSTEM_NAME_WIDTH 16

std::string system_text(const TraceReport &trace)
{
    if (trace.system_name.empty())
        return "";
    std::string out;
    append_format(&out, "\nsystem           %s\n", text_printable(trace.system_name).c_str());
    // The width is a minimum: a longer fact name is written whole and pushes its value to the
    // right.
    for (const SystemFact &fact : trace.system)
        append_format(&out, "  %-*s %s\n", SYSTEM_NAME_WIDTH, fact.name.c_str(),
                      text_printable(fact.value).c_str());
    return out;
}

// Seconds since the epoch as UTC, "2027-01-02 14:20:53".
static std::string wall_time(uint64_t seconds)
{
    time_t at = static_cast<time_t>(seconds);
    struct tm parts;
    // The text stays "?" when gmtime_r cannot express the time, for instance because the year does
    // not fit an int.
    char text[32] = "?";
    if (gmtime_r(&at, &parts) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Takes an index into population.runs, not a run number: the folder is named from the number in
// that run's entry. An index past the end gives "-", so callers may pass one that stands for no
// run.
static std::string run_name(const SoakPopulation &population, size_t run)
{
    return run < population.runs.size() ? soak_run_folder(population.runs[run].entry.number) : "-";
}

// One row of a table of periods: value, run, line, wall time.
static void append_period_row(std::string *out, const SoakPopulation &population,
                              const char *label, const SoakPeriod &period)
{
    append_format(out, "  %-14s %10" PRId64 "  %-9s %7zu  %s\n", label, period.period.value_us,
                  run_name(population, period.run).c_str(), period.period.line,
                  wall_time(soak_wall_time_s(population, period)).c_str());
}

// What n clean samples against a limit prove: by the rule of three, with 95 % confidence the
// chance that a period exceeds it is below 3/n.
static void append_bound(std::string *out, const char *option, const LimitCheck &check,
                         const char *column)
{
    // The rule of three holds only when no sample went beyond the limit, and no samples would mean
    // a division by zero below.
    if (!check.is_set || check.samples == 0 || check.exceeded_count != 0)
        return;
    // With 3000000 samples the bound is 3/n = 1e-06, one period in 1000000.
    const double n = static_cast<double>(check.samples);
    append_format(out,
                  "  %s %d: no %s sample of %zu beyond it; with 95 %% confidence the chance that\n"
                  "  a period exceeds it is below 3/%zu = %.3g, one period in %.0f\n",
                  option, check.limit_us, column, check.samples, check.samples, 3.0 / n, n / 3.0);
}

std::string soak_summary_text(const SoakPopulation &population)
{
    std::string out = "\n";
    append_format(&out, "soak             %s\n", text_printable(population.soak_id).c_str());
    append_format(&out, "runs             %zu pooled, of %zu in the manifest\n",
                  population.pooled_runs, population.runs.size());
    append_format(&out, "span             %.3f s of the monotonic clock\n",
                  static_cast<double>(population.span_us) / 1e6);
    append_format(&out, "gaps             %zu, %.3f s in all, the largest %" PRIu64 " us before %s\n",
                  population.gaps.size(), static_cast<double>(population.gap_total_us) / 1e6,
                  population.gap_max_us, run_name(population, population.gap_max_run).c_str());
    append_format(&out, "coverage         %.3f %% of the span measured\n", population.coverage_pct);

    out += "\nextremes         value us  run         line  wall time (UTC)\n";
    // The order must be that of the soak's column indexes, because c also selects from
    // k_figure_columns, max_run, records, worst and the hours' arrays.
    const SampleSummary *columns[SOAK_COLUMNS] = {&population.summary.exec,
                                                  &population.summary.jitter,
                                                  &population.summary.lateness};
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        // A column without samples has no maximum, and calling back() on an empty list of records
        // would be undefined.
        if (columns[c]->count == 0)
            continue;
        const std::string label = std::string(k_figure_columns[c].flat_prefix) + " max";
        // The maximum is taken from the last entry of that column's records in the run that
        // max_run names.
        append_period_row(&out, population, label.c_str(),
                          SoakPeriod{population.max_run[c],
                                     population.runs[population.max_run[c]].summary.records[c].back()});
    }
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        if (population.worst[c].empty())
            continue;
        append_format(&out, "\nworst periods by %s\n", k_figure_columns[c].words);
        for (const SoakPeriod &period : population.worst[c])
            append_period_row(&out, population, "", period);
    }

    if (!population.hours.empty()) {
        out += "\nworst per hour (hours of the monotonic clock, the first the soak's)\n";
        for (const SoakHour &hour : population.hours) {
            for (size_t c = 0; c < SOAK_COLUMNS; c++) {
                if (!hour.has[c])
                    continue;
                char label[48];
                // Hours are numbered from the first one listed, so clock hours 51, 52 and 54 print
                // as 0, 1 and 3. The subtraction is unsigned, so hours[0] has to be the earliest.
                snprintf(label, sizeof label, "%" PRIu64 " %s", hour.hour - population.hours[0].hour,
                         k_figure_columns[c].flat_prefix);
                append_period_row(&out, population, label, hour.worst[c]);
            }
        }
    }

    std::string failed;
    // Goes through every run of the manifest, not just the pooled ones; an empty reason means the
    // run did not fail. The lines are collected first because the heading depends on whether there
    // are any.
    for (const SoakRun &run : population.runs) {
        const std::string why = soak_run_failure(run);
        if (!why.empty())
            failed += "  " + soak_run_folder(run.entry.number) + ": " + why + "\n";
    }
    out += failed.empty() ? "\nfailed runs: none\n" : "\nfailed runs\n" + failed;

    // Collected apart for the same reason: append_bound adds nothing for a limit that is unset,
    // exceeded or without samples, and the heading is left out when all three are.
    std::string bounds;
    append_bound(&bounds, "--max-jitter-us", population.summary.jitter_limit, "jitter");
    append_bound(&bounds, "--max-exec-us", population.summary.exec_limit, "execution time");
    append_bound(&bounds, "--max-late-us", population.summary.lateness_limit, "lateness");
    if (!bounds.empty())
        out += "\nwhat the limits met prove (rule of three)\n" + bounds;
    return out;
}

std::vector<std::string> soak_limit_failures(const SoakPopulation &population)
{
    std::vector<std::string> out;
    for (const LimitVerdict &verdict : report_limit_verdicts(population.summary)) {
        if (verdict.met)
            continue;
        // SIZE_MAX stands for no run. It remains for a verdict whose key is none of the three
        // below, and fails every later test against runs.size(), so such a verdict is reported for
        // the soak as a whole.
        size_t run = SIZE_MAX;
        if (std::string(verdict.key) == "max_jitter_us")
            run = population.limit_run[SOAK_LIMIT_JITTER];
        else if (std::string(verdict.key) == "max_exec_us")
            run = population.limit_run[SOAK_LIMIT_EXEC];
        else if (std::string(verdict.key) == "max_late_us")
            run = population.limit_run[SOAK_LIMIT_LATE];
        std::string where = "soak";
        if (run < population.runs.size() && verdict.line != 0)
            where = run_name(population, run) + ": line " + std::to_string(verdict.line);
        // The sentence's lines are of the run named first, its worst may be in another one.
        const size_t column = std::string(verdict.key) == "max_jitter_us" ? SOAK_JITTER
                              : std::string(verdict.key) == "max_exec_us" ? SOAK_EXEC
                                                                            : SOAK_LATENESS;
        std::string worst_in;
        if (run < population.runs.size() && population.max_run[column] != run)
            worst_in = " (the worst in " + run_name(population, population.max_run[column]) + ")";
        where += ": limit ";
        where += verdict.text;
        out.push_back(where + worst_in);
    }
    return out;
}
