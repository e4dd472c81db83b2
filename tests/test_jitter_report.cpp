#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "process.hpp"
#include "program_run.hpp"
#include "report_output.hpp"
#include "trace_csv.hpp"
#include "trace_summary.hpp"

namespace {

const std::string k_fixtures = JITTER_REPORT_FIXTURES;

std::string fixture(const std::string &name)
{
    return k_fixtures + "/" + name;
}

// A trace as the program writes it: one line per (execution time, jitter) pair, the running
// columns kept by the program's rules, and the jitter of the first three lines not sampled.
std::string trace_text(const std::vector<std::pair<int32_t, int32_t>> &periods)
{
    std::string text;
    uint64_t t_us = 1000000;
    bool has_exec = false;
    bool has_jitter = false;
    int32_t exec_max = 0, exec_min = 1, jitter_max = 0, jitter_min = 1;
    for (size_t i = 0; i < periods.size(); i++) {
        int32_t exec = periods[i].first;
        int32_t jitter = i < TRACE_CSV_JITTER_SKIP ? 0 : periods[i].second;
        exec_max = has_exec ? std::max(exec_max, exec) : exec;
        exec_min = has_exec ? std::min(exec_min, exec) : exec;
        has_exec = true;
        if (i >= TRACE_CSV_JITTER_SKIP) {
            jitter_max = has_jitter ? std::max(jitter_max, jitter) : jitter;
            jitter_min = has_jitter ? std::min(jitter_min, jitter) : jitter;
            has_jitter = true;
        }
        t_us += 2500 + jitter;
        text += std::to_string(t_us) + ", " + std::to_string(exec) + ", "
                + std::to_string(exec_max) + ", " + std::to_string(exec_min) + ", "
                + std::to_string(jitter) + ", " + std::to_string(jitter_max) + ", "
                + std::to_string(jitter_min) + "\n";
    }
    return text;
}

std::vector<TraceRecord> parse_ok(const std::string &text)
{
    std::vector<TraceRecord> records;
    TraceError error{};
    EXPECT_EQ(trace_csv_parse(text, &records, &error), 0) << error.line << ": " << error.expected;
    EXPECT_EQ(trace_csv_check(records, &error), 0) << error.line << ": " << error.expected;
    return records;
}

TraceSummary summarise(const std::string &text, LimitsWanted limits = LimitsWanted{})
{
    TraceSummary summary;
    summary_compute(parse_ok(text), limits, &summary);
    return summary;
}

// Runs the real executable with stdin from stdin_path, as a user's shell would; a non-empty
// path_env replaces PATH, which is how the tests hide gnuplot.
ProcessResult run_tool(const std::vector<std::string> &args,
                       const std::string &stdin_path = "/dev/null",
                       const std::string &path_env = "")
{
    ProcessSpec spec;
    spec.argv = {JITTER_REPORT_BIN};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    if (!path_env.empty())
        spec.env = {"PATH=" + path_env};
    spec.in = stream_file(stdin_path);
    return run_process(spec);
}

struct ParseErrorCase {
    const char *what;
    std::string text;
    size_t line;
    const char *expected;
};

const std::string k_line = "1000000, 50, 50, 50, 0, 0, 1\n";

TEST(jitter_report_parse, MalformedInputNamesTheLineAndWhatWasExpected)
{
    const ParseErrorCase cases[] = {
        {"empty file", "", 1, "expected at least one line, found an empty file"},
        {"six fields", k_line + "1002500, 50, 50, 50, 0, 0\n", 2,
         "expected 7 fields separated by \", \", found 6"},
        {"eight fields", k_line + "1002500, 50, 50, 50, 0, 0, 1, 9\n", 2,
         "expected 7 fields separated by \", \", found 8"},
        {"comma without space", "1000000,50,50,50,0,0,1\n", 1,
         "expected 7 fields separated by \", \", found 1"},
        {"empty line", k_line + "\n" + k_line, 2,
         "expected 7 fields separated by \", \", found an empty line"},
        {"not a number", "1000000, 50, 5x, 50, 0, 0, 1\n", 1,
         "expected a decimal number in column 3 (execution time max), found \"5x\""},
        {"empty field", "1000000, 50, 50, , 0, 0, 1\n", 1,
         "expected a decimal number in column 4 (execution time min), found nothing"},
        {"plus sign", "1000000, +50, 50, 50, 0, 0, 1\n", 1,
         "expected a decimal number in column 2 (execution time), found \"+50\""},
        {"negative timestamp", "-1, 50, 50, 50, 0, 0, 1\n", 1,
         "expected an unsigned decimal number in column 1 (timestamp), found \"-1\""},
        {"timestamp beyond 64 bits", "18446744073709551616, 50, 50, 50, 0, 0, 1\n", 1,
         "expected column 1 (timestamp) to fit an unsigned 64-bit integer, found "
         "\"18446744073709551616\""},
        {"jitter beyond 32 bits", "1000000, 50, 50, 50, 2147483648, 0, 1\n", 1,
         "expected column 5 (jitter) to fit a signed 32-bit integer, found \"2147483648\""},
        {"jitter below 32 bits", "1000000, 50, 50, 50, 0, 0, -2147483649\n", 1,
         "expected column 7 (jitter min) to fit a signed 32-bit integer, found \"-2147483649\""},
        {"missing final line feed", k_line + "1002500, 50, 50, 50, 0, 0, 1", 2,
         "expected a line feed at the end of the last line, found the end of the file"},
        {"CR LF line ends", k_line + "1002500, 50, 50, 50, 0, 0, 1\r\n", 2,
         "expected a line feed alone at the end of the line, found a carriage return before it"},
        {"CR inside a line", "1000000, 50,\r50, 50, 0, 0, 1\n", 1,
         "expected text, found a carriage return"},
        {"NUL byte", k_line + std::string("10025\0" "00, 50, 50, 50, 0, 0, 1\n", 30), 2,
         "expected text, found a NUL byte"},
        {"control byte quoted", "1000000, 50, 50, 50, 0, \x01, 1\n", 1,
         "expected a decimal number in column 6 (jitter max), found \"\\x01\""},
    };
    for (const ParseErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TraceRecord> records;
        TraceError error{};
        ASSERT_EQ(trace_csv_parse(c.text, &records, &error), -1);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.expected, c.expected);
    }
}

