/*
 * Turns one trace's summary into lines a script can split at blanks: the period, the counts, three
 * groups of sample figures, the late counts and last the checks. report_flat hands its string by
 * pointer to append_column once per group, so the order of the calls is the order of the lines.
 * report_flat_unreadable has no summary to draw on and shares just the first line, through
 * flat_period.
 */
#include "output/flat_output.hpp"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <vector>

#include "output/report_output.hpp"
#include "output/text_format.hpp"

// The names of a column's figures after its prefix, in the order they are printed; percentiles
// as the LAVA test names them (p99_9 for p99.9).
static const char *const k_flat_percentile_names[SUMMARY_PERCENTILES] = {"p50", "p90", "p99",
                                                                         "p99_9", "p99_99"};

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

// Looks the key up by content; a key without an entry is returned as it stands, so a limit missing
// from the table still gets its line, under its JSON name.
static const char *flat_check_name(const char *key)
{
    for (const FlatCheckName &check : k_flat_check_names) {
        if (strcmp(check.key, key) == 0)
            return check.name;
    }
    return key;
}

static void append_column(std::string *out, const char *prefix, const SampleSummary &samples)
{
    append_format(out, "%s-samples %zu samples\n", prefix, samples.count);
    // Without samples the same names follow in the same order with "-" as value, so a script finds
    // every line whether or not the column has data.
    if (samples.count == 0) {
        for (const char *figure : {"min", "mean", "stddev"})
            append_format(out, "%s-%s - us\n", prefix, figure);
        for (const char *figure : k_flat_percentile_names)
            append_format(out, "%s-%s - us\n", prefix, figure);
        append_format(out, "%s-max - us\n", prefix);
        return;
    }
    append_format(out, "%s-min %" PRId64 " us\n", prefix, samples.min_us);
    append_format(out, "%s-mean %.3f us\n", prefix, samples.mean_us);
    append_format(out, "%s-stddev %.3f us\n", prefix, samples.stddev_us);
    // Names and values are paired by index, so k_flat_percentile_names must keep the order of
    // percentile_us.
    for (size_t i = 0; i < SUMMARY_PERCENTILES; i++)
        append_format(out, "%s-%s %.3f us\n", prefix, k_flat_percentile_names[i],
                      samples.percentile_us[i]);
    append_format(out, "%s-max %" PRId64 " us\n", prefix, samples.max_us);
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
    append_column(&out, "exec", summary.exec);
    append_column(&out, "jitter", summary.jitter);
    append_column(&out, "lateness", summary.lateness);
    append_format(&out, "overruns %zu periods\n", summary.overrun_count);
    append_format(&out, "late %zu periods\n", summary.late_count);
    append_format(&out, "late-longest-run %zu periods\n", summary.late_longest_run);
    append_format(&out, "running-extremes %s\n", report_extremes_rule_key(summary.extremes_rule));
    // A summary exists just for a trace that kept the rules, so this check needs no test here.
    out += "trace-rules pass\n";
    for (const LimitVerdict &verdict : report_limit_verdicts(summary))
        append_format(&out, "%s %s\n", flat_check_name(verdict.key), verdict.met ? "pass" : "fail");
    return out;
}

std::string report_flat_unreadable()
{
    return flat_period() + "trace-rules fail\n";
}
