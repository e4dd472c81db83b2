// The flat form for scripts (output/flat_output), from the library and through the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "files.hpp"
#include "output/flat_output.hpp"
#include "program_facts.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

// Compares the library's text and the tool's output with the same stored file, so the two cannot
// drift apart. The trace's jitter reaches 7, over the limit of 3, and a failed check makes the
// tool exit with 2 although the report is complete.
TEST(JitterReportFlat, SmallFixtureGivesEveryFigureThenEveryCheck)
{
    // The limits are pairs of a flag and a value. Only the first is switched on, matching
    // --max-jitter-us 3 in the run of the tool below.
    TraceSummary s = summarise(read_file(fixture("small.csv")),
                               LimitsWanted{true, 3, false, 0, false, 0, false, 0});
    EXPECT_EQ(report_flat(s), read_file(fixture("small.flat")));
    ProcessResult run = run_tool({"--flat", "--max-jitter-us", "3", fixture("small.csv")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, read_file(fixture("small.flat")));
}

// The limits are inclusive, and the cases sit on both sides of them: a longest execution time of
// 3000 passes 3000 and fails 2999, and 12 periods pass 12 and fail 13. The third case gives its
// options in another order than the checks are printed in, so the output order is fixed. One
// failed check is enough for status 2.
TEST(JitterReportFlat, ChecksFollowTheFiguresOnlyForTheLimitsGiven)
{
    const std::string small = fixture("small.csv");
    struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> checks; // the lines after running-extremes
    } const cases[] = {
        {{small}, 0, {"trace-rules pass"}},
        {{"--max-exec-us", "3000", small}, 0, {"trace-rules pass", "max-exec pass"}},
        {{"--min-periods", "13", "--max-exec-us", "2999", "--max-jitter-us", "7", small},
         2,
         {"trace-rules pass", "max-jitter pass", "max-exec fail", "min-periods fail"}},
        {{"--histogram", "--min-periods", "12", small},
         0,
         {"trace-rules pass", "min-periods pass"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--flat");
        ProcessResult run = run_tool(args);
        EXPECT_EQ(run.status, c.status);
        std::vector<std::string> lines = text_lines(run.out);
        // A match at position 0 means that the line starts with this name. The line marks the end
        // of the figures, and the checks are whatever follows it.
        auto checks = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.rfind("running-extremes ", 0) == 0;
        });
        // Has to stop the test on failure, since checks + 1 would otherwise step past the end.
        ASSERT_NE(checks, lines.end()) << run.out;
        // Compares the whole remainder, so an extra check for a limit that was not given fails as
        // well as a missing one.
        EXPECT_EQ(std::vector<std::string>(checks + 1, lines.end()), c.checks);
    }
}