TEST(jitter_report_parse, ReadsTheExtremesOfEachFieldType)
{
    std::string text = "18446744073709551615, 2147483647, 2147483647, -2147483648, -2147483648, "
                       "0, 1\n";
    std::vector<TraceRecord> records;
    TraceError error{};
    ASSERT_EQ(trace_csv_parse(text, &records, &error), 0) << error.expected;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp_us, UINT64_MAX);
    EXPECT_EQ(records[0].exec_now_us, INT32_MAX);
    EXPECT_EQ(records[0].exec_min_us, INT32_MIN);
    EXPECT_EQ(records[0].jitter_now_us, INT32_MIN);
    EXPECT_EQ(records[0].jitter_min_us, 1);
}

struct CheckCase {
    const char *what;
    std::string text;
    size_t line;
    const char *expected;
};

TEST(jitter_report_check, RunningColumnsAndTimestampsFollowTheProgramsRules)
{
    const std::string good = read_file(fixture("small.csv"));
    auto with_line = [&good](size_t line, const std::string &replacement) {
        std::string text;
        size_t start = 0;
        for (size_t n = 1; start < good.size(); n++) {
            size_t end = good.find('\n', start) + 1;
            text += n == line ? replacement + "\n" : good.substr(start, end - start);
            start = end;
        }
        return text;
    };
    const CheckCase cases[] = {
        {"timestamp goes backwards", with_line(7, "1012502, 49, 3000, 47, -1, 4, -3"), 7,
         "expected a timestamp of at least 1012503 (the previous line's), found 1012502"},
        {"first execution time sets the max", with_line(1, "1000000, 50, 0, 50, 0, 0, 1"), 1,
         "expected column 3 (execution time max) to be 50 (the largest so far), found 0"},
        {"execution time min not the smallest", with_line(2, "1002500, 48, 50, 50, 0, 0, 1"), 2,
         "expected column 4 (execution time min) to be 48 (the smallest so far), found 50"},
        {"jitter sampled before line 4", with_line(3, "1005000, 52, 52, 48, 2, 0, 1"), 3,
         "expected column 5 (jitter) to be 0 (no jitter sample before line 4), found 2"},
        {"jitter max set before line 4", with_line(2, "1002500, 48, 50, 48, 0, 5, 1"), 2,
         "expected column 6 (jitter max) to be 0 (no sample yet), found 5"},
        {"jitter min not 1 before line 4", with_line(3, "1005000, 52, 52, 48, 0, 0, 0"), 3,
         "expected column 7 (jitter min) to be 1 (no sample yet), found 0"},
        {"first jitter sample sets the min", with_line(4, "1007497, 47, 52, 47, -3, -3, 1"), 4,
         "expected column 7 (jitter min) to be -3 (the smallest so far), found 1"},
        {"jitter max falls back", with_line(10, "1022516, 46, 3000, 46, 7, 4, -3"), 10,
         "expected column 6 (jitter max) to be 7 (the largest so far), found 4"},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TraceRecord> records;
        TraceError error{};
        ASSERT_EQ(trace_csv_parse(c.text, &records, &error), 0) << error.expected;
        ASSERT_EQ(trace_csv_check(records, &error), -1);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.expected, c.expected);
    }
}

