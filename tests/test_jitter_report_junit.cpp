#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "files.hpp"
#include "output/junit_report.hpp"
#include "process.hpp"
#include "read/trace_csv.hpp"
#include "report_tool.hpp"

namespace {

// The example of the tool's README: a jitter limit the trace meets, an execution time limit it
// exceeds, a number of periods it has.
TEST(jitter_report_junit, SmallFixtureGivesOneCasePerCheckWithItsFigures)
{
    TraceSummary summary =
        summarise(read_file(fixture("small.csv")), LimitsWanted{true, 7, true, 2000, true, 12});
    EXPECT_EQ(report_junit({junit_suite_of_trace("small.csv", summary)}),
              read_file(fixture("small.junit.xml")));
}

TEST(jitter_report_junit, WithoutLimitsOnlyTheTraceRulesAreACase)
{
    TraceSummary summary = summarise(read_file(fixture("small.csv")));
    std::string xml = report_junit({junit_suite_of_trace("small.csv", summary)});
    EXPECT_NE(xml.find("<testsuites name=\"jitter_report\" tests=\"1\" failures=\"0\" errors=\"0\" "
                       "skipped=\"0\">"),
              std::string::npos);
    EXPECT_EQ(count_of(xml, "<testcase "), 1u);
    EXPECT_NE(xml.find("name=\"trace_rules\">"), std::string::npos);
    EXPECT_EQ(count_of(xml, "<failure"), 0u);
}

TEST(jitter_report_junit, TraceBreakingARuleFailsTheRulesCaseAndSkipsEachLimit)
{
    std::string xml = report_junit({junit_suite_of_unreadable_trace(
        "t.csv", "t.csv:7: expected a timestamp of at least 5, found 4",
        LimitsWanted{true, 1, true, 2, true, 5})});
    EXPECT_NE(xml.find("tests=\"4\" failures=\"1\" errors=\"0\" skipped=\"3\">"),
              std::string::npos);
    EXPECT_NE(xml.find("name=\"trace_rules\">\n      <failure message=\"t.csv:7: expected a "
                       "timestamp of at least 5, found 4\"/>"),
              std::string::npos);
    EXPECT_NE(xml.find("name=\"max_jitter_us\">\n      <skipped "), std::string::npos);
    EXPECT_NE(xml.find("name=\"max_exec_us\">\n      <skipped "), std::string::npos);
    EXPECT_NE(xml.find("name=\"min_periods\">\n      <skipped "), std::string::npos);
    EXPECT_EQ(count_of(xml, "<testcase "), 4u);
}

// XML 1.0 can hold no control character but tab and line feed, and only UTF-8 here.
TEST(jitter_report_junit, MarkupControlCharactersAndStrayBytesInTheTextAreEscaped)
{
    std::string xml = report_junit({junit_suite_of_unreadable_trace(
        "a<b>&\"c'\xff", std::string("x\x01y<z>\n"), LimitsWanted{})});
    EXPECT_NE(xml.find("name=\"jitter_report a&lt;b&gt;&amp;&quot;c&apos;\\xff\""),
              std::string::npos);
    EXPECT_NE(xml.find("<failure message=\"x\\x01y&lt;z&gt;\\x0a\"/>"), std::string::npos);
    EXPECT_EQ(xml.find("a<b"), std::string::npos);
    EXPECT_EQ(xml.find('\x01'), std::string::npos);
}

// The executable: the file is written when the trace is fine and when it breaks a rule, before
// anything reaches standard output; a file that cannot be written is an error like any other.
TEST(jitter_report_junit, ToolWritesTheFileForGoodAndBrokenTracesAndFailsWhenItCannot)
{
    ScratchDir scratch;
    std::string xml = scratch.file("checks.xml");
    std::string small = fixture("small.csv");

    // Run beside the fixture, so that the trace's name is the one in the expected file.
    ChildLaunch launch = tool_launch({"--max-jitter-us", "7", "--max-exec-us", "2000",
                                      "--min-periods", "12", "--junit", xml, "small.csv"});
    launch.work_dir = fixture(".");
    ProcessResult run = run_process(launch);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(read_file(xml), read_file(fixture("small.junit.xml")));

    std::string broken = fixture("timestamp_backwards.csv");
    run = run_process(tool_launch({"--max-exec-us", "1", "--junit", xml, broken}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(read_file(xml).find("name=\"trace_rules\">\n      <failure message=\"" + broken + ":7: "),
              std::string::npos);
    EXPECT_NE(read_file(xml).find("name=\"max_exec_us\">\n      <skipped "), std::string::npos);

    // Several traces: a suite each, up to the first that breaks a rule.
    run = run_process(tool_launch({"--max-exec-us", "1", "--junit", xml, small, broken, small}));
    EXPECT_EQ(run.status, 1);
    std::string several = read_file(xml);
    EXPECT_EQ(count_of(several, "<testsuite "), 2u);
    EXPECT_NE(several.find("<testsuites name=\"jitter_report\" tests=\"4\" failures=\"2\" "
                           "errors=\"0\" skipped=\"1\">"),
              std::string::npos);

    // A copy of the trace, which a regression would overwrite, not the fixture itself.
    std::string trace = scratch.file("trace_jitter.csv");
    std::filesystem::copy_file(small, trace);
    const std::vector<std::string> unwritable[] = {
        {"--junit", scratch.file("missing/checks.xml"), trace},
        {"--junit", "/dev/full", trace},
        {"--junit", "", trace},
        {"--junit", trace, trace},
    };
    for (const std::vector<std::string> &args : unwritable) {
        SCOPED_TRACE("--junit '" + args[1] + "'");
        run = run_process(tool_launch(args));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("jitter_report: ", 0), 0u) << run.err;
    }
    // The trace read from standard input is as much a trace as one named.
    ChildLaunch from_stdin = tool_launch({"--junit", trace, "-"});
    from_stdin.in = stream_file(trace);
    run = run_process(from_stdin);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "jitter_report: --junit " + trace
                           + " is a trace to be read; try 'jitter_report --help'\n");
    EXPECT_EQ(read_file(trace), read_file(small));
}

} // namespace
