/*
 * Builds the plain lines that scripts read, mostly by walking the shared figure tables instead of
 * naming each figure here. report_flat writes the trace figures placed before the columns, the
 * figures of each column, the remaining trace figures and then the checks. report_flat_lava_cases
 * walks the same tables in the same order and keeps the marked entries, so its names match those
 * of the report. The functions share no changing state and each returns its own string, which
 * leaves joining the parts in the right order to the caller.
 */
#include "output/flat_output.hpp"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <vector>

#include "output/figure_table.hpp"
#include "output/report_words.hpp"
#include "output/text_format.hpp"

// A limit's check by its key under "limits" in the JSON.
struct FlatCheckName {
    const char *key;
    const char *name;
};

// Entries are found by key, so their order here has no effect; the checks are printed in the order
// report_limit_verdicts gives them.
static const FlatCheckName k_flat_check_names[] = {
    {"max_jitter_us", "max-jitter"},
    {"max_exec_us", "max-exec"},
    {"min_periods", "min-periods"},
    {"max_late_us", "max-late"},
};

static const char *flat_check_name(const char *key)
{
    for (const FlatCheckName &check : k_flat_check_names) {
        if (strcmp(check.key, key) == 0)
            return check.name;
    }
    // A limit missing from the table is still printed, under its JSON key with underscores. The
    // pointer returned is then the caller's own, so it lasts only as long as `key` does.
    return key;
}

// Each figure of the table as "PREFIX-NAME VALUE UNIT", "-" for a column without samples.
static void append_column(std::string *out, const FigureColumn &column,
                          const SampleSummary &samples)
{
    for (const ColumnFigure &figure : k_column_figures) {
        append_format(out, "%s-%s ", column.flat_prefix, figure.name);
        // The sample count is a real figure even for an empty column and prints as 0; the column's
        // other figures have no value then and print "-".
        if (figure.kind != FIGURE_SAMPLES && samples.count == 0)
            *out += "-";
        else if (column_figure_is_integer(figure))
            append_format(out, "%" PRId64, column_figure_integer(samples, figure));
        else
            append_format(out, "%.3f", column_figure_value(samples, figure));
        append_format(out, " %s\n", figure.unit);
    }
}

static void append_trace_figure(std::string *out, const TraceFigure &figure,
                                const TraceSummary &summary)
{
    append_format(out, "%s %" PRIu64 " %s\n", figure.name, figure.value_of(summary), figure.unit);
}

std::string report_flat(const TraceSummary &summary)
{
    std::string out;
    for (size_t i = 0; i < FIGURES_BEFORE_COLUMNS; i++)
        append_trace_figure(&out, k_trace_figures[i], summary);
    // `column.samples` is a pointer to a member of TraceSummary, so this one loop serves each
    // column of the table.
    for (const FigureColumn &column : k_figure_columns)
        append_column(&out, column, summary.*column.samples);
    for (size_t i = FIGURES_BEFORE_COLUMNS; i < TRACE_FIGURES; i++)
        append_trace_figure(&out, k_trace_figures[i], summary);
    append_format(&out, "running-extremes %s\n", report_extremes_rule_key(summary.extremes_rule));
    // A constant: a summary to print stands for a trace that was read and kept the rules.
    // report_flat_unreadable writes the "fail" counterpart.
    out += "trace-rules pass\n";
    for (const LimitVerdict &verdict : report_limit_verdicts(summary))
        append_format(&out, "%s %s\n", flat_check_name(verdict.key), verdict.met ? "pass" : "fail");
    return out;
}

std::string report_flat_unreadable()
{
    // The period, the first figure, is the program's and needs no trace.
    std::string out;
    // The figure is computed from an empty summary, so entry 0 of the table has to stay one that
    // does not depend on the trace.
    append_trace_figure(&out, k_trace_figures[0], TraceSummary{});
    return out + "trace-rules fail\n";
}

std::string report_flat_lava_cases()
{
    std::string out;
    for (size_t i = 0; i < FIGURES_BEFORE_COLUMNS; i++) {
        if (k_trace_figures[i].is_lava_case)
            append_format(&out, "%s %s\n", k_trace_figures[i].name, k_trace_figures[i].unit);
    }
    for (size_t c = 0; c < FIGURE_COLUMNS; c++) {
        for (const ColumnFigure &figure : k_column_figures) {
            // Bit c of `lava_columns` marks the figure for column c: a value of 5 (binary 101)
            // selects columns 0 and 2.
            if ((figure.lava_columns & (1u << c)) != 0)
                append_format(&out, "%s-%s %s\n", k_figure_columns[c].flat_prefix, figure.name,
                              figure.unit);
        }
    }
    for (size_t i = FIGURES_BEFORE_COLUMNS; i < TRACE_FIGURES; i++) {
        if (k_trace_figures[i].is_lava_case)
            append_format(&out, "%s %s\n", k_trace_figures[i].name, k_trace_figures[i].unit);
    }
    return out;
}

std::string system_flat(const TraceReport &trace)
{
    std::string out;
    for (const SystemFact &fact : trace.system)
        append_format(&out, "system-%s %s\n", fact.name.c_str(),
                      text_printable(fact.value).c_str());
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
        // An index at or past the end means that no run holds the maximum: with 3 runs, an index
        // of 3 prints "-". Otherwise the line shows the run's own number, not its index. `max_run`
        // has to follow the order of k_figure_columns, as c indexes both.
        if (population.max_run[c] < population.runs.size())
            append_format(&out, "%s-max-run %zu\n", k_figure_columns[c].flat_prefix,
                          population.runs[population.max_run[c]].entry.number);
        else
            append_format(&out, "%s-max-run -\n", k_figure_columns[c].flat_prefix);
    }
    return out;
}