TEST(jitter_report_check, AcceptsNegativeFirstJitterEqualTimestampsAndShortTraces)
{
    // A negative first sample is both extremes; a minimum of exactly 1 is kept like any other.
    parse_ok(trace_text({{5, 0}, {5, 0}, {5, 0}, {5, -7}, {5, 1}, {5, 3}, {5, 0}}));
    parse_ok(trace_text({{5, 0}, {5, 0}, {5, 0}, {5, 1}, {5, 5}}));
    parse_ok("1000000, 0, 0, 0, 0, 0, 1\n1000000, 3, 3, 0, 0, 0, 1\n");
}

struct PercentileCase {
    std::vector<int32_t> sorted;
    double level;
    double wanted;
};

TEST(jitter_report_summary, PercentilesInterpolateBetweenClosestRanks)
{
    const PercentileCase cases[] = {
        {{7}, 99.99, 7.0},
        {{1, 2, 3, 4}, 50.0, 2.5},
        {{1, 2, 3, 4}, 90.0, 3.7},
        {{10, 20}, 99.99, 19.999},
        {{-5, -3, -1, 0, 1, 2, 4, 7, 7}, 50.0, 1.0},
        {{-5, -3, -1, 0, 1, 2, 4, 7, 7}, 0.0, -5.0},
        {{-5, -3, -1, 0, 1, 2, 4, 7, 7}, 100.0, 7.0},
    };
    for (const PercentileCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "p" << c.level << " of " << c.sorted.size());
        EXPECT_NEAR(summary_percentile(c.sorted, c.level), c.wanted, 1e-9);
    }
}

TEST(jitter_report_summary, FiguresOfTheSmallFixture)
{
    TraceSummary s = summarise(read_file(fixture("small.csv")));
    EXPECT_EQ(s.periods, 12u);
    EXPECT_EQ(s.first_timestamp_us, 1000000u);
    EXPECT_EQ(s.last_timestamp_us, 1027512u);
    EXPECT_EQ(s.duration_us, 27512u);

    EXPECT_EQ(s.exec.count, 12u);
    EXPECT_EQ(s.exec.min_us, 46);
    EXPECT_EQ(s.exec.min_line, 10u);
    EXPECT_EQ(s.exec.max_us, 3000);
    EXPECT_EQ(s.exec.max_line, 6u);
    EXPECT_NEAR(s.exec.mean_us, 6008.0 / 12.0, 1e-9);
    const double exec_percentiles[] = {50.5, 2256.0, 2945.0, 2994.5, 2999.45};
    for (size_t i = 0; i < SUMMARY_PERCENTILES; i++)
        EXPECT_NEAR(s.exec.percentile_us[i], exec_percentiles[i], 1e-6) << i;

    // Jitter is sampled from line 4 on; lines count from the top of the file.
    EXPECT_EQ(s.jitter.count, 9u);
    EXPECT_EQ(s.jitter.min_us, -5);
    EXPECT_EQ(s.jitter.min_line, 11u);
    EXPECT_EQ(s.jitter.max_us, 7);
    EXPECT_EQ(s.jitter.max_line, 9u);
    EXPECT_NEAR(s.jitter.mean_us, 12.0 / 9.0, 1e-9);
    EXPECT_NEAR(s.jitter.percentile_us[0], 1.0, 1e-9);

    // 3000 us overran the 2500 us period; exactly 2500 us did not.
    EXPECT_EQ(s.overrun_count, 1u);
    EXPECT_EQ(s.overrun_first_line, 6u);
    EXPECT_EQ(s.late_limit_us, 0);
    EXPECT_EQ(s.late_count, 5u);
    EXPECT_EQ(s.late_longest_run, 2u);
    EXPECT_EQ(s.late_longest_run_line, 5u);
}

