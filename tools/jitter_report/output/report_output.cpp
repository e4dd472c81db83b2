/*
 * Turns a finished TraceSummary and Histogram into text for people and into JSON, returning whole
 * strings and printing nothing itself. Both forms walk the same figure and column tables, so a
 * figure added there shows up in each. Limits become sentences in report_limit_verdicts, which the
 * summary prints in full and report_limit_failures filters. The JSON is put together from indented
 * members, and report_json_object adds the braces, so a caller can join further members to a
 * trace's own.
 */
#include "output/report_output.hpp"

#include <cinttypes>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "output/figure_table.hpp"
#include "output/text_format.hpp"

// One row of the statistics table: the figure's label, then for each column its value and the
// line it came from (empty when the figure has no line, "-" when the column has no samples; the
// count of samples is always a number).
static void append_stat_row(std::string *out, const ColumnFigure &figure,
                            const TraceSummary &summary)
{
    append_format(out, "%-10s", figure.label);
    for (const FigureColumn &column : k_figure_columns) {
        const SampleSummary &samples = summary.*column.samples;
        // The samples figure has a value even for an empty column, where it reads 0 while the
        // other figures read "-".
        const bool has_value = samples.count != 0 || figure.kind == FIGURE_SAMPLES;
        char value[32];
        char line[24] = "";
        if (!has_value)
            snprintf(value, sizeof value, "-");
        else if (column_figure_is_integer(figure))
            snprintf(value, sizeof value, "%" PRId64, column_figure_integer(samples, figure));
        else
            snprintf(value, sizeof value, "%.2f", column_figure_value(samples, figure));
        if (samples.count != 0 && column_figure_line(samples, figure) != 0)
            snprintf(line, sizeof line, "%zu", column_figure_line(samples, figure));
        // Each column takes 2 + 18 + 2 + 7 = 29 characters, as in the header that
        // report_summary_text prints; the two formats must change together.
        append_format(out, "  %18s  %7s", value, line);
    }
    // An empty line cell leaves padding at the end of the row. The loop stops at the value, which
    // is at least "-", so it cannot run off the front of the string.
    while (out->back() == ' ')
        out->pop_back();
    out->push_back('\n');
}

// The rule the running columns follow: its JSON value and its words in the summary.
struct ExtremesRuleWords {
    // Both members point at string literals, so they stay valid after the struct is gone;
    // report_extremes_rule_key relies on that.
    const char *key;
    const char *text;
};

static ExtremesRuleWords extremes_rule_words(TraceExtremesRule rule)
{
    // Without a default label a compiler can warn when an enumerator is added but has no words
    // here.
    switch (rule) {
    case TRACE_EXTREMES_FIRST_SAMPLE:
        return {"first_sample", "the first sample sets both extremes"};
    case TRACE_EXTREMES_MAX0_MIN1:
        return {"max0_min1", "extremes that start at 0 and 1"};
    case TRACE_EXTREMES_EITHER:
        break;
    }
    return {"either", "either rule (both give these columns)"};
}

// A limit on a column as "OPTION N us: met", or what kept it from being met. The summary and the
// error lines both take their words from here.
static std::string limit_sentence(const char *option, const char *column, const LimitCheck &check,
                                  const SampleSummary &samples, const TraceSummary &summary,
                                  bool negative_exceeds)
{
    std::string out;
    append_format(&out, "%s %d us: ", option, check.limit_us);
    // Tested before exceeded_count, because a column without samples has nothing over the limit
    // either and would otherwise read as met.
    if (check.samples == 0) {
        append_format(&out, "NOT MET, no %s sample to check it against in a trace of %zu lines",
                      column, summary.periods);
        return out;
    }
    if (check.exceeded_count == 0)
        return out + "met";
    append_format(&out, "EXCEEDED in %zu of %zu periods, first at line %zu", check.exceeded_count,
                  check.samples, check.first_line);
    // exceeded_count is taken to include the negative times. With 5 exceeded and 3 negative, 2
    // periods went over the limit and the maximum is worth naming; with 3 and 3 the maximum is
    // itself within the limit, so the "worst" part is left out. Where negative_exceeds is false,
    // the worst is named whenever the limit is exceeded.
    size_t negative_count = negative_exceeds ? summary.negative_exec_count : 0;
    if (check.exceeded_count > negative_count)
        append_format(&out, ", worst %" PRId64 " us at line %zu", samples.max_us, samples.max_line);
    if (negative_count != 0)
        append_format(&out,
                      ", %zu negative from line %zu (an exchange of 2^31 us or more wraps to a "
                      "negative 32-bit time)",
                      negative_count, summary.negative_exec_first_line);
    return out;
}

