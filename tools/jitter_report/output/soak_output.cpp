/*
 * Writes what a soak reports: the summary file of one run, the text, JSON and flat forms of the
 * pooled population, the sentences for limits not met, and the histogram file. One column index
 * runs through it all, choosing the key, the words and the figures in the arrays of RunSummary and
 * SoakPopulation. Runs are referred to by their index in population.runs and shown by the number
 * in their manifest entry; an index past the end stands for no run. The functions only read their
 * arguments and share no state beyond the constant name tables.
 */
#include "output/soak_output.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "output/text_format.hpp"

// The order is that of the column indexes: execution time, jitter, lateness. The counts of a bin
// are written in the same order, so a change here must be made there too.
static const char *const k_column_keys[SOAK_COLUMNS] = {"exec", "jitter", "lateness"};
static const char *const k_column_words[SOAK_COLUMNS] = {"execution time", "jitter", "lateness"};

static void append_period(std::string *out, const char *key, size_t column, const RunPeriod &period)
{
    append_format(out, "%s %s %" PRId64 " %zu %" PRIu64 "\n", key, k_column_keys[column],
                  period.value_us, period.line, period.timestamp_us);
}

std::string run_summary_text(const RunSummary &summary)
{
    // The first line names the format and its number, and the last is "end", so a file cut short
    // can be told by the lack of it.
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
            // A minute may have samples in some columns only, so each column is tested by itself.
            if (minute.worst[c].line == 0)
                continue;
            append_format(&out, "minute %" PRIu64 " %s %" PRId64 " %zu %" PRIu64 "\n",
                          minute.minute, k_column_keys[c], minute.worst[c].value_us,
                          minute.worst[c].line, minute.worst[c].timestamp_us);
        }
    }
    for (const LateRunStep &step : summary.late_steps)
        append_format(&out, "late-run %zu %" PRId64 " %zu\n", step.length, step.floor_us, step.line);
    // The three counts carry no names; their place alone says which column they are of.
    for (const RunBin &bin : summary.bins)
        append_format(&out, "bin %" PRId64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", bin.value_us,
                      bin.counts[0], bin.counts[1], bin.counts[2]);
    return out + "end\n";
}