TEST(jitter_report_summary, StandardDeviationDividesByTheCount)
{
    TraceSummary s = summarise(
        trace_text({{2, 0}, {4, 0}, {4, 0}, {4, 0}, {5, 0}, {5, 0}, {7, 0}, {9, 0}}));
    EXPECT_DOUBLE_EQ(s.exec.mean_us, 5.0);
    EXPECT_DOUBLE_EQ(s.exec.stddev_us, 2.0);
}

TEST(jitter_report_summary, LimitsCountPeriodsStrictlyAboveThem)
{
    LimitsWanted limits{true, 3, true, 2500};
    TraceSummary s = summarise(read_file(fixture("small.csv")), limits);
    EXPECT_EQ(s.jitter_limit.exceeded_count, 3u);
    EXPECT_EQ(s.jitter_limit.first_line, 6u);
    EXPECT_EQ(s.exec_limit.exceeded_count, 1u);
    EXPECT_EQ(s.exec_limit.first_line, 6u);
    EXPECT_EQ(s.late_limit_us, 3);
    EXPECT_EQ(s.late_count, 3u);
    EXPECT_EQ(s.late_longest_run, 2u);
    EXPECT_EQ(s.late_longest_run_line, 9u);
    EXPECT_FALSE(summary_within_limits(s));

    limits = LimitsWanted{true, 7, true, 3000};
    EXPECT_TRUE(summary_within_limits(summarise(read_file(fixture("small.csv")), limits)));
}

TEST(jitter_report_summary, TraceTooShortForJitterHasNoJitterSamples)
{
    TraceSummary s = summarise(trace_text({{40, 0}, {41, 0}, {42, 0}}));
    EXPECT_EQ(s.exec.count, 3u);
    EXPECT_EQ(s.jitter.count, 0u);
    EXPECT_EQ(s.late_count, 0u);
    EXPECT_NE(report_summary_text("t", s).find("jitter us"), std::string::npos);
}

struct HistogramCase {
    int32_t width_us;
    size_t bins;
    int64_t first_bin_us;
    std::vector<uint64_t> counts;
    uint64_t underflow;
    uint64_t overflow;
};

TEST(jitter_report_histogram, BinsAreCentredOnZeroWithCountsOffBothEnds)
{
    // Jitter samples of small.csv: -3 2 4 -1 0 7 7 -5 1.
    const HistogramCase cases[] = {
        {1, 16, -8, {0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0, 2}, 0, 0},
        {1, 10, -5, {1, 0, 1, 0, 1, 1, 1, 1, 0, 1}, 0, 2},
        {1, 4, -2, {0, 1, 1, 1}, 2, 4},  // 2 is the end of the last bin: overflow
        {5, 3, -5, {3, 4, 2}, 0, 0},
        {2, 3, -2, {1, 2, 1}, 2, 3},
    };
    std::vector<TraceRecord> records = parse_ok(read_file(fixture("small.csv")));
    for (const HistogramCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width_us << " us x " << c.bins);
        Histogram h;
        histogram_compute(records, c.width_us, c.bins, &h);
        EXPECT_EQ(h.first_bin_us, c.first_bin_us);
        EXPECT_EQ(h.counts, c.counts);
        EXPECT_EQ(h.underflow_count, c.underflow);
        EXPECT_EQ(h.overflow_count, c.overflow);
    }
}

TEST(jitter_report_histogram, TextShowsTheNonEmptyStretchBetweenUnderflowAndOverflow)
{
    std::vector<TraceRecord> records = parse_ok(read_file(fixture("small.csv")));
    Histogram h;
    histogram_compute(records, 5, 10, &h);
    // Bars are 1 + 49 * log10(count) / log10(largest count) marks: 3 of 4 gives 1 + 38.8.
    EXPECT_EQ(report_histogram_text(h),
              "jitter histogram: 5 us bins, bars on a log scale of the count\n"
              "     from us     periods\n"
              "   underflow           0  (below -25 us)\n"
              "          -5           3  " + std::string(40, '#') + "\n"
              "           0           4  " + std::string(50, '#') + "\n"
              "           5           2  " + std::string(26, '#') + "\n"
              "    overflow           0  (at or above 25 us)\n");
}