static std::string periods_sentence(const TraceSummary &summary)
{
    std::string out;
    append_format(&out, "--min-periods %zu: ", summary.periods_limit.min_periods);
    // The same test sets the met flag in report_limit_verdicts, so the sentence and the flag
    // agree.
    if (periods_limit_met(summary.periods_limit, summary.periods))
        return out + "met";
    append_format(&out, "NOT MET, periods in the trace: %zu", summary.periods);
    return out;
}

// Goes through the limits in a fixed order and skips those not set, so a run without limits gives
// an empty vector. Flag, line and sentence of a verdict come from the same check, which keeps the
// three in step.
std::vector<LimitVerdict> report_limit_verdicts(const TraceSummary &summary)
{
    std::vector<LimitVerdict> out;
    if (summary.jitter_limit.is_set)
        out.push_back({"max_jitter_us", limit_met(summary.jitter_limit),
                       summary.jitter_limit.first_line,
                       limit_sentence("--max-jitter-us", "jitter", summary.jitter_limit,
                                      summary.jitter, summary, false)});
    // Negative execution times count against this limit, hence the true at the end; jitter and
    // lateness pass false.
    if (summary.exec_limit.is_set)
        out.push_back({"max_exec_us", limit_met(summary.exec_limit), summary.exec_limit.first_line,
                       limit_sentence("--max-exec-us", "execution time", summary.exec_limit,
                                      summary.exec, summary, true)});
    if (summary.periods_limit.is_set)
        out.push_back({"min_periods", periods_limit_met(summary.periods_limit, summary.periods), 0,
                       periods_sentence(summary)});
    if (summary.lateness_limit.is_set)
        out.push_back({"max_late_us", limit_met(summary.lateness_limit),
                       summary.lateness_limit.first_line,
                       limit_sentence("--max-late-us", "lateness", summary.lateness_limit,
                                      summary.lateness, summary, false)});
    return out;
}

// Filters the verdicts rather than wording failures itself, so an error line repeats the summary's
// sentence exactly. The result is empty when the limits are met and also when none was given.
std::vector<LimitFailure> report_limit_failures(const TraceSummary &summary)
{
    std::vector<LimitFailure> out;
    for (const LimitVerdict &verdict : report_limit_verdicts(summary)) {
        if (!verdict.met)
            out.push_back({verdict.line, verdict.text});
    }
    return out;
}

std::string report_summary_text(const std::string &trace_name, const TraceSummary &summary)
{
    std::string out;
    out += "trace            " + text_printable(trace_name) + "\n";
    append_format(&out, "periods          %zu\n", summary.periods);
    append_format(&out, "running columns  %s\n", extremes_rule_words(summary.extremes_rule).text);
    append_format(&out, "first timestamp  %llu us\n",
                  static_cast<unsigned long long>(summary.first_timestamp_us));
    append_format(&out, "last timestamp   %llu us\n",
                  static_cast<unsigned long long>(summary.last_timestamp_us));
    append_format(&out, "duration         %llu us (%.3f s)\n\n",
                  static_cast<unsigned long long>(summary.duration_us),
                  static_cast<double>(summary.duration_us) / 1e6);

    // A blank cell as wide as the labels in append_stat_row, so that the headings stand over their
    // columns.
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
    if (summary.negative_exec_count != 0)
        append_format(&out, ", %zu negative from line %zu (a wrapped 32-bit time)",
                      summary.negative_exec_count, summary.negative_exec_first_line);
    out += "\n";
    // late_limit_us is separate from jitter_limit: this count is printed whether or not a jitter
    // limit was given, and it adds no limit line of its own.
    append_format(&out, "late periods (jitter > %d us): %zu", summary.late_limit_us,
                  summary.late_count);
    if (summary.late_count != 0)
        append_format(&out, ", at most %zu in a row from line %zu", summary.late_longest_run,
                      summary.late_longest_run_line);
    out += "\n";

    std::vector<LimitVerdict> limits = report_limit_verdicts(summary);
    for (const LimitVerdict &limit : limits)
        out += "limit " + limit.text + "\n";
    // Without a limit there is nothing to pass or fail, so no result line is printed.
    if (!limits.empty())
        out += summary_within_limits(summary) ? "result: PASS\n" : "result: FAIL\n";
    return out;
}

