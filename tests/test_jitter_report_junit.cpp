#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "analysis/trace_summary.hpp"
#include "files.hpp"
#include "output/junit_output.hpp"
#include "process.hpp"
#include "read/trace_csv.hpp"
#include "report_tool.hpp"

namespace {

// The example of the tool's README: a jitter limit the trace meets, an execution time limit it
// exceeds, a number of periods it has.
TEST(JitterReportJunit, SmallFixtureGivesOneCasePerCheckWithItsFigures)
{
    TraceSummary summary =
        summarise(read_file(fixture("small.csv")), LimitsWanted{true, 7, true, 2000, true, 12, false, 0});
    EXPECT_EQ(report_junit({junit_suite_of_trace("small.csv", summary)}),
              read_file(fixture("small.junit.xml")));
}

TEST(JitterReportJunit, WithoutLimitsOnlyTheTraceRulesAreACase)
{
    TraceSummary summary = summarise(read_file(fixture("small.csv")));
    std::string xml = report_junit({junit_suite_of_trace("small.csv", summary)});
    EXPECT_NE(xml.find("<testsuites name=\"jitter_report\" tests=\"1\" failures=\"0\" errors=\"0\">"),
              std::string::npos);
    EXPECT_EQ(count_of(xml, "<testcase "), 1u);
    EXPECT_NE(xml.find("name=\"trace_rules\">"), std::string::npos);
    EXPECT_EQ(count_of(xml, "<failure"), 0u);
}

TEST(JitterReportJunit, TraceBreakingARuleFailsTheRulesCaseAndSkipsEachLimit)
{
    std::string xml = report_junit({junit_suite_of_unreadable_trace(
        "t.csv", "t.csv:7: expected a timestamp of at least 5, found 4",
        LimitsWanted{true, 1, true, 2, true, 5, false, 0})});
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
TEST(JitterReportJunit, MarkupControlCharactersAndStrayBytesInTheTextAreEscaped)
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
TEST(JitterReportJunit, ToolWritesTheFileForGoodAndBrokenTracesAndFailsWhenItCannot)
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
                           "errors=\"0\">"),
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
                           + " is the same file as the trace <stdin>; try 'jitter_report --help'\n");
    EXPECT_EQ(read_file(trace), read_file(small));
}

// Every JUnit file is XML 1.0 whatever the names in it, and passes the schema of what CI
// servers read (Jenkins' xUnit plugin, GitLab).
TEST(JitterReportJunitTool, FileIsValidXmlAndPassesTheCiSchemaForAnyInput)
{
    if (!xmllint_available())
        GTEST_SKIP() << "xmllint is missing (Debian package libxml2-utils)";
    ScratchDir scratch;
    const std::string schema = fixture("junit.xsd");
    const std::string small = read_file(fixture("small.csv"));
    // U+FFFF and U+FFFE are UTF-8 that XML 1.0 cannot hold, U+10FFFF it can.
    const std::string odd = scratch.file("a\xef\xbf\xbf" "b\xef\xbf\xbe" "c\xf4\x8f\xbf\xbf.csv");
    write_text(odd, small);
    // Its system's facts become the suite's properties, with what XML must escape.
    write_text(scratch.file("system.txt"), "kernel-release 6.1.0\nkernel-cmdline a<b&'\"c\n");
    const std::string broken = fixture("timestamp_backwards.csv");
    const std::string xml = scratch.file("checks.xml");
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"limits met and exceeded", {"--max-jitter-us", "7", "--max-exec-us", "2000", fixture("small.csv")}, 2},
        {"a trace that breaks a rule, its limits skipped", {"--max-exec-us", "1", broken}, 1},
        {"several traces", {"--min-periods", "1", fixture("small.csv"), odd}, 0},
        {"names outside XML 1.0", {"--label", "x\xef\xbf\xbe", odd}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--junit", xml};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run_tool(args).status, c.status);
        EXPECT_EQ(xml_faults(xml), "");
        EXPECT_EQ(xml_faults(xml, schema), "");
    }
    EXPECT_NE(read_file(xml).find("a\\xef\\xbf\\xbfb\\xef\\xbf\\xbec\xf4\x8f\xbf\xbf.csv"),
              std::string::npos)
        << read_file(xml);
    // The schema itself refuses what the file once had.
    const std::string old = scratch.file("old.xml");
    write_text(old, "<testsuites skipped=\"0\"></testsuites>\n");
    EXPECT_NE(xml_faults(old, schema), "");
}

// The file is written whole beside its place and renamed there, like the plot: a symbolic link at
// the target is replaced, never written through, and a failure leaves the previous file.
TEST(JitterReportJunitTool, ReplacesTheTargetWholeWithoutWritingThroughALink)
{
    ScratchDir scratch;
    const std::string elsewhere = scratch.file("elsewhere.txt");
    write_text(elsewhere, "keep me\n");
    const std::string xml = scratch.file("checks.xml");
    ASSERT_EQ(symlink(elsewhere.c_str(), xml.c_str()), 0);
    ProcessResult run = run_tool({"--junit", xml, fixture("small.csv")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(elsewhere), "keep me\n");
    struct stat st {};
    ASSERT_EQ(lstat(xml.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string first = read_file(xml);
    EXPECT_NE(first.find("<testsuites "), std::string::npos);

    // A trace that cannot be read still writes its file; one that cannot be written keeps the
    // old one, and nothing is left beside it.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0555), 0);
    if (access(scratch.path().c_str(), W_OK) != 0) {
        run = run_tool({"--junit", xml, "--min-periods", "1", fixture("small.csv")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("jitter_report: " + xml + ": cannot create a temporary file", 0),
                  0u)
            << run.err;
        EXPECT_EQ(read_file(xml), first);
    }
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    // Not a regular file: never replaced.
    run = run_tool({"--junit", "/dev/null", fixture("small.csv")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "jitter_report: /dev/null: not a regular file\n");
    struct stat null_stat {};
    ASSERT_EQ(stat("/dev/null", &null_stat), 0);
    EXPECT_TRUE(S_ISCHR(null_stat.st_mode));
    size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(scratch.path())) {
        (void)entry;
        entries++;
    }
    EXPECT_EQ(entries, 2u);
}

} // namespace