// Scripts check which rule a trace's running columns follow, as they would read it in the JSON.
TEST(JitterReportFlat, RunningExtremesNamesTheRuleOfTheRunningColumns)
{
    ScratchDir dir;
    const std::string either = dir.file("either.csv");
    std::ofstream(either, std::ios::binary) << trace_text({{40, 0}, {42, 0}, {41, 0}, {43, 2}});
    struct {
        std::string trace;
        const char *line;
    } const cases[] = {
        {fixture("small.csv"), "running-extremes first_sample"},
        {fixture("extremes_from_0_and_1.csv"), "running-extremes max0_min1"},
        {either, "running-extremes either"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.trace);
        ProcessResult run = run_tool({"--flat", c.trace});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = text_lines(run.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << run.out;
    }
}

TEST(JitterReportFlat, ColumnWithoutSamplesHasADashForEachFigure)
{
    ScratchDir dir;
    const std::string path = dir.file("short.csv");
    std::ofstream(path, std::ios::binary) << trace_text({{40, 0}, {42, 0}});
    ProcessResult run = run_tool({"--flat", path});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = text_lines(run.out);
    const std::vector<std::string> jitter(lines.begin() + 13, lines.begin() + 23);
    EXPECT_EQ(jitter, (std::vector<std::string>{
                          "jitter-samples 0 samples", "jitter-min - us", "jitter-mean - us",
                          "jitter-stddev - us", "jitter-p50 - us", "jitter-p90 - us",
                          "jitter-p99 - us", "jitter-p99_9 - us", "jitter-p99_99 - us",
                          "jitter-max - us"}));
    EXPECT_EQ(lines.at(3), "exec-samples 2 samples");
    EXPECT_EQ(lines.at(12), "exec-max 42 us");
}

// Three different failures, malformed text, a broken rule and a file that cannot be opened, must
// look the same to a script. The jitter limit given has no line of its own because there are no
// figures to check it against. Status 1 sets this apart from a failed limit, which is 2.
TEST(JitterReportFlat, UnreadableTraceGivesTheFailedRulesCheckAndExitsOne)
{
    for (const char *name : {"nul_byte.csv", "timestamp_backwards.csv", "no_such_file.csv"}) {
        SCOPED_TRACE(name);
        ProcessResult run = run_tool({"--flat", "--max-jitter-us", "5", fixture(name)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "period " + std::to_string(TEST_PERIOD_US) + " us\ntrace-rules fail\n");
        // The reason goes to the error stream as exactly one line, leaving the standard output to
        // the two lines above.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// Wrong combinations of options are refused before anything is reported: standard output stays
// empty and the error ends with the pointer to --help. A baseline counts as a second trace.
TEST(JitterReportFlat, OneTraceAndNotWithJson)
{
    const std::string small = fixture("small.csv");
    struct {
        std::vector<std::string> args;
        const char *error;
    } const cases[] = {
        {{"--flat", small, small}, "--flat reports one trace, found several"},
        {{"--flat", "--baseline", small, small}, "--flat reports one trace, found several"},
        {{"--json", "--flat", small},
         "--flat and --json are two forms of the report: expected one of them"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("jitter_report: ") + c.error
                               + "; try 'jitter_report --help'\n");
    }
}

// Scripts rely on the names: each one the form prints is documented in the README's table.
TEST(JitterReportFlat, EveryNameIsInTheReadmeTable)
{
    const std::string readme = read_file(report_document("README.md"));
    size_t section = readme.find("\n## Flat form for scripts\n");
    ASSERT_NE(section, std::string::npos);
    // Cuts out the section up to the next heading of the same level. The search starts at section
    // + 1 so that it does not find the section's own heading again.
    const std::string table = readme.substr(section, readme.find("\n## ", section + 1) - section);
    // Three limits are switched on so that the names of their checks are printed too. The lines
    // for an unreadable trace are added below to cover that form as well.
    TraceSummary s = summarise(read_file(fixture("small.csv")),
                               LimitsWanted{true, 3, true, 10, true, 5, false, 0});
    for (const std::string &line : text_lines(report_flat(s) + report_flat_unreadable())) {
        std::string name = line.substr(0, line.find(' '));
        SCOPED_TRACE(name);
        // The backticks make this a match of the whole name: without them jitter-p99 would be
        // found inside jitter-p99_9.
        EXPECT_NE(table.find("`" + name + "`"), std::string::npos);
    }
}

// The LAVA test reports the figures --lava-cases lists as its measurements: each a figure of the
// flat form, with its unit and in its order, and each in the LAVA test's README and in this
// tool's.
TEST(JitterReportFlat, LavaCasesAreFiguresOfTheFlatFormInItsOrder)
{
    const std::vector<std::string> flat =
        text_lines(report_flat(summarise(read_file(fixture("small.csv")))));
    const std::vector<std::string> cases = text_lines(report_flat_lava_cases());
    // An empty list would skip the loop below and pass without checking anything.
    ASSERT_FALSE(cases.empty());
    const std::string lava_readme = read_file(report_document("../../lava/README.md"));
    const std::string readme = read_file(report_document("README.md"));
    // Kept across the loop: each search starts from the previous match, so a case listed out of
    // the flat form's order is not found.
    auto line = flat.begin();
    for (const std::string &lava_case : cases) {
        SCOPED_TRACE(lava_case);
        const std::string name = lava_case.substr(0, lava_case.find(' '));
        const std::string unit = lava_case.substr(lava_case.find(' ') + 1);
        line = std::find_if(line, flat.end(), [&name](const std::string &figure) {
            // The space after the name keeps jitter-p99 from matching the line of jitter-p99_9.
            return figure.rfind(name + " ", 0) == 0;
        });
        ASSERT_NE(line, flat.end()) << "not in the flat form, or out of its order";
        // The unit is the last word of a figure's line, after the name and the value, while a case
        // line holds only name and unit.
        EXPECT_EQ(line->substr(line->rfind(' ') + 1), unit);
        EXPECT_NE(lava_readme.find("`" + name + "`"), std::string::npos);
        // This README must show name and unit together in one pair of backticks. The LAVA one
        // needs only the name.
        EXPECT_NE(readme.find("`" + lava_case + "`"), std::string::npos);
    }
    // The option works without a trace and prints the library's list unchanged.
    ProcessResult run = run_tool({"--lava-cases"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, report_flat_lava_cases());
    EXPECT_EQ(run.err, "");
}

} // namespace
