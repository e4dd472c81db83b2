/*
 * Builds the JSON text of a report by appending to strings, keeping nothing between calls.
 * report_json_members writes one trace's measurements as a run of top-level members, and
 * report_json puts braces around that run. compare_json does the same for each trace of a list,
 * adds members such as the label and the comparison, and joins the objects into an array. The
 * system and the soak are written as single members for report_json_object to join. A top-level
 * member ends without a comma or line feed, because the joining code adds them.
 */
#include "output/json_output.hpp"

#include <cinttypes>
#include <cstdint>

#include "output/figure_table.hpp"
#include "output/report_words.hpp"
#include "output/text_format.hpp"

std::string report_json_object(const std::vector<std::string> &members)
{
    // An element may itself hold several members already separated by commas, as the text of
    // report_json_members does; it is joined as one piece. Without members the result is a pair of
    // braces on two lines.
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); i++)
        out += members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    return out + "}\n";
}

// Any bytes as a JSON string: a byte that is not part of well-formed UTF-8 is written as the code
// point of the same number, \u00XX, so that the result is valid JSON for every file name.
std::string json_string(const std::string &text)
{
    // The loop goes by whole UTF-8 sequences, not by bytes. After a malformed byte it moves on by
    // one, so decoding starts again at the very next byte.
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code_point = 0;
        // A length of 0 means that no well-formed sequence starts at i. The code point is looked
        // at only after that case has been ruled out.
        size_t length = utf8_sequence_length(text, i, &code_point);
        // JSON gives both characters a meaning inside a string, so they are tested before the
        // branch that copies valid text unchanged.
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
        // Reached only after a quote, a backslash or a malformed byte, each one byte long. The
        // other two branches have already moved i by the sequence's length.
        i++;
    }
    return out + "\"";
}

static std::string json_line(size_t line)
{
    return line == 0 ? "null" : std::to_string(line);
}

// A column's object: each figure of the table under its key, null without samples (but the
// count), an extreme followed by its line.
static void append_json_samples(std::string *out, const FigureColumn &column,
                                const SampleSummary &samples)
{
    // The members are collected before anything is written, because a figure may add one or two of
    // them and the last one must go without a comma.
    std::vector<std::string> members;
    for (const ColumnFigure &figure : k_column_figures) {
        if (figure.kind == FIGURE_SAMPLES) {
            members.push_back("\"samples\": " + std::to_string(samples.count));
            continue;
        }
        // Without samples the value stays null and the figure functions are not called. Otherwise
        // it starts empty and exactly one of the two branches below fills it.
        std::string value = samples.count == 0 ? "null" : "";
        if (samples.count != 0 && column_figure_is_integer(figure))
            append_format(&value, "%" PRId64, column_figure_integer(samples, figure));
        else if (samples.count != 0)
            append_format(&value, "%.3f", column_figure_value(samples, figure));
        // The figure's name is the stem of its keys: a figure named max would give max_us and, if
        // it has a line, max_line.
        members.push_back("\"" + std::string(figure.name) + "_us\": " + value);
        if (column_figure_has_line(figure))
            members.push_back("\"" + std::string(figure.name) + "_line\": "
                              + (samples.count != 0
                                     ? std::to_string(column_figure_line(samples, figure))
                                     : "null"));
    }
    // The object closes with a comma, so the caller has to write another member after it.
    append_format(out, "  \"%s\": {\n", column.json_key);
    for (size_t i = 0; i < members.size(); i++)
        *out += "    " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    *out += "  },\n";
}