// Trims the empty bins at both ends and scales the bars to the fullest bin. Underflow and overflow
// are printed as plain counts and do not affect the scale.
std::string report_histogram_text(const Histogram &histogram)
{
    const int bar_max = 50;
    std::string out;
    append_format(&out, "jitter histogram: %d us bins, bars on a log scale of the count\n",
                  histogram.bin_width_us);
    // With these starting values an all-empty histogram skips the bin loop, as first is then not
    // below last. For counts 0, 3, 0, 5, 0 the scan ends with first 1 and last 4, one past the
    // final filled bin, so the empty bin in the middle is still printed.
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
    // The cast keeps the sum in signed 64-bit arithmetic, which a negative first_bin_us needs.
    // From -500 us, 100 bins of 10 us end at 500 us.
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
        // The first mark is fixed and the other 49 follow log10(count) / log10(count_max). With a
        // maximum of 1000, a count of 10 gives 1 + lround(49 / 3) = 17 marks and 1000 gives 50. A
        // maximum of 1 has a logarithm of 0 and would divide by zero, so it is handled apart.
        if (count != 0)
            bar = count_max <= 1 ? 1
                                 : 1 + static_cast<int>(std::lround(
                                       (bar_max - 1) * std::log10(static_cast<double>(count))
                                       / std::log10(static_cast<double>(count_max))));
        int64_t from_us =
            histogram.first_bin_us + static_cast<int64_t>(i) * histogram.bin_width_us;
        append_format(&out, "%12lld  %10llu  %s", static_cast<long long>(from_us),
                      static_cast<unsigned long long>(count), std::string(bar, '#').c_str());
        // An empty bin has no bar, which leaves the two separating spaces to strip.
        while (out.back() == ' ')
            out.pop_back();
        out.push_back('\n');
    }
    append_format(&out, "%12s  %10llu  (at or above %lld us)\n", "overflow",
                  static_cast<unsigned long long>(histogram.overflow_count),
                  static_cast<long long>(end_us));
    return out;
}

// Any bytes as a JSON string: a byte that is not part of well-formed UTF-8 is written as the code
// point of the same number, \u00XX, so that the result is valid JSON for every file name.
std::string json_string(const std::string &text)
{
    // Walks the text one sequence at a time. The branches that handle a whole sequence advance by
    // its length and continue; the others use up one byte through the i++ at the end of the loop.
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code_point = 0;
        size_t length = utf8_sequence_length(text, i, &code_point);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (length == 0) {
            append_format(&out, "\\u%04x", c);
        } else if (code_point_is_unsafe(code_point)) {
            // Exact, as the character's own escape.
            append_format(&out, "\\u%04x", code_point);
            i += length;
            continue;
        } else {
            out.append(text, i, length);
            i += length;
            continue;
        }
        i++;
    }
    return out + "\"";
}

static std::string json_line(size_t line)
{
    // A line of 0 stands for no line, and null keeps a reader of the JSON from taking it for a
    // real one.
    return line == 0 ? "null" : std::to_string(line);
}

// A column's object: each figure of the table under its key, null without samples (but the
// count), an extreme followed by its line.
static void append_json_samples(std::string *out, const FigureColumn &column,
                                const SampleSummary &samples)
{
    // The members are collected before they are joined, because JSON allows no comma after the
    // last one.
    std::vector<std::string> members;
    for (const ColumnFigure &figure : k_column_figures) {
        if (figure.kind == FIGURE_SAMPLES) {
            members.push_back("\"samples\": " + std::to_string(samples.count));
            continue;
        }
        // Without samples the value stays "null"; otherwise one of the branches below appends the
        // number to an empty string. Fractions get three decimals here but two in the summary.
        std::string value = samples.count == 0 ? "null" : "";
        if (samples.count != 0 && column_figure_is_integer(figure))
            append_format(&value, "%" PRId64, column_figure_integer(samples, figure));
        else if (samples.count != 0)
            append_format(&value, "%.3f", column_figure_value(samples, figure));
        members.push_back("\"" + std::string(figure.name) + "_us\": " + value);
        // The line key is written for an empty column too, as null, so the set of keys does not
        // depend on the data.
        if (column_figure_has_line(figure))
            members.push_back("\"" + std::string(figure.name) + "_line\": "
                              + (samples.count != 0
                                     ? std::to_string(column_figure_line(samples, figure))
                                     : "null"));
    }
    append_format(out, "  \"%s\": {\n", column.json_key);
    for (size_t i = 0; i < members.size(); i++)
        *out += "    " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    *out += "  },\n";
}

