/*
 * Turns a trace's summary, or the fault that stopped its reading, into test cases, and writes
 * suites of them as JUnit XML. The two builders fill a JunitSuite each; report_junit adds up the
 * totals for the root element and then appends the suites in order. A case's state lies in its
 * strings alone: a failure or skipped text that is not empty decides both the counts and the
 * elements written. The builders leave the properties empty, so a caller with system facts has to
 * add them before report_junit runs.
 */
#include "output/junit_output.hpp"

#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "output/figure_table.hpp"
#include "output/report_words.hpp"
#include "output/text_format.hpp"

// Text for an XML attribute value or element content. Names and reasons go through
// text_printable first, so no control character is left that XML 1.0 cannot hold.
static std::string xml_text(const std::string &text)
{
    // Each character is replaced once and the output is not scanned again, so an ampersand that
    // belongs to an entity in the input is escaped too. Covering both quote marks lets one
    // function serve attributes and content.
    std::string out;
    for (char c : text_printable(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The cases that failed, or were skipped.
static size_t count_cases(const std::vector<JunitCase> &cases, std::string JunitCase::*result)
{
    // The pointer to member chooses which string is tested, so the same code counts failures and
    // skips.
    return static_cast<size_t>(std::count_if(cases.begin(), cases.end(),
                                             [result](const JunitCase &test_case) {
                                                 return !(test_case.*result).empty();
                                             }));
}

static void append_suite(std::string *out, const JunitSuite &suite)
{
    // The counts stand in the opening tag and so are needed before any case is written. Errors are
    // fixed at 0, because an unreadable trace is reported as a failure of its first case.
    size_t failures = count_cases(suite.cases, &JunitCase::failure);
    size_t skipped = count_cases(suite.cases, &JunitCase::skipped);
    // Escaped once here and used for the suite's name and for each case's classname, so it must
    // not be escaped again.
    std::string name = xml_text("jitter_report " + suite.trace_name);
    *out += "  <testsuite name=\"" + name + "\"";
    append_format(out, " tests=\"%zu\" failures=\"%zu\" errors=\"0\" skipped=\"%zu\">\n",
                  suite.cases.size(), failures, skipped);
    if (!suite.properties.empty()) {
        *out += "    <properties>\n";
        for (const SystemFact &fact : suite.properties)
            *out += "      <property name=\"" + xml_text(fact.name) + "\" value=\""
                    + xml_text(fact.value) + "\"/>\n";
        *out += "    </properties>\n";
    }
    for (const JunitCase &test_case : suite.cases) {
        *out += "    <testcase classname=\"" + name + "\" name=\"" + xml_text(test_case.name)
                + "\">\n";
        // A case with neither a failure nor a skipped text gets no such element, which is how
        // JUnit shows a pass.
        if (!test_case.failure.empty())
            *out += "      <failure message=\"" + xml_text(test_case.failure) + "\"/>\n";
        if (!test_case.skipped.empty())
            *out += "      <skipped message=\"" + xml_text(test_case.skipped) + "\"/>\n";
        if (!test_case.figures.empty())
            *out += "      <system-out>" + xml_text(test_case.figures) + "</system-out>\n";
        *out += "    </testcase>\n";
    }
    *out += "  </testsuite>\n";
}

std::string report_junit(const std::vector<JunitSuite> &suites)
{
    // The totals come from the same lists and the same count_cases as the suites' own numbers, so
    // they agree with them.
    size_t tests = 0;
    size_t failures = 0;
    for (const JunitSuite &suite : suites) {
        tests += suite.cases.size();
        failures += count_cases(suite.cases, &JunitCase::failure);
    }
    // The root carries no skipped count: the common schemas allow one on each suite alone.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    append_format(&out, "<testsuites name=\"jitter_report\" tests=\"%zu\" failures=\"%zu\" "
                        "errors=\"0\">\n",
                  tests, failures);
    for (const JunitSuite &suite : suites)
        append_suite(&out, suite);
    return out + "</testsuites>\n";
}

// The worst sample and the mean of the column a limit checks, after the limit's sentence.
static std::string column_figures(const char *what, const SampleSummary &samples)
{
    // The text starts with a semicolon because it is appended to a finished sentence. A column
    // without samples has no worst line or mean to name, so it says that instead.
    std::string out;
    if (samples.count == 0)
        append_format(&out, "; %s: no samples", what);
    else
        append_format(&out, "; %s: max %" PRId64 " us at line %zu, mean %.2f us over %zu periods", what,
                      samples.max_us, samples.max_line, samples.mean_us, samples.count);
    return out;
}

// "trace_rules" gets figures and no failure here, so it passes whenever this function is called. A
// trace that broke a rule has to go to junit_suite_of_unreadable_trace instead.
JunitSuite junit_suite_of_trace(const std::string &trace_name, const TraceSummary &summary)
{
    std::vector<JunitCase> cases;
    JunitCase rules;
    rules.name = "trace_rules";
    append_format(&rules.figures, "%zu periods over %llu us, every line well formed, timestamps "
                                  "in order, running columns consistent",
                  summary.periods, static_cast<unsigned long long>(summary.duration_us));
    cases.push_back(rules);
    for (const LimitVerdict &verdict : report_limit_verdicts(summary)) {
        JunitCase limit;
        limit.name = verdict.key;
        limit.figures = verdict.text;
        // The verdict's key is matched with each column's limit_key to find the samples the limit
        // was checked on. A key that no column carries keeps its sentence alone.
        for (const FigureColumn &column : k_figure_columns) {
            if (limit.name == column.limit_key)
                limit.figures += column_figures(column.words, summary.*column.samples);
        }
        // The failure repeats the verdict's sentence without the column figures, which stay in the
        // case's output.
        if (!verdict.met)
            limit.failure = verdict.text;
        cases.push_back(limit);
    }
    return JunitSuite{trace_name, cases, {}};
}

JunitSuite junit_suite_of_unreadable_trace(const std::string &trace_name, const std::string &fault,
                                           const LimitsWanted &limits)
{
    std::vector<JunitCase> cases;
    JunitCase rules;
    rules.name = "trace_rules";
    rules.failure = fault;
    cases.push_back(rules);
    // The braces below fill JunitCase in the order of its fields, so this reason has to stay in
    // fourth place, after two empty strings. Only limits that were asked for get a case; with
    // none, the suite holds just the failed "trace_rules".
    const char *not_checked = "not checked: the trace could not be read or breaks a rule";
    if (limits.has_max_jitter)
        cases.push_back(JunitCase{"max_jitter_us", "", "", not_checked});
    if (limits.has_max_exec)
        cases.push_back(JunitCase{"max_exec_us", "", "", not_checked});
    if (limits.has_min_periods)
        cases.push_back(JunitCase{"min_periods", "", "", not_checked});
    if (limits.has_max_late)
        cases.push_back(JunitCase{"max_late_us", "", "", not_checked});
    return JunitSuite{trace_name, cases, {}};
}