// Writes one entry of the "limits" object, with a comma after it in both cases, so it cannot be
// the last entry there. A limit that was not set keeps its key with the value null.
static void append_json_limit(std::string *out, const char *key, const LimitCheck &check)
{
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

// Writes the members in a fixed order with the indent of a top-level member. The trace name goes
// through json_string, while keys and rule words are inserted as they are and so must need no
// escaping.
std::string report_json_members(const std::string &trace_name, const TraceSummary &summary,
                                const Histogram &histogram)
{
    std::string out = "  \"schema_version\": 2,\n";
    out += "  \"trace\": " + json_string(trace_name) + ",\n";
    append_format(&out, "  \"periods\": %zu,\n", summary.periods);
    append_format(&out, "  \"period_us\": %d,\n", TRACE_PERIOD_US);
    // The casts here and below make the argument match %llu whatever integer type the field has.
    append_format(&out, "  \"first_timestamp_us\": %llu,\n",
                  static_cast<unsigned long long>(summary.first_timestamp_us));
    append_format(&out, "  \"last_timestamp_us\": %llu,\n",
                  static_cast<unsigned long long>(summary.last_timestamp_us));
    append_format(&out, "  \"duration_us\": %llu,\n",
                  static_cast<unsigned long long>(summary.duration_us));
    // Each table entry holds a pointer to a member of TraceSummary, so summary.*column.samples
    // picks that column's samples. A column added to the table gets its object here without
    // further code.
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
    // The separator goes before each count but the first: counts of 3, 0 and 2 give [3, 0, 2], and
    // no counts give [].
    out += "    \"counts\": [";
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
    // This entry comes last in "limits", so neither branch writes a comma. The limit is checked
    // against the number of periods in the whole trace, so it has no first line or sample count.
    const PeriodsCheck &periods = summary.periods_limit;
    if (periods.is_set)
        append_format(&out, "    \"min_periods\": {\"limit\": %zu, \"met\": %s}\n",
                      periods.min_periods,
                      periods_limit_met(periods, summary.periods) ? "true" : "false");
    else
        out += "    \"min_periods\": null\n";
    // Closes "limits" and writes the last member, left without a line feed for report_json_object
    // to complete.
    append_format(&out, "  },\n  \"running_extremes\": \"%s\"",
                  report_extremes_rule_key(summary.extremes_rule));
    return out;
}

std::string report_json(const std::string &trace_name, const TraceSummary &summary,
                        const Histogram &histogram)
{
    // The whole run of members is passed as one element, so only the braces and the last line feed
    // are added.
    return report_json_object({report_json_members(trace_name, summary, histogram)});
}

// The value is formatted only when has is true, so callers may pass a meaningless number along
// with false. The format must hold exactly one conversion, for a double.
static std::string json_number_or_null(bool has, double value, const char *format)
{
    std::string out = has ? "" : "null";
    if (has)
        append_format(&out, format, value);
    return out;
}

// Compares trace t with traces[0], so the list must not be empty. The baseline gets an object with
// the same keys as the others, which lets a reader treat all elements alike.
static std::string json_comparison(const std::vector<TraceReport> &traces, size_t t,
                                   const RegressionLimits &regression)
{
    const bool is_baseline = t == 0;
    // Stays empty for the baseline, so none of its figures is marked as over a limit.
    std::vector<RegressionHit> hits;
    if (!is_baseline)
        hits = compare_regression_hits(traces, t, regression);
    std::string out = "{\n";
    out += "    \"baseline\": " + json_string(traces[0].label) + ",\n";
    append_format(&out, "    \"is_baseline\": %s,\n", is_baseline ? "true" : "false");
    append_format(&out, "    \"confidence\": %.2f,\n", COMPARE_CONFIDENCE);
    out += "    \"max_regression_us\": "
           + (regression.has_max_us ? std::to_string(regression.max_us) : "null") + ",\n";
    out += "    \"max_regression_pct\": "
           + (regression.has_max_pct ? std::to_string(regression.max_pct) : "null") + ",\n";
    out += "    \"figures\": [\n";
    for (size_t f = 0; f < COMPARE_FIGURES; f++) {
        const QuantileEstimate &baseline = traces[0].figures.figures[f];
        const QuantileEstimate &estimate = traces[t].figures.figures[f];
        // The three conditions are kept apart: a figure can have a value but no interval, and a
        // change needs samples on both sides. compare_figure is called in every case, and
        // has_change keeps its numbers out of the output where they do not apply.
        const bool has_value = estimate.count != 0;
        const bool has_interval = estimate.ranks.exists;
        FigureChange change = compare_figure(baseline, estimate);
        const bool has_change = !is_baseline && has_value && baseline.count != 0;
        // A hit carries the index of its figure. Several hits on one figure, say for the
        // microsecond and the percent limit, would still give a single true.
        bool exceeded = false;
        for (const RegressionHit &hit : hits)
            exceeded = exceeded || hit.figure == f;
        out += "      {\"figure\": " + json_string(figure_compare_name(f));
        out += ", \"value_us\": " + json_number_or_null(has_value, estimate.value_us, "%.3f");
        // The bounds are converted to double only to go through the shared helper; %.0f prints
        // them without decimals.
        out += ", \"lower_us\": "
               + json_number_or_null(has_interval, static_cast<double>(estimate.lower_us), "%.0f");
        out += ", \"upper_us\": "
               + json_number_or_null(has_interval, static_cast<double>(estimate.upper_us), "%.0f");
        out += ", \"coverage\": "
               + json_number_or_null(has_interval, estimate.ranks.coverage, "%.4f");
        out += ", \"difference_us\": "
               + json_number_or_null(has_change, change.difference_us, "%.3f");
        // The percentage has a condition of its own, so difference_us can be a number while
        // difference_pct is null.
        out += ", \"difference_pct\": "
               + json_number_or_null(has_change && change.has_percent, change.difference_pct,
                                     "%.3f");
        out += ", \"verdict\": "
               + (is_baseline ? std::string("null")
                              : json_string(compare_verdict_text(change.verdict)));
        append_format(&out, ", \"exceeds_regression_limit\": %s}%s\n",
                      exceeded ? "true" : "false", f + 1 < COMPARE_FIGURES ? "," : "");
    }
    // No hits are not enough for a trace other than the baseline: if the comparison could judge
    // nothing, the result is false. The baseline has no hits and skips that test, so it gets true.
    const bool within = hits.empty()
                        && (is_baseline || !compare_judged_nothing(traces[0], traces[t], regression));
    append_format(&out, "    ],\n    \"within_regression_limits\": %s\n  }",
                  within ? "true" : "false");
    return out;
}

// Indents every line but empty ones by two spaces.
static std::string indented(const std::string &text)
{
    // The indent is written when the first character of a line arrives, not right after a line
    // feed, so nothing is added after the last one.
    std::string out;
    bool at_line_start = true;
    for (char c : text) {
        if (at_line_start && c != '\n')
            out += "  ";
        out += c;
        at_line_start = c == '\n';
    }
    return out;
}

// Each element is made as a complete object first and then shifted right as a whole, so the
// writers of members need not know how deep they are nested. An empty list gives an empty array.
std::string compare_json(const std::vector<TraceReport> &traces, bool has_baseline,
                         const RegressionLimits &regression)
{
    std::string out = "[\n";
    for (size_t t = 0; t < traces.size(); t++) {
        const TraceReport &trace = traces[t];
        // Without a baseline the comparison is null for each trace, and traces[0] is treated like
        // the rest.
        std::vector<std::string> members{
            report_json_members(trace.name, trace.summary, trace.histogram),
            "  \"label\": " + json_string(trace.label),
            "  \"comparison\": "
                + (has_baseline ? json_comparison(traces, t, regression) : "null")};
        // Without a system the key is left out altogether, unlike the comparison, which is written
        // as null.
        if (!trace.system_name.empty())
            members.push_back(system_json_member(trace));
        std::string element = report_json_object(members);
        // The element ends in a closing brace and a line feed, so exactly the line feed is
        // removed.
        element.pop_back();        // the array's own separators follow the element
        out += indented(element) + (t + 1 < traces.size() ? ",\n" : "\n");
    }
    return out + "]\n";
}

// Writes the member on one line. Names and values both go through json_string, and a system
// without facts gives an empty object.
std::string system_json_member(const TraceReport &trace)
{
    std::string out = "  \"system\": {\"file\": " + json_string(trace.system_name) + ", \"facts\": {";
    for (size_t i = 0; i < trace.system.size(); i++)
        out += (i == 0 ? "" : ", ") + json_string(trace.system[i].name) + ": "
               + json_string(trace.system[i].value);
    return out + "}}";
}

std::string soak_json_member(const SoakPopulation &population)
{
    std::string out = "  \"soak\": {\n";
    out += "    \"id\": " + json_string(population.soak_id) + ",\n";
    // "runs" is the pooled count and "manifest_runs" the length of the whole list, so the two may
    // differ.
    append_format(&out, "    \"runs\": %zu,\n    \"manifest_runs\": %zu,\n", population.pooled_runs,
                  population.runs.size());
    append_format(&out,
                  "    \"span_us\": %" PRIu64 ",\n    \"gaps\": %zu,\n    \"gap_total_us\": %" PRIu64
                  ",\n    \"gap_max_us\": %" PRIu64 ",\n    \"coverage_pct\": %.6f,\n",
                  population.span_us, population.gaps.size(), population.gap_total_us,
                  population.gap_max_us, population.coverage_pct);
    // The keys take their prefix from k_figure_columns[c], so the population's columns must stand
    // in the same order as the start of that table.
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        append_format(&out, "    \"%s_max_run\": ", k_figure_columns[c].flat_prefix);
        // An index outside the list means that no run holds the maximum, and the test also guards
        // the lookup. What is written is the run's own number from its entry, not the index.
        if (population.max_run[c] < population.runs.size())
            append_format(&out, "%zu,\n", population.runs[population.max_run[c]].entry.number);
        else
            out += "null,\n";
    }
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        append_format(&out, "    \"worst_%s\": [", k_figure_columns[c].flat_prefix);
        for (size_t i = 0; i < population.worst[c].size(); i++) {
            // period.run is an index into population.runs, and is again turned into the number of
            // the run's entry.
            const SoakPeriod &period = population.worst[c][i];
            append_format(&out,
                          "%s\n      {\"value_us\": %" PRId64 ", \"run\": %zu, \"line\": %zu, "
                          "\"wall_time_s\": %" PRIu64 "}",
                          i == 0 ? "" : ",", period.period.value_us,
                          population.runs[period.run].entry.number, period.period.line,
                          soak_wall_time_s(population, period));
        }
        // An empty list closes on the line it was opened on. The comma is right in both cases,
        // since "failed_runs" follows the last column.
        out += population.worst[c].empty() ? "],\n" : "\n    ],\n";
    }
    out += "    \"failed_runs\": [";
    // Tracks whether a failure has been written, because the loop skips runs without one. If only
    // the second and third of three runs failed, the second must not start with a comma. Still
    // true after the loop, it means an empty list.
    bool first = true;
    for (const SoakRun &run : population.runs) {
        const std::string why = soak_run_failure(run);
        if (why.empty())
            continue;
        append_format(&out, "%s\n      {\"run\": %zu, \"why\": %s}", first ? "" : ",",
                      run.entry.number, json_string(why).c_str());
        first = false;
    }
    out += first ? "]\n  }" : "\n    ]\n  }";
    return out;
}
