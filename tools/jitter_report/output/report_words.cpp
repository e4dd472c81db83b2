/*
 * Puts results into words: whether each given limit was met, which rule the running columns
 * follow, and what went wrong with a run of a soak. Limits become sentences in
 * report_limit_verdicts, and report_limit_failures keeps the ones not met. The functions work from
 * their arguments alone and share no state, so they can be called in any order.
 */
#include "output/report_words.hpp"

#include <cinttypes>

#include "output/text_format.hpp"

// The rule the running columns follow: its JSON value and its words in the summary.
struct ExtremesRuleWords {
    // These are string literals, so the pointers that report_extremes_rule_key and
    // report_extremes_rule_text return outlive the struct they are read from.
    const char *key;
    const char *text;
};

static ExtremesRuleWords extremes_rule_words(TraceExtremesRule rule)
{
    switch (rule) {
    case TRACE_EXTREMES_FIRST_SAMPLE:
        return {"first_sample", "the first sample sets both extremes"};
    case TRACE_EXTREMES_MAX0_MIN1:
        return {"max0_min1", "extremes that start at 0 and 1"};
    // Leaves the switch for the return below, which also answers for a value outside the cases
    // listed.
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
    // A column without samples is worded as not met instead of passing unchecked, so this comes
    // before the test of exceeded_count.
    if (check.samples == 0) {
        append_format(&out, "NOT MET, no %s sample to check it against in a trace of %zu lines",
                      column, summary.periods);
        return out;
    }
    if (check.exceeded_count == 0)
        return out + "met";
    append_format(&out, "EXCEEDED in %zu of %zu periods, first at line %zu", check.exceeded_count,
                  check.samples, check.first_line);
    size_t negative_count = negative_exceeds ? summary.negative_exec_count : 0;
    // The maximum is named only if some period broke the limit without being negative. With 4
    // exceeded and 1 negative, three ran too long and the worst is given; with 4 and 4 the maximum
    // broke nothing.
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
    if (periods_limit_met(summary.periods_limit, summary.periods))
        return out + "met";
    append_format(&out, "NOT MET, periods in the trace: %zu", summary.periods);
    return out;
}

std::vector<LimitVerdict> report_limit_verdicts(const TraceSummary &summary)
{
    std::vector<LimitVerdict> out;
    if (summary.jitter_limit.is_set)
        out.push_back({"max_jitter_us", limit_met(summary.jitter_limit),
                       summary.jitter_limit.first_line,
                       limit_sentence("--max-jitter-us", "jitter", summary.jitter_limit,
                                      summary.jitter, summary, false)});
    if (summary.exec_limit.is_set)
        out.push_back({"max_exec_us", limit_met(summary.exec_limit), summary.exec_limit.first_line,
                       limit_sentence("--max-exec-us", "execution time", summary.exec_limit,
                                      summary.exec, summary, true)});
    // The line is 0 because a shortfall of periods has no line to point at.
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

std::vector<LimitFailure> report_limit_failures(const TraceSummary &summary)
{
    std::vector<LimitFailure> out;
    // Reusing the verdicts keeps the order of the limits and the exact words of their sentences.
    for (const LimitVerdict &verdict : report_limit_verdicts(summary)) {
        if (!verdict.met)
            out.push_back({verdict.line, verdict.text});
    }
    return out;
}

const char *report_extremes_rule_key(TraceExtremesRule rule)
{
    return extremes_rule_words(rule).key;
}

const char *report_extremes_rule_text(TraceExtremesRule rule)
{
    return extremes_rule_words(rule).text;
}

// Returns an empty string for a run with nothing to report: it ended, left a summary and had exit
// status 0.
std::string soak_run_failure(const SoakRun &run)
{
    // Tested first, so that no exit status is quoted for a run that did not end.
    if (!run.entry.ended)
        return "did not end (the soak was cut while it ran); not pooled";
    std::string out;
    // A missing summary is reported even when the status is 0. With status 1, a run without a
    // summary reads "not pooled", while one with a summary reads as pooled, so a non-zero status
    // alone does not mean its samples were left out.
    if (!run.has_summary)
        append_format(&out, "left no readable trace (exit status %d); not pooled", run.entry.status);
    else if (run.entry.status != 0)
        append_format(&out, "exit status %d (pooled: its trace was saved)", run.entry.status);
    return out;
}
