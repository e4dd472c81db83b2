#include "output/figure_table.hpp"

#include <algorithm>
#include <iterator>

#include "analysis/compare_quantiles.hpp"

const FigureColumn k_figure_columns[FIGURE_COLUMNS] = {
    {"exec", "execution_time", "execution time", "max_exec_us", &TraceSummary::exec},
    {"jitter", "jitter", "jitter", "max_jitter_us", &TraceSummary::jitter},
    {"lateness", "lateness", "lateness", "max_late_us", &TraceSummary::lateness},
};

const ColumnFigure k_column_figures[COLUMN_FIGURES] = {
    {FIGURE_SAMPLES, 0, "samples", "samples", "samples in the column"},
    {FIGURE_MIN, 0, "min", "min", "smallest sample, with the first line holding it"},
    {FIGURE_MEAN, 0, "mean", "mean", "arithmetic mean"},
    {FIGURE_STDDEV, 0, "stddev", "std dev", "population standard deviation"},
    {FIGURE_PERCENTILE, 0, "p50", "p50", "percentile, interpolated between the closest ranks"},
    {FIGURE_PERCENTILE, 1, "p90", "p90", "percentile, interpolated between the closest ranks"},
    {FIGURE_PERCENTILE, 2, "p99", "p99", "percentile, interpolated between the closest ranks"},
    {FIGURE_PERCENTILE, 3, "p99_9", "p99.9", "percentile, interpolated between the closest ranks"},
    {FIGURE_PERCENTILE, 4, "p99_99", "p99.99",
     "percentile, interpolated between the closest ranks"},
    {FIGURE_MAX, 0, "max", "max", "largest sample, with the first line holding it"},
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
    return static_cast<double>(column_figure_integer(samples, figure));
}

size_t column_figure_line(const SampleSummary &samples, const ColumnFigure &figure)
{
    return figure.kind == FIGURE_MIN ? samples.min_line
           : figure.kind == FIGURE_MAX ? samples.max_line
                                       : 0;
}

std::string figure_compare_name(size_t figure)
{
    const size_t level = figure % COMPARE_LEVELS;
    const ColumnFigure *row =
        std::find_if(std::begin(k_column_figures), std::end(k_column_figures),
                     [level](const ColumnFigure &candidate) {
                         return candidate.kind == FIGURE_PERCENTILE
                                && candidate.percentile == level;
                     });
    return std::string(k_figure_columns[figure / COMPARE_LEVELS].words) + " " + row->label;
}