// Seconds since the epoch as UTC, "2027-01-02 14:20:53".
static std::string wall_time(uint64_t seconds)
{
    time_t at = static_cast<time_t>(seconds);
    struct tm parts;
    // The "?" is what remains when gmtime_r cannot convert the time. A converted one needs 20
    // bytes with the terminator for a four-digit year.
    char text[32] = "?";
    if (gmtime_r(&at, &parts) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

static std::string run_name(const SoakPopulation &population, size_t run)
{
    // Callers may pass an index that stands for no run, such as that of the largest gap when there
    // was none; it becomes "-".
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

// Why a run is not a clean one, or an empty string.
static std::string run_failure(const SoakRun &run)
{
    // Tested first, since a run that was cut has no exit status to report.
    if (!run.entry.ended)
        return "did not end (the soak was cut while it ran); not pooled";
    std::string out;
    // A missing summary is a failure even with exit status 0. With a summary, a status other than
    // 0 is still reported, but the run's samples stay in the pool, which the two sentences tell
    // apart.
    if (!run.has_summary)
        append_format(&out, "left no readable trace (exit status %d); not pooled", run.entry.status);
    else if (run.entry.status != 0)
        append_format(&out, "exit status %d (pooled: its trace was saved)", run.entry.status);
    return out;
}

// What n clean samples against a limit prove: by the rule of three, with 95 % confidence the
// chance that a period exceeds it is below 3/n.
static void append_bound(std::string *out, const char *option, const LimitCheck &check,
                         const char *column)
{
    // The rule of three holds only when no sample at all exceeded the limit, and n must not be 0
    // for the divisions below. In the other cases nothing is added.
    if (!check.is_set || check.samples == 0 || check.exceeded_count != 0)
        return;
    // With 3000000 samples the bound is 3/3000000 = 1e-06, and its inverse, n/3, gives one period
    // in 1000000.
    const double n = static_cast<double>(check.samples);
    append_format(out,
                  "  %s %d: no %s sample of %zu beyond it; with 95 %% confidence the chance that\n"
                  "  a period exceeds it is below 3/%zu = %.3g, one period in %.0f\n",
                  option, check.limit_us, column, check.samples, check.samples, 3.0 / n, n / 3.0);
}

std::string soak_summary_text(const SoakPopulation &population)
{
    // Starts with a line feed because this text follows the pooled summary and a blank line parts
    // them.
    std::string out = "\n";
    append_format(&out, "soak             %s\n", text_printable(population.soak_id).c_str());
    // The second count is of every run in the manifest, so the difference between the two is the
    // runs that were not pooled.
    append_format(&out, "runs             %zu pooled, of %zu in the manifest\n",
                  population.pooled_runs, population.runs.size());
    append_format(&out, "span             %.3f s of the monotonic clock\n",
                  static_cast<double>(population.span_us) / 1e6);
    // The run named is the one that follows the largest gap, not the one before it.
    append_format(&out, "gaps             %zu, %.3f s in all, the largest %" PRIu64 " us before %s\n",
                  population.gaps.size(), static_cast<double>(population.gap_total_us) / 1e6,
                  population.gap_max_us, run_name(population, population.gap_max_run).c_str());
    append_format(&out, "coverage         %.3f %% of the span measured\n", population.coverage_pct);

    out += "\nextremes         value us  run         line  wall time (UTC)\n";
    // Must keep the order of the column indexes, since c also picks the key and the max_run entry.
    const SampleSummary *columns[SOAK_COLUMNS] = {&population.summary.exec,
                                                  &population.summary.jitter,
                                                  &population.summary.lateness};
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        // A column without samples has no run that holds its maximum, so it must be skipped before
        // max_run is used as an index.
        if (columns[c]->count == 0)
            continue;
        const std::string label = std::string(k_column_keys[c]) + " max";
        // The last record of a run in a column is taken as its largest value, so the run named by
        // max_run must have at least one record there.
        append_period_row(&out, population, label.c_str(),
                          SoakPeriod{population.max_run[c],
                                     population.runs[population.max_run[c]].summary.records[c].back()});
    }
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        if (population.worst[c].empty())
            continue;
        append_format(&out, "\nworst periods by %s\n", k_column_words[c]);
        // The empty label is padded to its full width, so the values stand under those of the
        // table above.
        for (const SoakPeriod &period : population.worst[c])
            append_period_row(&out, population, "", period);
    }

    if (!population.hours.empty()) {
        out += "\nworst per hour (hours of the monotonic clock, the first the soak's)\n";
        for (const SoakHour &hour : population.hours) {
            for (size_t c = 0; c < SOAK_COLUMNS; c++) {
                if (!hour.has[c])
                    continue;
                // Hours are shown from the soak's first: clock hours 412 and 414 are printed as 0
                // and 2. This needs the first entry to be the earliest, as the unsigned difference
                // would wrap otherwise. The longest label takes 30 bytes.
                char label[48];
                snprintf(label, sizeof label, "%" PRIu64 " %s", hour.hour - population.hours[0].hour,
                         k_column_keys[c]);
                append_period_row(&out, population, label, hour.worst[c]);
            }
        }
    }

    // Gathered before anything is written, because the heading depends on whether a run failed.
    std::string failed;
    for (const SoakRun &run : population.runs) {
        const std::string why = run_failure(run);
        if (!why.empty())
            failed += "  " + soak_run_folder(run.entry.number) + ": " + why + "\n";
    }
    out += failed.empty() ? "\nfailed runs: none\n" : "\nfailed runs\n" + failed;

    // Stays empty when no limit was given or none was met with samples, and then the heading is
    // left out as well.
    std::string bounds;
    append_bound(&bounds, "--max-jitter-us", population.summary.jitter_limit, "jitter");
    append_bound(&bounds, "--max-exec-us", population.summary.exec_limit, "execution time");
    append_bound(&bounds, "--max-late-us", population.summary.lateness_limit, "lateness");
    if (!bounds.empty())
        out += "\nwhat the limits met prove (rule of three)\n" + bounds;
    return out;
}

std::string soak_json_member(const SoakPopulation &population)
{
    // The member is indented for the top level of the report and ends at its closing brace, so the
    // caller puts the comma or line feed after it.
    std::string out = "  \"soak\": {\n";
    out += "    \"id\": " + json_string(population.soak_id) + ",\n";
    append_format(&out, "    \"runs\": %zu,\n    \"manifest_runs\": %zu,\n", population.pooled_runs,
                  population.runs.size());
    append_format(&out,
                  "    \"span_us\": %" PRIu64 ",\n    \"gaps\": %zu,\n    \"gap_total_us\": %" PRIu64
                  ",\n    \"gap_max_us\": %" PRIu64 ",\n    \"coverage_pct\": %.6f,\n",
                  population.span_us, population.gaps.size(), population.gap_total_us,
                  population.gap_max_us, population.coverage_pct);
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        append_format(&out, "    \"%s_max_run\": ", k_column_keys[c]);
        // An index past the end means that the column has no maximum, which becomes null.
        // Otherwise the number is the one in the manifest, as in the folder's name, and not the
        // index.
        if (population.max_run[c] < population.runs.size())
            append_format(&out, "%zu,\n", population.runs[population.max_run[c]].entry.number);
        else
            out += "null,\n";
    }
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        append_format(&out, "    \"worst_%s\": [", k_column_keys[c]);
        for (size_t i = 0; i < population.worst[c].size(); i++) {
            const SoakPeriod &period = population.worst[c][i];
            // The separator goes before each item but the first, so no comma is left after the
            // last one.
            append_format(&out,
                          "%s\n      {\"value_us\": %" PRId64 ", \"run\": %zu, \"line\": %zu, "
                          "\"wall_time_s\": %" PRIu64 "}",
                          i == 0 ? "" : ",", period.period.value_us,
                          population.runs[period.run].entry.number, period.period.line,
                          soak_wall_time_s(population, period));
        }
        // An empty list closes on its own line as "[]"; a filled one closes on a line of its own.
        out += population.worst[c].empty() ? "],\n" : "\n    ],\n";
    }
    out += "    \"failed_runs\": [";
    // The loop index cannot tell the first item here, since clean runs are passed over.
    bool first = true;
    for (const SoakRun &run : population.runs) {
        const std::string why = run_failure(run);
        if (why.empty())
            continue;
        append_format(&out, "%s\n      {\"run\": %zu, \"why\": %s}", first ? "" : ",",
                      run.entry.number, json_string(why).c_str());
        first = false;
    }
    // Still true when no run failed, and the list then closes as "[]".
    out += first ? "]\n  }" : "\n    ]\n  }";
    return out;
}

