#include "output/flat_output.hpp"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <vector>

#include "output/figure_table.hpp"
#include "output/report_output.hpp"
#include "output/text_format.hpp"

// A limit's check by its key under "limits" in the JSON.
struct FlatCheckName {
    const char *key;
    const char *name;
};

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
    return key;
}

// Each figure of the table as "PREFIX-NAME VALUE UNIT", "-" for a column without samples.
static void append_column(std::string *out, const FigureColumn &column,
                          const SampleSummary &samples)
{
    for (const ColumnFigure &figure : k_column_figures) {
        append_format(out, "%s-%s ", column.flat_prefix, figure.name);
        if (figure.kind == FIGURE_SAMPLES)
            append_format(out, "%zu samples\n", samples.count);
        else if (samples.count == 0)
            *out += "- us\n";
        else if (column_figure_is_integer(figure))
            append_format(out, "%" PRId64 " us\n", column_figure_integer(samples, figure));
        else
            append_format(out, "%.3f us\n", column_figure_value(samples, figure));
    }
}

static std::string flat_period()
{
    std::string out;
    append_format(&out, "period %d us\n", TRACE_PERIOD_US);
    return out;
}

std::string report_flat(const TraceSummary &summary)
{
    std::string out = flat_period();
    append_format(&out, "periods %zu periods\n", summary.periods);
    append_format(&out, "duration %llu us\n", static_cast<unsigned long long>(summary.duration_us));
    for (const FigureColumn &column : k_figure_columns)
        append_column(&out, column, summary.*column.samples);
    append_format(&out, "overruns %zu periods\n", summary.overrun_count);
    append_format(&out, "late %zu periods\n", summary.late_count);
    append_format(&out, "late-longest-run %zu periods\n", summary.late_longest_run);
    append_format(&out, "running-extremes %s\n", report_extremes_rule_key(summary.extremes_rule));
    out += "trace-rules pass\n";
    for (const LimitVerdict &verdict : report_limit_verdicts(summary))
        append_format(&out, "%s %s\n", flat_check_name(verdict.key), verdict.met ? "pass" : "fail");
    return out;
}

std::string report_flat_unreadable()
{
    return flat_period() + "trace-rules fail\n";
}