static void append_json_limit(std::string *out, const char *key, const LimitCheck &check)
{
    // An unset limit keeps its key, with null as its value. Both forms end in a comma, so the
    // caller must write another member after them.
    if (!check.is_set) {
        append_format(out, "    \"%s\": null,\n", key);
        return;
    }
    append_format(out,
                  "    \"%s\": {\"limit_us\": %d, \"exceeded_count\": %zu, \"first_line\": %s, "
                  "\"samples\": %zu, \"met\": %s},\n",
                  key, check.limit_us, check.exceeded_count, json_line(check.first_line).c_str(),
                  check.samples, limit_met(check) ? "true" : "false");
}

const char *report_extremes_rule_key(TraceExtremesRule rule)
{
    return extremes_rule_words(rule).key;
}

// Writes the members in a fixed order with the commas in the literals: each piece ends in one
// except the last. Whoever adds a member after running_extremes has to add the comma before it.
std::string report_json_members(const std::string &trace_name, const TraceSummary &summary,
                                const Histogram &histogram)
{
    std::string out = "  \"schema_version\": 2,\n";
    out += "  \"trace\": " + json_string(trace_name) + ",\n";
    append_format(&out, "  \"periods\": %zu,\n", summary.periods);
    append_format(&out, "  \"period_us\": %d,\n", TRACE_PERIOD_US);
    append_format(&out, "  \"first_timestamp_us\": %llu,\n",
                  static_cast<unsigned long long>(summary.first_timestamp_us));
    append_format(&out, "  \"last_timestamp_us\": %llu,\n",
                  static_cast<unsigned long long>(summary.last_timestamp_us));
    append_format(&out, "  \"duration_us\": %llu,\n",
                  static_cast<unsigned long long>(summary.duration_us));
    // Each column object ends in a comma, which the overruns member after the loop makes valid.
    for (const FigureColumn &column : k_figure_columns)
        append_json_samples(&out, column, summary.*column.samples);
    append_format(&out,
                  "  \"overruns\": {\"count\": %zu, \"first_line\": %s, "
                  "\"negative_count\": %zu},\n",
                  summary.overrun_count, json_line(summary.overrun_first_line).c_str(),
                  summary.negative_exec_count);
    append_format(&out,
                  "  \"late\": {\"limit_us\": %d, \"count\": %zu, \"longest_run\": %zu, "
                  "\"longest_run_first_line\": %s},\n",
                  summary.late_limit_us, summary.late_count, summary.late_longest_run,
                  json_line(summary.late_longest_run_line).c_str());
    append_format(&out,
                  "  \"histogram\": {\n    \"bin_width_us\": %d,\n    \"first_bin_us\": %lld,\n",
                  histogram.bin_width_us, static_cast<long long>(histogram.first_bin_us));
    out += "    \"counts\": [";
    // Empty bins are written too, so a reader can work out where bin i starts as first_bin_us + i
    // * bin_width_us: with a first bin at -500 us and a width of 10 us, counts[3] starts at -470
    // us.
    for (size_t i = 0; i < histogram.counts.size(); i++)
        append_format(&out, "%s%llu", i == 0 ? "" : ", ",
                      static_cast<unsigned long long>(histogram.counts[i]));
    append_format(&out,
                  "],\n    \"underflow_count\": %llu,\n    \"overflow_count\": %llu\n  },\n",
                  static_cast<unsigned long long>(histogram.underflow_count),
                  static_cast<unsigned long long>(histogram.overflow_count));
    out += "  \"limits\": {\n";
    append_json_limit(&out, "max_jitter_us", summary.jitter_limit);
    append_json_limit(&out, "max_exec_us", summary.exec_limit);
    append_json_limit(&out, "max_late_us", summary.lateness_limit);
    append_format(&out, "    \"within_limits\": %s,\n",
                  summary_within_limits(summary) ? "true" : "false");
    const PeriodsCheck &periods = summary.periods_limit;
    // This is the last member under limits, so neither form takes a comma.
    if (periods.is_set)
        append_format(&out, "    \"min_periods\": {\"limit\": %zu, \"met\": %s}\n",
                      periods.min_periods,
                      periods_limit_met(periods, summary.periods) ? "true" : "false");
    else
        out += "    \"min_periods\": null\n";
    append_format(&out, "  },\n  \"running_extremes\": \"%s\"",
                  extremes_rule_words(summary.extremes_rule).key);
    return out;
}

// An element may hold several members already joined; only the separators between elements are
// added here. An empty vector gives an object without members.
std::string report_json_object(const std::vector<std::string> &members)
{
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); i++)
        out += members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    return out + "}\n";
}

std::string report_json(const std::string &trace_name, const TraceSummary &summary,
                        const Histogram &histogram)
{
    return report_json_object({report_json_members(trace_name, summary, histogram)});
}
