#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/trace_summary.hpp"

// The figures of a trace's columns in one table that every form walks: the text's statistics
// table, the JSON's column objects, the flat names, the comparison's rows and judged figures, and
// JUnit's figures of a limited column. A new figure is one row here; the tests check that each
// form and the README show every row.

// The columns of samples, in the order every form gives them.
#define FIGURE_COLUMNS 3

struct FigureColumn {
    const char *flat_prefix;       // "exec": flat names "exec-p99"
    const char *json_key;          // "execution_time": its object in the JSON
    const char *words;             // "execution time": the text's heading, the comparison's
                                   // figure names, JUnit
    const char *limit_key;         // "max_exec_us": the key of the limit on it under "limits"
    SampleSummary TraceSummary::*samples;
};

extern const FigureColumn k_figure_columns[FIGURE_COLUMNS];

enum ColumnFigureKind {
    FIGURE_SAMPLES,
    FIGURE_MIN,
    FIGURE_MEAN,
    FIGURE_STDDEV,
    FIGURE_PERCENTILE,
    FIGURE_MAX,
};

// The columns of k_figure_columns as bits, for the figures a form shows of some columns only.
#define FIGURE_COLUMN_EXEC (1u << 0)
#define FIGURE_COLUMN_JITTER (1u << 1)
#define FIGURE_COLUMN_LATENESS (1u << 2)

// One figure of every column. The percentiles' names live here alone.
struct ColumnFigure {
    ColumnFigureKind kind;
    unsigned lava_columns;         // FIGURE_COLUMN_* bits: the columns whose figure is a test
                                   // case of the LAVA test, named and measured as in the flat form
    size_t percentile;             // FIGURE_PERCENTILE: index in k_summary_percentile_levels
    const char *name;              // "p99_9": the flat name after the column's prefix, and with
                                   // "_us" the JSON key (but "samples")
    const char *label;             // "p99.9": the text's and the comparison's row, and in the
                                   // comparison's figure names
    const char *unit;              // in the flat form: "us", or "samples" for the count
    const char *how;               // how it is computed, for the documentation
};

#define COLUMN_FIGURES (5 + SUMMARY_PERCENTILES)
extern const ColumnFigure k_column_figures[COLUMN_FIGURES];

// Whole numbers (the count and the extremes) as against means, deviations and percentiles.
bool column_figure_is_integer(const ColumnFigure &figure);
// The extremes carry the first line that holds them.
bool column_figure_has_line(const ColumnFigure &figure);
// The figure of samples; a whole number for the integer figures. samples.count must not be 0,
// except for FIGURE_SAMPLES.
int64_t column_figure_integer(const SampleSummary &samples, const ColumnFigure &figure);
double column_figure_value(const SampleSummary &samples, const ColumnFigure &figure);
size_t column_figure_line(const SampleSummary &samples, const ColumnFigure &figure);

// The figures of the whole trace, in the flat form before (the first FIGURES_BEFORE_COLUMNS) and
// after the columns' figures; the JSON holds each under json_key ("overruns.count": the member
// count of the object overruns), the text in its sentences.
struct TraceFigure {
    const char *name;              // the flat name
    const char *unit;
    const char *json_key;
    const char *how;
    bool is_lava_case;             // a test case of the LAVA test, as the columns' lava_columns
    uint64_t (*value_of)(const TraceSummary &summary);
};

#define TRACE_FIGURES 6
#define FIGURES_BEFORE_COLUMNS 3
extern const TraceFigure k_trace_figures[TRACE_FIGURES];

// The comparison's judged figures (analysis/compare_quantiles' order: the first COMPARE_LEVELS
// percentiles of each column) by name: "execution time p50" ... "lateness p99.9".
std::string figure_compare_name(size_t figure);