std::string soak_flat(const SoakPopulation &population)
{
    std::string out;
    append_format(&out, "runs %zu runs\n", population.pooled_runs);
    append_format(&out, "gaps %zu gaps\n", population.gaps.size());
    append_format(&out, "gap-total %" PRIu64 " us\n", population.gap_total_us);
    append_format(&out, "gap-max %" PRIu64 " us\n", population.gap_max_us);
    append_format(&out, "coverage %.3f %%\n", population.coverage_pct);
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        // As in the JSON form, the run is given by its manifest number; "-" stands where that form
        // has null.
        if (population.max_run[c] < population.runs.size())
            append_format(&out, "%s-max-run %zu\n", k_column_keys[c],
                          population.runs[population.max_run[c]].entry.number);
        else
            append_format(&out, "%s-max-run -\n", k_column_keys[c]);
    }
    return out;
}

std::vector<std::string> soak_limit_failures(const SoakPopulation &population)
{
    std::vector<std::string> out;
    for (const LimitVerdict &verdict : report_limit_verdicts(population.summary)) {
        if (verdict.met)
            continue;
        // No run yet. The key of --min-periods matches none of the three below and keeps this
        // value, as the count of periods belongs to the whole soak.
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
        // The first failing period and the largest value may be in different runs. With the first
        // in run 3 and the maximum in run 7, the sentence starts with run-0003 and ends with "(the
        // worst in run-0007)". For --min-periods run is past the end, so the column chosen above
        // is not used.
        if (run < population.runs.size() && population.max_run[column] != run)
            worst_in = " (the worst in " + run_name(population, population.max_run[column]) + ")";
        where += ": limit ";
        where += verdict.text;
        out.push_back(where + worst_in);
    }
    return out;
}

std::string soak_histogram_file(const std::vector<RunBin> &bins)
{
    std::string out = "# us exec jitter lateness\n";
    uint64_t totals[SOAK_COLUMNS] = {};
    // Wider than this (a wrapped execution time of -2^31 us makes it billions of lines), only
    // the bins that hold samples are written.
    const bool is_dense =
        !bins.empty() && bins.back().value_us - bins.front().value_us < SOAK_HISTOGRAM_DENSE_MAX;
    // b walks the bins and value the microseconds. In the dense form b moves on only when value
    // reaches its bin, so bins at 3 and 5 give lines for 3, 4 and 5, that of 4 with zeros. The
    // bins must be in ascending order with no value twice, or value would pass one and never meet
    // it.
    size_t b = 0;
    int64_t value = bins.empty() ? 0 : bins.front().value_us;
    while (b < bins.size()) {
        uint64_t counts[SOAK_COLUMNS] = {};
        // In the sparse form value jumps to the next bin, so the test below holds at each turn.
        if (!is_dense)
            value = bins[b].value_us;
        if (bins[b].value_us == value) {
            for (size_t c = 0; c < SOAK_COLUMNS; c++)
                counts[c] = bins[b].counts[c];
            b++;
        }
        for (size_t c = 0; c < SOAK_COLUMNS; c++)
            totals[c] += counts[c];
        append_format(&out, "%" PRId64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", value, counts[0],
                      counts[1], counts[2]);
        // Matters to the dense form only; the sparse one sets value anew.
        value++;
    }
    // The sums go on a line that starts with "#", like the heading, which sets them apart from the
    // lines of values.
    append_format(&out, "# total %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", totals[0], totals[1],
                  totals[2]);
    return out;
}