TEST(jitter_report_output, JsonOfTheSmallFixtureKeepsItsSchema)
{
    std::string text = read_file(fixture("small.csv"));
    TraceSummary s;
    std::vector<TraceRecord> records = parse_ok(text);
    summary_compute(records, LimitsWanted{true, 3, false, 0}, &s);
    Histogram h;
    histogram_compute(records, 1, 13, &h);
    EXPECT_EQ(report_json("small.csv", s, h), read_file(fixture("small.json")));
}

TEST(jitter_report_output, JsonEscapesTheTraceNameAndWritesNullForMissingFigures)
{
    TraceSummary s = summarise(trace_text({{40, 0}}));
    Histogram h;
    histogram_compute(parse_ok(trace_text({{40, 0}})), 1, 2, &h);
    std::string json = report_json("a\"b\\c\n", s, h);
    EXPECT_NE(json.find("\"trace\": \"a\\\"b\\\\c\\u000a\""), std::string::npos);
    EXPECT_NE(json.find("\"jitter\": {\n    \"samples\": 0,\n    \"min_us\": null,"),
              std::string::npos);
    EXPECT_NE(json.find("\"max_jitter_us\": null"), std::string::npos);
}

TEST(jitter_report_tool, SummarisesATraceAndExitsZeroWithoutLimits)
{
    ProcessResult run = run_tool({fixture("small.csv")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string wanted = read_file(fixture("small.txt"));
    wanted.replace(wanted.find("small.csv"), strlen("small.csv"), fixture("small.csv"));
    EXPECT_EQ(run.out, wanted);
}

TEST(jitter_report_tool, ReadsStandardInput)
{
    ProcessResult run = run_tool({"--json", "-"}, fixture("small.csv"));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("\"trace\": \"<stdin>\""), std::string::npos);
    EXPECT_NE(run.out.find("\"periods\": 12,"), std::string::npos);
}

struct ExitCase {
    std::vector<std::string> args;
    int exit_status;
    const char *err;
};

TEST(jitter_report_tool, ExitStatusGatesOnLimits)
{
    const std::string small = fixture("small.csv");
    const ExitCase cases[] = {
        {{"--max-jitter-us", "7", "--max-exec-us", "3000", small}, 0, ""},
        {{"--max-jitter-us", "3", small},
         2,
         "jitter above --max-jitter-us 3 us in 3 of 9 periods, worst 7 us at line 9\n"},
        {{"--max-exec-us", "100", "--json", small},
         2,
         "execution time above --max-exec-us 100 us in 2 of 12 periods, worst 3000 us at line "
         "6\n"},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        std::string wanted_err = *c.err == '\0' ? "" : "jitter_report: " + small + ":6: " + c.err;
        EXPECT_EQ(run.err, wanted_err);
        EXPECT_FALSE(run.out.empty());
    }
}

TEST(jitter_report_tool, BadInputPrintsOneLineOnStandardErrorAndNothingOnStandardOutput)
{
    struct {
        const char *name;
        const char *message;
    } const cases[] = {
        {"empty.csv", "1: expected at least one line, found an empty file"},
        {"crlf.csv", "1: expected a line feed alone at the end of the line, found a carriage "
                     "return before it"},
        {"missing_final_newline.csv",
         "4: expected a line feed at the end of the last line, found the end of the file"},
        {"nul_byte.csv", "2: expected text, found a NUL byte"},
        {"inconsistent_exec_max.csv",
         "5: expected column 3 (execution time max) to be 55 (the largest so far), found 52"},
        {"timestamp_backwards.csv",
         "7: expected a timestamp of at least 1012503 (the previous line's), found 1012502"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = fixture(c.name);
        ProcessResult run = run_tool({"--max-jitter-us", "1000", path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + path + ":" + c.message + "\n");
    }
}

TEST(jitter_report_tool, UsageErrorsExitOneAndHelpExitsZero)
{
    const ExitCase cases[] = {
        {{}, 1, "jitter_report: expected a trace file (or - for standard input)\n"},
        {{"a.csv", "b.csv"}, 1, "jitter_report: expected one trace file, found several\n"},
        {{"--plot", "out.gif", "a.csv"},
         1,
         "jitter_report: --plot expects a file name ending in .png or .svg, found 'out.gif'\n"},
        {{"--max-jitter-us", "12us", "a.csv"},
         1,
         "jitter_report: --max-jitter-us expects a whole number from -2147483648 to 2147483647, "
         "found '12us'\n"},
        {{"--bin-width-us", "0", "a.csv"},
         1,
         "jitter_report: --bin-width-us expects a whole number from 1 to 2147483647, found '0'\n"},
        {{fixture("no_such_file.csv")},
         1,
         nullptr},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        EXPECT_EQ(run.out, "");
        if (c.err == nullptr) {
            EXPECT_EQ(run.err, "jitter_report: " + c.args[0]
                                   + ": cannot open: No such file or directory\n");
        } else {
            EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.err);
        }
    }
    ProcessResult help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: jitter_report [OPTION]... FILE\n", 0), 0u);
    EXPECT_EQ(help.err, "");
}

uint32_t big_endian_32(const std::string &bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

TEST(jitter_report_plot, PngIsAValidImageOfTheExpectedSize)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    ProcessResult run = run_tool({"--plot", png, fixture("small.csv")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string image = read_file(png);
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian_32(image, 16), 1000u);
    EXPECT_EQ(big_endian_32(image, 20), 1000u);
    EXPECT_EQ(image.substr(image.size() - 8, 4), "IEND");
}

TEST(jitter_report_plot, SvgHasTheExpectedSizeAndTitles)
{
    ScratchDir scratch;
    std::string svg_path = scratch.file("plot.SVG");
    ProcessResult run = run_tool({"--plot", svg_path, fixture("small.csv")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string svg = read_file(svg_path);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("width=\"1000\" height=\"1000\""), std::string::npos);
    EXPECT_NE(svg.find("Jitter histogram (1 us bins, log scale)"), std::string::npos);
    EXPECT_NE(svg.find("max 7 us (line 9)"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(jitter_report_plot, MissingGnuplotNamesThePackageAndLeavesNoFile)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    ProcessResult run =
        run_tool({"--plot", png, fixture("small.csv")}, "/dev/null", scratch.file("bin"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "jitter_report: " + png
                           + ": gnuplot not found: install the Debian package gnuplot-nox to draw "
                             "plots\n");
    EXPECT_NE(access(png.c_str(), F_OK), 0);
}

// A full trace written by the real program on the simulated device under its virtual clock, where
// a 300 us stall of message 1000 is the only disturbance: it makes period 1000 late by 300 us.
TEST(jitter_report_tool, GatesAFullSimulatorTraceOnTheStalledPeriod)
{
    if (!real_time_allowed())
        GTEST_SKIP() << "this process may not use SCHED_FIFO priority 55";
    ScratchDir scratch;
    ProgramRun program = start_program(
        scratch.path(), with_env({"SPI_SIM_CLOCK=virtual", "SPI_SIM_STALL=1000:300"}));
    ASSERT_EQ(wait_program(program), 0)
        << read_file(program.out_path) << read_file(program.err_path);
    std::string trace = scratch.file("trace_jitter.csv");
    std::string text = read_file(trace);
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    ASSERT_GT(text.size(), 2u * 1024 * 1024 - 100);

    ProcessResult pass = run_tool({"--json", "--max-jitter-us", "300", trace});
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_NE(pass.out.find("\"periods\": " + std::to_string(lines) + ","), std::string::npos);
    EXPECT_NE(pass.out.find("\"max_us\": 300,\n    \"max_line\": 1000\n"), std::string::npos);

    ProcessResult fail = run_tool({"--max-jitter-us", "299", trace});
    EXPECT_EQ(fail.status, 2);
    EXPECT_EQ(fail.err, "jitter_report: " + trace
                            + ":1000: jitter above --max-jitter-us 299 us in 1 of "
                            + std::to_string(lines - 3) + " periods, worst 300 us at line 1000\n");
}

// Inputs the fuzzer turned up (tests/fuzz_jitter_report.sh), kept as fuzz_*.csv fixtures: each
// must end in a verdict, never in a crash.
TEST(jitter_report_tool, FuzzFixturesEndInAnExitStatusNotACrash)
{
    ScratchDir scratch;
    size_t replayed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(k_fixtures)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("fuzz_", 0) != 0)
            continue;
        replayed++;
        const std::vector<std::string> runs[] = {
            {"--histogram", "--max-jitter-us", "0", entry.path().string()},
            {"--json", "--bin-width-us", "7", entry.path().string()},
            {"--plot", scratch.file(name + ".svg"), entry.path().string()},
        };
        for (const std::vector<std::string> &args : runs) {
            SCOPED_TRACE(name + " " + args[0]);
            ProcessResult run = run_tool(args);
            EXPECT_GE(run.status, 0) << run.err;
            EXPECT_LE(run.status, 2) << run.err;
        }
    }
    EXPECT_GE(replayed, 1u);
}

} // namespace
