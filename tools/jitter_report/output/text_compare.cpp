// The comparison of several traces as text: the table of their figures, the judged figures
// against the baseline, the regression gate.
#include "output/text_output.hpp"

#include <cinttypes>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "output/figure_table.hpp"
#include "output/report_words.hpp"
#include "output/text_format.hpp"

// A row of a text table: a label, then a cell per trace. A row of one cell is a heading, an empty
// row a blank line; neither takes part in the column widths.
typedef std::vector<std::string> TableRow;

// Width on a terminal: UTF-8 continuation bytes take no column.
static size_t text_width(const std::string &text)
{
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, which the mask
    // 0xC0 leaves as 0x80. The two-byte micro sign followed by "s" is 3 bytes and counts as 2.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first column left-aligned, the others right-aligned to their widest cell.
static std::string table_text(const std::vector<TableRow> &rows)
{
    // Two passes: the widths must be known from all rows before the first line can be padded.
    std::vector<size_t> widths;
    for (const TableRow &row : rows) {
        // A long heading would otherwise widen the first column for the whole table.
        if (row.size() < 2)
            continue;
        // Rows may differ in length; the vector grows to the longest and new columns start at
        // width 0.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); i++)
            widths[i] = std::max(widths[i], text_width(row[i]));
    }
    std::string out;
    for (const TableRow &row : rows) {
        std::string line = row.empty() ? "" : row[0];
        // The subtraction cannot go below zero, since the width is the largest over these same
        // rows. A table of headings alone has no widths, and this line is then not reached.
        if (row.size() >= 2)
            line += std::string(widths[0] - text_width(row[0]), ' ');
        for (size_t i = 1; i < row.size(); i++)
            line += "  " + std::string(widths[i] - text_width(row[i]), ' ') + row[i];
        // Padding and empty cells at the end would leave spaces there. An empty row becomes an
        // empty line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

// Declared apart from its definition because GCC does not take an attribute after the parameter
// list of a definition.
static std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A C variadic function for the printf format checks that its attribute gives every call.
static std::string format_text(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    std::string out;
    va_list args;
    // The argument list must be closed by va_end in this same function, so the text is built first
    // and returned after it.
    va_start(args, format);
    append_vformat(&out, format, args);
    va_end(args);
    return out;
}

static TableRow header_row(const std::vector<TraceReport> &traces)
{
    // The empty first cell stands above the labels, so that each trace's name falls over its own
    // column.
    TableRow row{""};
    std::transform(traces.begin(), traces.end(), std::back_inserter(row),
                   [](const TraceReport &trace) { return text_printable(trace.label); });
    return row;
}

// The rows of one column of samples, as the single report gives them: a row per figure of the
// table, an extreme's line on a row of its own.
static void append_sample_rows(std::vector<TableRow> *rows,
                               const std::vector<TraceReport> &traces,
                               SampleSummary TraceSummary::*column)
{
    // The labels go in first, one row each, and the cells are added to these rows trace by trace.
    // This index is where the rows of this column begin, as the table already holds others.
    const size_t first_rows = rows->size();
    for (const ColumnFigure &figure : k_column_figures) {
        rows->push_back({figure.label});
        // The same test decides below whether a second cell is added, and the two must agree for
        // the cells to land in their rows.
        if (column_figure_has_line(figure))
            rows->push_back({std::string(figure.label) + " line"});
    }
    for (const TraceReport &trace : traces) {
        const SampleSummary &s = trace.summary.*column;
        std::vector<std::string> cells;
        for (const ColumnFigure &figure : k_column_figures) {
            // Without samples a figure has no value, and the dashes must fill as many rows as it
            // has: two where a line goes with it, else one. The count of samples itself is still
            // shown, as 0.
            if (figure.kind != FIGURE_SAMPLES && s.count == 0) {
                cells.resize(cells.size() + (column_figure_has_line(figure) ? 2 : 1), "-");
                continue;
            }
            // Whole microseconds are printed as integers and the other figures with two decimals,
            // so a column of the table may hold both kinds.
            cells.push_back(column_figure_is_integer(figure)
                                ? format_text("%" PRId64 "", column_figure_integer(s, figure))
                                : format_text("%.2f", column_figure_value(s, figure)));
            if (column_figure_has_line(figure))
                cells.push_back(format_text("%zu", column_figure_line(s, figure)));
        }
        // Cell i belongs to the row i places after the first, which holds because both loops
        // follow k_column_figures in order.
        for (size_t i = 0; i < cells.size(); i++)
            (*rows)[first_rows + i].push_back(cells[i]);
    }
}

static std::string line_or_dash(size_t line)
{
    return line == 0 ? "-" : std::to_string(line);
}

// A limit's cell: met, exceeded in how many periods, or not met for want of samples.
static void append_limit_rows(std::vector<TableRow> *rows,
                              const std::vector<TraceReport> &traces, const char *option,
                              LimitCheck TraceSummary::*check)
{
    // Whether the row appears, and the limit in its label, come from the first trace alone. All
    // traces are taken to have been checked against the same limits, and there must be at least
    // one.
    const LimitCheck &first = traces[0].summary.*check;
    if (!first.is_set)
        return;
    TableRow row{format_text("limit %s %d us", option, first.limit_us)};
    for (const TraceReport &trace : traces) {
        const LimitCheck &c = trace.summary.*check;
        // Asked first: with no samples the exceeded count is 0 as well, and the limit would read
        // as met.
        if (c.samples == 0)
            row.push_back("NOT MET, no samples");
        else if (c.exceeded_count != 0)
            row.push_back(format_text("EXCEEDED in %zu", c.exceeded_count));
        else
            row.push_back("met");
    }
    rows->push_back(row);
}

static void append_periods_limit_row(std::vector<TableRow> *rows,
                                     const std::vector<TraceReport> &traces)
{
    // Like the other limits, the number in the label is the first trace's.
    const PeriodsCheck &first = traces[0].summary.periods_limit;
    if (!first.is_set)
        return;
    TableRow row{format_text("limit --min-periods %zu", first.min_periods)};
    std::transform(traces.begin(), traces.end(), std::back_inserter(row),
                   [](const TraceReport &trace) {
                       // Each trace is judged on its own number of periods; they are not added up.
                       return periods_limit_met(trace.summary.periods_limit, trace.summary.periods)
                                  ? "met"
                                  : "NOT MET";
                   });
    rows->push_back(row);
}

static std::string interval_text(const QuantileEstimate &estimate)
{
    // Three forms: a dash without samples, the value alone with a note when the ranks for an
    // interval do not exist, and else the value with its bounds, as in "50.00 [45, 55]". The
    // bounds are printed whole because they are samples themselves.
    if (estimate.count == 0)
        return "-";
    if (!estimate.ranks.exists)
        return format_text("%.2f [too few samples]", estimate.value_us);
    return format_text("%.2f [%" PRId64 ", %" PRId64 "]", estimate.value_us, estimate.lower_us, estimate.upper_us);
}

static std::string change_text(const FigureChange &change)
{
    // Without a percentage only the difference is given. The sign is always printed, so a rise of
    // 3 us reads "+3.00 us".
    if (!change.has_percent)
        return format_text("%+.2f us", change.difference_us);
    return format_text("%+.2f us (%+.1f %%)", change.difference_us, change.difference_pct);
}

static void append_comparison_rows(std::vector<TableRow> *rows,
                                   const std::vector<TraceReport> &traces)
{
    // This table is laid out apart from the first, so it needs its own row of labels.
    rows->push_back(header_row(traces));
    for (size_t f = 0; f < COMPARE_FIGURES; f++) {
        // The first trace is the baseline for each figure.
        const QuantileEstimate &baseline = traces[0].figures.figures[f];
        TableRow value{figure_compare_name(f)};
        TableRow change{"  change"};
        TableRow verdict{"  verdict"};
        for (size_t t = 0; t < traces.size(); t++) {
            const QuantileEstimate &estimate = traces[t].figures.figures[f];
            value.push_back(interval_text(estimate));
            // The baseline is not compared with itself, but it still gets a cell in both rows, or
            // the cells of the other traces would move one column to the left.
            if (t == 0) {
                change.push_back("baseline");
                verdict.push_back("");
                continue;
            }
            FigureChange c = compare_figure(baseline, estimate);
            // A difference needs samples on both sides; the verdict's words are given in either
            // case.
            change.push_back(estimate.count == 0 || baseline.count == 0 ? "-" : change_text(c));
            verdict.push_back(compare_verdict_text(c.verdict));
        }
        rows->push_back(value);
        rows->push_back(change);
        rows->push_back(verdict);
    }
    // Pointers to members let one loop read the three columns.
    const struct {
        const char *label;
        SampleSummary TraceSummary::*column;
    } maxima[] = {{"execution time max", &TraceSummary::exec},
                  {"jitter max", &TraceSummary::jitter},
                  {"lateness max", &TraceSummary::lateness}};
    for (const auto &maximum : maxima) {
        TableRow row{maximum.label};
        for (const TraceReport &trace : traces) {
            const SampleSummary &samples = trace.summary.*maximum.column;
            // The maxima get one row each with neither change nor verdict, as they take no part in
            // the judgement.
            row.push_back(samples.count == 0 ? "-" : format_text("%" PRId64, samples.max_us));
        }
        rows->push_back(row);
    }
}

static std::string regression_limit_text(bool by_percent, const RegressionLimits &regression)
{
    // Gives the option as the user writes it. The result is used in the report and in the
    // messages, so both name a limit alike.
    if (by_percent)
        return format_text("--max-regression-pct %d %%", regression.max_pct);
    return format_text("--max-regression-us %d us", regression.max_us);
}

// "jitter p99 64.00 us [60, 70] against the baseline's 50.00 us [45, 55], +14.00 us (+28.0 %)"
static std::string regression_detail(const std::vector<TraceReport> &traces, size_t t,
                                     size_t figure)
{
    // t is a trace other than the baseline and figure an index below COMPARE_FIGURES; neither is
    // checked. The bounds are printed as they are, so the text makes sense only for a figure that
    // has an interval in both traces.
    const QuantileEstimate &baseline = traces[0].figures.figures[figure];
    const QuantileEstimate &estimate = traces[t].figures.figures[figure];
    return format_text("%s %.2f us [%" PRId64 ", %" PRId64 "] against the baseline's %.2f us [%" PRId64 ", %" PRId64 "], %s",
                       figure_compare_name(figure).c_str(), estimate.value_us, estimate.lower_us,
                       estimate.upper_us, baseline.value_us, baseline.lower_us, baseline.upper_us,
                       change_text(compare_figure(baseline, estimate)).c_str());
}

static bool traces_within_limits(const std::vector<TraceReport> &traces)
{
    // One trace beyond a limit is enough to make this false.
    return std::all_of(traces.begin(), traces.end(), [](const TraceReport &trace) {
        return summary_within_limits(trace.summary);
    });
}

// The second table, against traces[0], and a line per regression limit or figure exceeding one.
static std::string comparison_text(const std::vector<TraceReport> &traces,
                                   const RegressionLimits &regression)
{
    std::string out = "\ncompared with the baseline " + text_printable(traces[0].label)
                      + ": value [95 % interval between two order statistics], change, verdict\n"
                        "(a change counts only when the intervals do not overlap; the maxima are "
                        "single samples, shown but not judged)\n";
    std::vector<TableRow> rows;
    append_comparison_rows(&rows, traces);
    out += table_text(rows);
    // Index 0 is the limit in microseconds and 1 the one in percent, the same as the loop variable
    // by_percent.
    const bool has[] = {regression.has_max_us, regression.has_max_pct};
    for (int by_percent = 0; by_percent < 2; by_percent++) {
        if (!has[by_percent])
            continue;
        std::string limit = "limit " + regression_limit_text(by_percent != 0, regression) + ": ";
        bool exceeded = false;
        for (size_t t = 1; t < traces.size(); t++) {
            // A trace with no figure to judge has no hits either, and would pass as met. It is
            // therefore reported as not met, and the flag keeps "met" from being printed.
            if (compare_judged_nothing(traces[0], traces[t], regression)) {
                out += limit + "NOT MET: no figure of " + text_printable(traces[t].label)
                       + " could be judged (too few samples)\n";
                exceeded = true;
            }
            for (const RegressionHit &hit : compare_regression_hits(traces, t, regression)) {
                // The hits of both limits come in one list, so each pass takes those of its own
                // kind. A figure beyond both limits is thus listed under each.
                if (hit.by_percent != (by_percent != 0))
                    continue;
                out += limit + "EXCEEDED by " + text_printable(traces[t].label) + " at "
                       + regression_detail(traces, t, hit.figure) + "\n";
                exceeded = true;
            }
        }
        // Said once for the limit, and only when no trace failed it.
        if (!exceeded)
            out += limit + "met\n";
    }
    // A gate that could not judge a figure names it rather than pass it in silence.
    for (size_t t = 1; t < traces.size() && (has[0] || has[1]); t++) {
        std::string unjudged;
        for (size_t f = 0; f < COMPARE_FIGURES; f++) {
            // The comparison is done again here for its verdict alone: no interval on either side
            // means the figure was not judged.
            if (compare_figure(traces[0].figures.figures[f], traces[t].figures.figures[f]).verdict
                == VERDICT_NO_INTERVAL)
                unjudged += std::string(unjudged.empty() ? "" : ", ") + figure_compare_name(f);
        }
        if (!unjudged.empty())
            append_format(&out, "not judged for too few samples: %s: %s (%zu of %d figures)\n",
                          text_printable(traces[t].label).c_str(), unjudged.c_str(),
                          COMPARE_FIGURES - compare_judged_figures(traces[0], traces[t]),
                          COMPARE_FIGURES);
    }
    return out;
}

std::string compare_summary_text(const std::vector<TraceReport> &traces, bool has_baseline,
                                 const RegressionLimits &regression)
{
    // The text is built in the order table, comparison with the baseline, systems, result. At
    // least one trace is needed, as the first one supplies the limits and labels.
    std::vector<TableRow> rows{header_row(traces)};
    // Each of these rows starts with its label and gets one cell per trace in the loop below. A
    // row left out there would be short, and its cells would no longer match the traces.
    TableRow names{"trace"}, periods{"periods"}, rule{"running columns"},
        first{"first timestamp us"}, last{"last timestamp us"}, duration{"duration us"},
        seconds{"duration s"};
    for (const TraceReport &trace : traces) {
        const TraceSummary &s = trace.summary;
        names.push_back(text_printable(trace.name));
        periods.push_back(format_text("%zu", s.periods));
        rule.push_back(report_extremes_rule_key(s.extremes_rule));
        // The cast makes the argument fit %llu on platforms where the 64-bit type is unsigned
        // long.
        first.push_back(format_text("%llu", static_cast<unsigned long long>(s.first_timestamp_us)));
        last.push_back(format_text("%llu", static_cast<unsigned long long>(s.last_timestamp_us)));
        duration.push_back(format_text("%llu", static_cast<unsigned long long>(s.duration_us)));
        seconds.push_back(format_text("%.3f", static_cast<double>(s.duration_us) / 1e6));
    }
    // The empty row at the end becomes a blank line before the columns of samples.
    rows.insert(rows.end(), {names, periods, rule, first, last, duration, seconds, {}});
    for (const FigureColumn &column : k_figure_columns) {
        // A row of one cell, hence a heading that does not widen the first column.
        rows.push_back(TableRow{std::string(column.words) + " us"});
        append_sample_rows(&rows, traces, column.samples);
        rows.push_back(TableRow{});
    }

    // Used in the label for all traces, so each must have counted its late periods against the
    // same limit.
    const int32_t late_limit_us = traces[0].summary.late_limit_us;
    TableRow overruns{format_text("overruns (execution time > %d us or negative)",
                                  TRACE_PERIOD_US)},
        overrun_line{"  first at line"}, negative{"  negative (a wrapped 32-bit time)"},
        late{format_text("late periods (jitter > %d us)", late_limit_us)},
        late_run{"  most in a row"}, late_run_line{"  from line"}, within{"within limits"};
    for (const TraceReport &trace : traces) {
        const TraceSummary &s = trace.summary;
        // The second and last line rows go through line_or_dash, since a trace without overruns or
        // late periods has no line to show.
        overruns.push_back(format_text("%zu", s.overrun_count));
        overrun_line.push_back(line_or_dash(s.overrun_first_line));
        negative.push_back(format_text("%zu", s.negative_exec_count));
        late.push_back(format_text("%zu", s.late_count));
        late_run.push_back(format_text("%zu", s.late_longest_run));
        late_run_line.push_back(line_or_dash(s.late_longest_run_line));
        within.push_back(summary_within_limits(s) ? "yes" : "no");
    }
    rows.insert(rows.end(), {overruns, overrun_line, negative, late, late_run, late_run_line});
    // A limit that was not given adds no row, so these calls need no test of their own. Their
    // order is the order of the rows.
    append_limit_rows(&rows, traces, "--max-jitter-us", &TraceSummary::jitter_limit);
    append_limit_rows(&rows, traces, "--max-exec-us", &TraceSummary::exec_limit);
    append_periods_limit_row(&rows, traces);
    append_limit_rows(&rows, traces, "--max-late-us", &TraceSummary::lateness_limit);
    const TraceSummary &first_summary = traces[0].summary;
    // Without any limit "within limits" would say yes for each trace and mean nothing, so the row
    // and its share in the result depend on this.
    const bool has_trace_limits = first_summary.jitter_limit.is_set
                                  || first_summary.exec_limit.is_set
                                  || first_summary.periods_limit.is_set
                                  || first_summary.lateness_limit.is_set;
    if (has_trace_limits)
        rows.push_back(within);
    std::string out = table_text(rows);
    // Regression limits mean something only against a baseline and are left out of account without
    // one.
    const bool has_regression = has_baseline && (regression.has_max_us || regression.has_max_pct);
    if (has_baseline)
        out += comparison_text(traces, regression);
    // Added with or without a baseline; it is empty when no trace has facts.
    out += system_compare_text(traces);
    // No result line when there was nothing to judge. Otherwise the traces must all be within
    // their own limits and, when there is a baseline, within those of regression too.
    if (has_trace_limits || has_regression) {
        bool pass = traces_within_limits(traces)
                    && (!has_baseline || compare_within_regression_limits(traces, regression));
        out += pass ? "result: PASS\n" : "result: FAIL\n";
    }
    return out;
}

std::string compare_histogram_text(const std::vector<TraceReport> &traces)
{
    std::string out;
    // The histograms follow one another, each after a blank line and under its trace's label.
    for (const TraceReport &trace : traces)
        out += "\n" + text_printable(trace.label) + ": " + report_histogram_text(trace.histogram);
    return out;
}

static const SystemFact *fact_named(const TraceReport &trace, const std::string &name)
{
    // A linear search, which takes the first fact of the name. Null tells the caller that this
    // trace lacks it.
    auto found = std::find_if(trace.system.begin(), trace.system.end(),
                              [&name](const SystemFact &fact) { return fact.name == name; });
    return found != trace.system.end() ? &*found : nullptr;
}

std::string system_compare_text(const std::vector<TraceReport> &traces)
{
    // Collects each name once, in the order met: traces with the facts a, b and b, c give a, b, c.
    // The output keeps that order.
    std::vector<std::string> names;
    for (const TraceReport &trace : traces)
        for (const SystemFact &fact : trace.system)
            if (std::find(names.begin(), names.end(), fact.name) == names.end())
                names.push_back(fact.name);
    if (names.empty())
        return "";
    std::string differing;
    for (const std::string &name : names) {
        std::vector<std::string> values;
        for (const TraceReport &trace : traces) {
            const SystemFact *fact = fact_named(trace, name);
            // One value per trace, in the order of the traces, so the index t below fits both
            // vectors.
            values.push_back(fact != nullptr ? fact->value : "-");
        }
        // Comparing each with the first is enough to know that they are all equal. With a single
        // trace this holds for every fact.
        if (std::all_of(values.begin(), values.end(),
                        [&values](const std::string &value) { return value == values[0]; }))
            continue;
        append_format(&differing, "  %s\n", name.c_str());
        for (size_t t = 0; t < traces.size(); t++)
            append_format(&differing, "    %s: %s\n", text_printable(traces[t].label).c_str(),
                          text_printable(values[t]).c_str());
    }
    // The number is of distinct names over all traces, not of facts in one of them.
    if (differing.empty())
        return "\nsystem: the same in every trace (" + std::to_string(names.size()) + " facts)\n";
    return "\nsystem: differs between the traces in\n" + differing;
}

std::string compare_regression_messages(const std::vector<TraceReport> &traces,
                                        const RegressionLimits &regression)
{
    // Stays empty when no limit is exceeded and each trace could be judged; otherwise it holds one
    // line per finding.
    std::string out;
    const bool has[] = {regression.has_max_us, regression.has_max_pct};
    for (size_t t = 1; t < traces.size(); t++) {
        for (int by_percent = 0; by_percent < 2; by_percent++) {
            // When nothing could be judged, each limit given gets its own line: two with both
            // options, one with either.
            if (has[by_percent] && compare_judged_nothing(traces[0], traces[t], regression))
                out += "jitter_report: " + text_printable(traces[t].name) + ": limit "
                       + regression_limit_text(by_percent != 0, regression)
                       + ": NOT MET: no figure could be judged against the baseline (too few "
                         "samples)\n";
        }
        // The hits already tell which limit they exceed, so they need no loop over the two kinds,
        // and both come in the order of the list.
        for (const RegressionHit &hit : compare_regression_hits(traces, t, regression)) {
            const QuantileEstimate &baseline = traces[0].figures.figures[hit.figure];
            const QuantileEstimate &estimate = traces[t].figures.figures[hit.figure];
            // The trace is named by its name here, while the report uses its label.
            out += "jitter_report: " + text_printable(traces[t].name) + ": ";
            // The last two fields are the change and the limit it went beyond, as in "by +14.00 us
            // (+28.0 %), above --max-regression-us 10 us".
            out += format_text(
                "%s %.2f us [%" PRId64 ", %" PRId64 "] is significantly worse than the baseline's %.2f us [%" PRId64 ", %" PRId64 "] "
                "by %s, above %s\n",
                figure_compare_name(hit.figure).c_str(), estimate.value_us,
                estimate.lower_us, estimate.upper_us, baseline.value_us, baseline.lower_us,
                baseline.upper_us,
                change_text(compare_figure(baseline, estimate)).c_str(),
                regression_limit_text(hit.by_percent, regression).c_str());
        }
    }
    return out;
}
