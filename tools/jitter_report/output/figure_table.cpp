/*
 * Holds the constant tables of column and whole-trace figures, and the functions that read one
 * figure out of a summary. A caller pairs a column's member pointer, which picks the SampleSummary
 * inside a TraceSummary, with a figure row, whose kind picks the value inside that SampleSummary.
 * Nothing here is computed from samples or changed at run time; the values come ready from the
 * summary.
 */
#include "output/figure_table.hpp"

#include <algorithm>
#include <iterator>

#include "analysis/compare_quantiles.hpp"
#include "read/soak_files.hpp"

// The row order is also an index: row n matches the bit 1u << n of the FIGURE_COLUMN_* masks, and
// figure_compare_name finds a column by division.
const FigureColumn k_figure_columns[FIGURE_COLUMNS] = {
    {"exec", "execution_time", "execution time", "max_exec_us", &TraceSummary::exec},
    {"jitter", "jitter", "jitter", "max_jitter_us", &TraceSummary::jitter},
    {"lateness", "lateness", "lateness", "max_late_us", &TraceSummary::lateness},
};

// A soak's files and forms name its columns by the table's.
static_assert(SOAK_COLUMNS == FIGURE_COLUMNS && SOAK_EXEC == 0 && SOAK_JITTER == 1
                  && SOAK_LATENESS == 2,
              "a soak's columns are the table's, in its order");

#define INTERPOLATED "percentile, interpolated between the two closest ranks"

// Five rows are not percentiles, which is the 5 in COLUMN_FIGURES. Removing a row without lowering
// that count still compiles, but leaves a zeroed last row that reads as FIGURE_SAMPLES with null
// names.
const ColumnFigure k_column_figures[COLUMN_FIGURES] = {
    {FIGURE_SAMPLES, 0, 0, "samples", "samples", "samples", "samples in the column"},
    {FIGURE_MIN, FIGURE_COLUMN_JITTER, 0, "min", "min", "us",
     "smallest sample, with the first line holding it"},
    {FIGURE_MEAN, 0, 0, "mean", "mean", "us", "arithmetic mean"},
    {FIGURE_STDDEV, 0, 0, "stddev", "std dev", "us", "population standard deviation"},
    {FIGURE_PERCENTILE, FIGURE_COLUMN_JITTER, 0, "p50", "p50", "us", INTERPOLATED},
    {FIGURE_PERCENTILE, 0, 1, "p90", "p90", "us", INTERPOLATED},
    {FIGURE_PERCENTILE, FIGURE_COLUMN_EXEC | FIGURE_COLUMN_JITTER, 2, "p99", "p99", "us",
     INTERPOLATED},
    {FIGURE_PERCENTILE, FIGURE_COLUMN_JITTER, 3, "p99_9", "p99.9", "us", INTERPOLATED},
    {FIGURE_PERCENTILE, 0, 4, "p99_99", "p99.99", "us", INTERPOLATED},
    {FIGURE_MAX, FIGURE_COLUMN_EXEC | FIGURE_COLUMN_JITTER, 0, "max", "max", "us",
     "largest sample, with the first line holding it"},
};

// Position matters: the first FIGURES_BEFORE_COLUMNS rows, period to duration, precede the
// columns' figures in the flat form, so a row inserted among them shifts that split.
const TraceFigure k_trace_figures[TRACE_FIGURES] = {
    {"period", "us", "period_us", "the cycle period overruns are counted against", false,
     [](const TraceSummary &) { return uint64_t{TRACE_PERIOD_US}; }},
    {"periods", "periods", "periods", "lines of the trace", true,
     [](const TraceSummary &s) { return uint64_t{s.periods}; }},
    {"duration", "us", "duration_us", "last minus first timestamp", false,
     [](const TraceSummary &s) { return s.duration_us; }},
    {"overruns", "periods", "overruns.count",
     "periods whose execution time exceeded the period or was negative", true,
     [](const TraceSummary &s) { return uint64_t{s.overrun_count}; }},
    {"late", "periods", "late.count", "periods whose jitter is above the late limit", false,
     [](const TraceSummary &s) { return uint64_t{s.late_count}; }},
    {"late-longest-run", "periods", "late.longest_run", "most late periods in a row", false,
     [](const TraceSummary &s) { return uint64_t{s.late_longest_run}; }},
};

bool column_figure_is_integer(const ColumnFigure &figure)
{
    return figure.kind == FIGURE_SAMPLES || figure.kind == FIGURE_MIN || figure.kind == FIGURE_MAX;
}

bool column_figure_has_line(const ColumnFigure &figure)
{
    return figure.kind == FIGURE_MIN || figure.kind == FIGURE_MAX;
}

int64_t column_figure_integer(const SampleSummary &samples, const ColumnFigure &figure)
{
    switch (figure.kind) {
    case FIGURE_SAMPLES:
        return static_cast<int64_t>(samples.count);
    case FIGURE_MIN:
        return samples.min_us;
    case FIGURE_MAX:
        return samples.max_us;
    case FIGURE_MEAN:
    case FIGURE_STDDEV:
    case FIGURE_PERCENTILE:
        break;
    }
    // A mean, deviation or percentile gives 0 here, not a rounded value; column_figure_is_integer
    // tells beforehand which figures are whole.
    return 0;
}

double column_figure_value(const SampleSummary &samples, const ColumnFigure &figure)
{
    switch (figure.kind) {
    case FIGURE_MEAN:
        return samples.mean_us;
    case FIGURE_STDDEV:
        return samples.stddev_us;
    case FIGURE_PERCENTILE:
        return samples.percentile_us[figure.percentile];
    case FIGURE_SAMPLES:
    case FIGURE_MIN:
    case FIGURE_MAX:
        break;
    }
    // Only the integer kinds get here, and column_figure_integer never calls back, so the two
    // cannot recurse.
    return static_cast<double>(column_figure_integer(samples, figure));
}

size_t column_figure_line(const SampleSummary &samples, const ColumnFigure &figure)
{
    // 0 stands for a figure that has no line, as column_figure_has_line tells.
    return figure.kind == FIGURE_MIN ? samples.min_line
           : figure.kind == FIGURE_MAX ? samples.max_line
                                       : 0;
}

std::string figure_compare_name(size_t figure)
{
    // Figures count through the levels of one column before the next: COMPARE_LEVELS + 1 has
    // remainder 1 and quotient 1, giving "jitter p90".
    const size_t level = figure % COMPARE_LEVELS;
    const ColumnFigure *row =
        std::find_if(std::begin(k_column_figures), std::end(k_column_figures),
                     [level](const ColumnFigure &candidate) {
                         // The kind must be tested too, since rows that are not percentiles also
                         // hold 0 in percentile and the samples row would match level 0 first.
                         return candidate.kind == FIGURE_PERCENTILE
                                && candidate.percentile == level;
                     });
    // The row is used without a check for the table's end, so each level below COMPARE_LEVELS
    // needs its percentile row, and figure must stay below FIGURE_COLUMNS * COMPARE_LEVELS.
    return std::string(k_figure_columns[figure / COMPARE_LEVELS].words) + " " + row->label;
}
