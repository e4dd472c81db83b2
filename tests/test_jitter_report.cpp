/*
 * Tests the jitter report from its parts up to the finished command-line tool. Some tests call the
 * library: a trace text is parsed into records, checked against the rules for running columns and
 * timestamps, summarised or put in a histogram, and rendered as text, JSON or flat lines. Others
 * start the executable through run_tool and compare exit status, standard output and standard
 * error. Inputs come from fixture files or from trace_text, which builds a consistent trace from
 * pairs of execution time and jitter. The tool's exit status is 0 for a report within its limits,
 * 1 for an error and 2 for a limit not met.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/trace_summary.hpp"
#include "output/flat_output.hpp"
#include "output/report_output.hpp"
#include "output/text_format.hpp"
#include "process.hpp"
#include "program_run.hpp"
#include "read/trace_csv.hpp"

namespace {

const std::string k_fixtures = JITTER_REPORT_FIXTURES;

std::string fixture(const std::string &name)
{
    return k_fixtures + "/" + name;
}

// Running extremes kept by one of the two rules: the program's (the first sample sets both), or
// running extremes that start at 0 and 1 (a minimum of exactly 1 replaced by the next sample).
void widen(TraceExtremesRule rule, bool *has_sample, int32_t *max, int32_t *min, int32_t sample)
{
    // The first branch needs the caller's starting values of 0 and 1 and does not look at
    // has_sample. A first sample of -1000 leaves the maximum at 0 there, while the other branch
    // sets both extremes to -1000. With samples 1, 5, 2 the minimum runs 1, 5, 2 there and stays 1
    // in the other.
    if (rule == TRACE_EXTREMES_MAX0_MIN1) {
        *max = std::max(*max, sample);
        *min = *min == 1 || sample < *min ? sample : *min;
    } else {
        *max = *has_sample ? std::max(*max, sample) : sample;
        *min = *has_sample ? std::min(*min, sample) : sample;
    }
    *has_sample = true;
}

// A trace as a writer writes it: one line per (execution time, jitter) pair, the running columns
// kept by the writer's rule, and the jitter of the first three lines not sampled.
std::string trace_text(const std::vector<std::pair<int32_t, int32_t>> &periods,
                       TraceExtremesRule rule = TRACE_EXTREMES_FIRST_SAMPLE)
{
    std::string text;
    uint64_t t_us = 1000000;
    bool has_exec = false;
    bool has_jitter = false;
    int32_t exec_max = 0, exec_min = 1, jitter_max = 0, jitter_min = 1;
    for (size_t i = 0; i < periods.size(); i++) {
        int32_t exec = periods[i].first;
        int32_t jitter = i < TRACE_CSV_JITTER_SKIP ? 0 : periods[i].second;
        widen(rule, &has_exec, &exec_max, &exec_min, exec);
        if (i >= TRACE_CSV_JITTER_SKIP)
            widen(rule, &has_jitter, &jitter_max, &jitter_min, jitter);
        // The timestamp advances by the 2500 us period plus the jitter, so it agrees with the
        // jitter column: a jitter of -3 gives a step of 2497 us.
        t_us += 2500 + jitter;
        text += std::to_string(t_us) + ", " + std::to_string(exec) + ", "
                + std::to_string(exec_max) + ", " + std::to_string(exec_min) + ", "
                + std::to_string(jitter) + ", " + std::to_string(jitter_max) + ", "
                + std::to_string(jitter_min) + "\n";
    }
    return text;
}

// Runs parser and rule check together and records a failure with line and reason if either refuses
// the text. It uses EXPECT because an ASSERT cannot return from a function with a result, so the
// caller goes on with whatever records were stored.
std::vector<TraceRecord> parse_ok(const std::string &text, TraceExtremesRule *rule = nullptr)
{
    std::vector<TraceRecord> records;
    TraceExtremesRule found = TRACE_EXTREMES_EITHER;
    TraceError error{};
    EXPECT_EQ(trace_csv_validate(text, &records, &found, &error), 0)
        << error.line << ": " << error.expected;
    if (rule != nullptr)
        *rule = found;
    return records;
}

// Takes a text through validation to a summary. The rule that validation finds is handed on to
// summary_compute, so a trace under either rule can be summarised.
TraceSummary summarise(const std::string &text, LimitsWanted limits = LimitsWanted{})
{
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    std::vector<TraceRecord> records = parse_ok(text, &rule);
    TraceSummary summary;
    summary_compute(records, rule, limits, &summary);
    return summary;
}

// Runs the real executable with stdin from stdin_path, as a user's shell would; a non-empty
// path_env replaces PATH, which is how the tests hide gnuplot.
ProcessResult run_tool(const std::vector<std::string> &args,
                       const std::string &stdin_path = "/dev/null",
                       const std::string &path_env = "")
{
    ChildLaunch launch;
    launch.argv = {JITTER_REPORT_BIN};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    // An empty path_env adds no entry, so the child keeps the PATH of the test process. Standard
    // input comes from /dev/null unless a test gives a file, which means that a tool that reads it
    // sees the end at once instead of waiting on a terminal.
    if (!path_env.empty())
        launch.env = {"PATH=" + path_env};
    launch.in = stream_file(stdin_path);
    return run_process(launch);
}

std::string repeated(const std::string &text, size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; i++)
        out += text;
    return out;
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
    // The 98-character bound is the longest possible line: 20 digits of timestamp, six fields of
    // up to 11 characters and six separators of 2, 20 + 66 + 12. The NUL case splits its literal
    // after the \0 so that the digits that follow are not read into the octal escape, and passes
    // the length 30 because a plain C string would end at the NUL.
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
        {"line longer than the program writes", k_line + std::string(99, '1') + "\n" + k_line, 2,
         "expected at most 98 characters before the line feed, found more"},
        {"NUL byte beyond the longest line", k_line + std::string(120, '1') + '\0' + "\n", 2,
         "expected at most 98 characters before the line feed, found more"},
        // k_line is 29 bytes: 72320 of them fill the program's 2097280-byte buffer exactly.
        {"more than the largest trace", repeated(k_line, 72321), 72321,
         "expected at most 2097280 bytes (the largest trace the program writes), found more"},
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

TEST(jitter_report_parse, ReadsATraceOfTheLargestSize)
{
    std::vector<TraceRecord> records;
    TraceError error{};
    // The counterpart of the last malformed case: 72320 lines of 29 bytes make exactly 2097280
    // bytes, which is still accepted, and one line more is not.
    EXPECT_EQ(trace_csv_parse(repeated(k_line, 72320), &records, &error), 0) << error.expected;
    EXPECT_EQ(records.size(), 72320u);
}

// Reading stops just after the first byte that cannot belong to a trace, so that neither
// /dev/zero nor an endless stream of lines makes the text grow without bound.
TEST(jitter_report_read, StopsAfterTheFirstByteThatCannotBelongToATrace)
{
    struct {
        const char *what;
        std::string input;
        size_t read_size;
    } const cases[] = {
        {"whole trace", k_line + k_line, 2 * k_line.size()},
        {"NUL byte", k_line + std::string("10\0", 3) + "0, 1, 1\n" + k_line, k_line.size() + 3},
        {"over-long line", k_line + std::string(200, '7') + "\n" + k_line, k_line.size() + 99},
        {"longest line", std::string(98, '7') + "\n" + k_line, 99 + k_line.size()},
    };
    ScratchDir scratch;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = scratch.file("input.csv");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.input;
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string text;
        // Stopping early is no read error: the result is 0 here and the verdict on the content is
        // left to the parser.
        EXPECT_EQ(trace_csv_read(fd, &text), 0);
        close(fd);
        EXPECT_EQ(text, c.input.substr(0, c.read_size));

        // The same input in reads of 7 bytes, so that lines and the stop cross their ends.
        int ends[2];
        // SOCK_SEQPACKET keeps message boundaries, so one read returns at most one 7-byte message.
        // A stream socket could merge the messages, and the pieces would no longer split lines at
        // these places.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        // The writer needs its own thread, since it could block on a full socket while nobody
        // reads. MSG_NOSIGNAL turns a write to a closed peer into an error that ends the loop;
        // without it SIGPIPE would kill the test process. c is held by reference, which the join
        // within the same iteration allows.
        std::thread writer([fd = ends[1], &c] {
            for (size_t at = 0; at < c.input.size(); at += 7) {
                if (send(fd, c.input.data() + at, std::min<size_t>(7, c.input.size() - at),
                         MSG_NOSIGNAL)
                    < 0)
                    break;
            }
            // Closing this end gives the reader its end of file. The cases that are read whole
            // would wait for ever without it.
            close(fd);
        });
        std::string pieces;
        EXPECT_EQ(trace_csv_read(ends[0], &pieces), 0);
        // The reader may have stopped with data still to come. Shutting the socket down before the
        // join makes a blocked or later send fail, so the writer leaves its loop; joining first
        // could wait for ever.
        shutdown(ends[0], SHUT_RDWR);
        writer.join();
        close(ends[0]);
        EXPECT_EQ(pieces, c.input.substr(0, c.read_size));
    }

    // The device delivers zero bytes without end, so the read can return because the first byte
    // already stops it; that one byte is the whole text.
    int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    std::string text;
    EXPECT_EQ(trace_csv_read(zero, &text), 0);
    close(zero);
    EXPECT_EQ(text, std::string(1, '\0'));
}

TEST(jitter_report_read, AnEndlessStreamOfLinesEndsAfterTheLargestTrace)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // The empty loop body sends blocks of 1000 lines until send fails, which happens after the
    // shutdown below. The reader has to end by its own size limit, as this stream has no end and
    // no bad byte.
    std::thread writer([fd = ends[1]] {
        std::string lines = repeated(k_line, 1000);
        while (send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) > 0) {
        }
        close(fd);
    });
    std::string text;
    EXPECT_EQ(trace_csv_read(ends[0], &text), 0);
    shutdown(ends[0], SHUT_RDWR);
    writer.join();
    close(ends[0]);
    EXPECT_EQ(text.size(), TRACE_CSV_SIZE_MAX + 1u);
    std::vector<TraceRecord> records;
    TraceError error{};
    EXPECT_EQ(trace_csv_parse(text, &records, &error), -1);
    EXPECT_EQ(error.line, 72321u);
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
    // Returns small.csv with one line, counted from 1, replaced. The walk relies on a line feed at
    // the end of the fixture: without one, find would return npos, end would wrap to 0 and the
    // loop would start over.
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
        TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
        TraceError error{};
        // The parser has to accept the text first, so that the refusal tested next comes from the
        // rule check.
        ASSERT_EQ(trace_csv_parse(c.text, &records, &error), 0) << error.expected;
        ASSERT_EQ(trace_csv_check(records, &rule, &error), -1);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.expected, c.expected);
    }
}

TEST(jitter_report_check, AcceptsNegativeFirstJitterEqualTimestampsAndShortTraces)
{
    // A negative first sample is both extremes; a minimum of exactly 1 is kept like any other.
    parse_ok(trace_text({{5, 0}, {5, 0}, {5, 0}, {5, -7}, {5, 1}, {5, 3}, {5, 0}}));
    parse_ok(trace_text({{5, 0}, {5, 0}, {5, 0}, {5, 1}, {5, 5}}));
    // Two lines with the same timestamp are enough: time may stand still, and a trace may end
    // before its first jitter sample.
    parse_ok("1000000, 0, 0, 0, 0, 0, 1\n1000000, 3, 3, 0, 0, 0, 1\n");
}

// Writers that start the maxima at 0 and the minima at 1 wrote traces that must stay readable; the
// check says which rule a trace follows, and either when both give its columns.
TEST(jitter_report_check, TellsWhichRuleTheRunningColumnsFollow)
{
    // The first jitter of -1000 parts the rules: the maximum column becomes -1000 when the first
    // sample sets it and stays at 0 when it starts there.
    const std::vector<std::pair<int32_t, int32_t>> negative_first_jitter = {
        {50, 0}, {48, 0}, {52, 0}, {47, -1000}, {49, 3}, {51, -2}};
    const std::vector<std::pair<int32_t, int32_t>> minimum_of_one = {
        {1, 0}, {40, 0}, {38, 0}, {45, 1}, {41, 5}, {39, 2}};
    // Here both rules write the same columns: jitter 4, 3, 6 gives maxima 4, 4, 6 and minima 4, 3,
    // 3 either way, so the check cannot tell them apart.
    const std::vector<std::pair<int32_t, int32_t>> positive_only = {
        {50, 0}, {48, 0}, {52, 0}, {47, 4}, {49, 3}, {51, 6}};
    struct {
        const char *what;
        std::string text;
        TraceExtremesRule rule;
    } const cases[] = {
        {"program, negative first jitter",
         trace_text(negative_first_jitter, TRACE_EXTREMES_FIRST_SAMPLE),
         TRACE_EXTREMES_FIRST_SAMPLE},
        {"from 0 and 1, negative first jitter",
         trace_text(negative_first_jitter, TRACE_EXTREMES_MAX0_MIN1), TRACE_EXTREMES_MAX0_MIN1},
        {"program, a minimum of exactly 1",
         trace_text(minimum_of_one, TRACE_EXTREMES_FIRST_SAMPLE),
         TRACE_EXTREMES_FIRST_SAMPLE},
        {"from 0 and 1, a minimum of exactly 1 replaced",
         trace_text(minimum_of_one, TRACE_EXTREMES_MAX0_MIN1),
         TRACE_EXTREMES_MAX0_MIN1},
        {"positive samples, either", trace_text(positive_only), TRACE_EXTREMES_EITHER},
        {"from 0 and 1 fixture", read_file(fixture("extremes_from_0_and_1.csv")),
         TRACE_EXTREMES_MAX0_MIN1},
        {"small fixture", read_file(fixture("small.csv")), TRACE_EXTREMES_FIRST_SAMPLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
        parse_ok(c.text, &rule);
        EXPECT_EQ(rule, c.rule);
    }
}

TEST(jitter_report_check, ATraceOfNeitherRuleFailsWhereItLeftTheRuleItFollowedLonger)
{
    // A trace whose extremes start at 0 and 1, up to line 5, then a jitter maximum that neither
    // rule gives.
    const std::string from_0_and_1 = read_file(fixture("extremes_from_0_and_1.csv"));
    std::string text = from_0_and_1.substr(0, from_0_and_1.rfind('\n', from_0_and_1.size() - 2) + 1)
                       + "1014988, 39, 45, 38, -6, -2, -6\n";
    std::vector<TraceRecord> records;
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    TraceError error{};
    ASSERT_EQ(trace_csv_validate(text, &records, &rule, &error), -1);
    EXPECT_EQ(error.line, 6u);
    EXPECT_EQ(error.expected,
              "expected column 6 (jitter max) to be 0 (the largest so far, from 0), found -2");
}

struct PercentileCase {
    std::vector<int32_t> sorted;
    double level;
    double wanted;
};

TEST(jitter_report_summary, PercentilesInterpolateBetweenClosestRanks)
{
    // The rank is level / 100 * (count - 1), counted from 0, with a straight line between
    // neighbours. For 90 percent of 1, 2, 3, 4 it is 2.7, which gives 3 + 0.7 * 1 = 3.7. Levels 0
    // and 100 land on the first and last value.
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
    // With 12 times the rank of p90 is 9.9, between 60 and 2500 us: 60 + 0.9 * 2440 = 2256. The
    // ranks of the higher levels lie between the two longest times, 2500 and 3000; p99 has 10.89,
    // so 2500 + 0.89 * 500 = 2945.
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
    // The mean is 40 / 8 = 5 and the squared deviations add up to 32, so the variance is 32 / 8 =
    // 4. Dividing by 7 instead would give a deviation of about 2.14.
    TraceSummary s = summarise(
        trace_text({{2, 0}, {4, 0}, {4, 0}, {4, 0}, {5, 0}, {5, 0}, {7, 0}, {9, 0}}));
    EXPECT_DOUBLE_EQ(s.exec.mean_us, 5.0);
    EXPECT_DOUBLE_EQ(s.exec.stddev_us, 2.0);
}

TEST(jitter_report_summary, LimitsCountPeriodsStrictlyAboveThem)
{
    // The fields come in pairs of a flag and a value: jitter limit, execution limit, minimum of
    // periods. The flag says whether the value is wanted.
    LimitsWanted limits{true, 3, true, 2500, false, 0};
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

    // Limits equal to the largest samples, 7 and 3000 us, are met: the comparison is strict.
    limits = LimitsWanted{true, 7, true, 3000, false, 0};
    EXPECT_TRUE(summary_within_limits(summarise(read_file(fixture("small.csv")), limits)));
}

// A negative execution time is only ever a 32-bit wrap of an exchange of 2^31 us or more.
TEST(jitter_report_summary, NegativeExecutionTimesAreOverrunsAndExceedTheExecutionLimit)
{
    TraceSummary s = summarise(trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}, {3000, 0}}),
                               LimitsWanted{false, 0, true, 2000, false, 0});
    EXPECT_EQ(s.overrun_count, 2u);
    EXPECT_EQ(s.overrun_first_line, 5u);
    EXPECT_EQ(s.negative_exec_count, 1u);
    EXPECT_EQ(s.negative_exec_first_line, 5u);
    EXPECT_EQ(s.exec_limit.exceeded_count, 2u);
    EXPECT_EQ(s.exec_limit.first_line, 5u);
    EXPECT_FALSE(summary_within_limits(s));
    // The report's extremes come from the per-period column.
    EXPECT_EQ(s.exec.min_us, -7);
}

struct LimitsCase {
    const char *what;
    std::string text;
    LimitsWanted limits;
    bool within;
};

// A limit that cannot be checked for want of samples is not met; nor is a minimum of periods that
// the trace falls short of.
TEST(jitter_report_summary, LimitsWithoutSamplesOrPeriodsAreNotMet)
{
    const std::string one_line = trace_text({{40, 0}});
    const std::string three_lines = trace_text({{40, 0}, {41, 0}, {42, 0}});
    const std::string small = read_file(fixture("small.csv"));
    const LimitsCase cases[] = {
        {"jitter limit, one line", one_line, {true, 200, false, 0, false, 0}, false},
        {"jitter limit, three lines", three_lines, {true, 200, false, 0, false, 0}, false},
        {"execution limit, one line", one_line, {false, 0, true, 2000, false, 0}, true},
        {"both, three lines", three_lines, {true, 200, true, 2000, false, 0}, false},
        {"jitter limit, four lines", trace_text({{40, 0}, {41, 0}, {42, 0}, {43, 5}}),
         {true, 200, false, 0, false, 0}, true},
        {"as many periods as wanted", small, {false, 0, false, 0, true, 12}, true},
        {"fewer periods than wanted", small, {false, 0, false, 0, true, 13}, false},
    };
    for (const LimitsCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(summary_within_limits(summarise(c.text, c.limits)), c.within);
    }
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

// The first bin starts at -(bins / 2) * width with whole-number division: 3 bins of 5 us start at
// -5. A bin holds its lower edge but not its upper one, so -5, -3 and -1 fall in the first of
// them, 0, 1, 2 and 4 in the second and both 7s in the third. Samples outside are counted on their
// side and not lost.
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
    // Ten bins of 5 us reach from -25 up to 25, but the printed rows run from the first to the
    // last bin with a count, here -5 to 5. The bar for 2 of 4 is 1 + 24.5 marks, rounded to 26.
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
    summary_compute(records, TRACE_EXTREMES_FIRST_SAMPLE, LimitsWanted{true, 3, false, 0, false, 0},
                    &s);
    Histogram h;
    // 13 bins of 1 us start at -6 and end before 7, so the two samples of 7 us are counted as
    // overflow.
    histogram_compute(records, 1, 13, &h);
    EXPECT_EQ(report_json("small.csv", s, h), read_file(fixture("small.json")));
}

TEST(jitter_report_output, JsonEscapesTheTraceNameAndWritesNullForMissingFigures)
{
    TraceSummary s = summarise(trace_text({{40, 0}}));
    Histogram h;
    // One line has no jitter sample, so the figures of that column have no value and must appear
    // as null; a 0 would read like a measurement. The trace name below carries a quote, a
    // backslash and a line feed, which need escaping in a JSON string.
    histogram_compute(parse_ok(trace_text({{40, 0}})), 1, 2, &h);
    std::string json = report_json("a\"b\\c\n", s, h);
    EXPECT_NE(json.find("\"trace\": \"a\\\"b\\\\c\\u000a\""), std::string::npos);
    EXPECT_NE(json.find("\"jitter\": {\n    \"samples\": 0,\n    \"min_us\": null,"),
              std::string::npos);
    EXPECT_NE(json.find("\"max_jitter_us\": null"), std::string::npos);
}

TEST(jitter_report_flat, SmallFixtureGivesEveryFigureThenEveryCheck)
{
    TraceSummary s = summarise(read_file(fixture("small.csv")),
                               LimitsWanted{true, 3, false, 0, false, 0});
    EXPECT_EQ(report_flat(s), read_file(fixture("small.flat")));
    // The same figures have to come out of the executable. Status 2 says that the limit of 3 us
    // was exceeded, and the report is still printed in full.
    ProcessResult run = run_tool({"--flat", "--max-jitter-us", "3", fixture("small.csv")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, read_file(fixture("small.flat")));
}

// The lines of text, to compare a few of them.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    // The loop needs a line feed at the end of the text: after an unfinished last line end + 1
    // would wrap to 0 and start again from the top.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(jitter_report_flat, ChecksFollowTheFiguresOnlyForTheLimitsGiven)
{
    const std::string small = fixture("small.csv");
    // The checks come out in a fixed order, jitter, execution time, periods, whatever the order of
    // the options: the third case gives them the other way round. --histogram adds no line after
    // the figures.
    struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> checks; // the lines after late-longest-run
    } const cases[] = {
        {{small}, 0, {"trace-rules pass"}},
        {{"--max-exec-us", "3000", small}, 0, {"trace-rules pass", "max-exec pass"}},
        {{"--min-periods", "13", "--max-exec-us", "2999", "--max-jitter-us", "7", small},
         2,
         {"trace-rules pass", "max-jitter pass", "max-exec fail", "min-periods fail"}},
        {{"--histogram", "--min-periods", "12", small}, 0, {"trace-rules pass", "min-periods pass"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--flat");
        ProcessResult run = run_tool(args);
        EXPECT_EQ(run.status, c.status);
        std::vector<std::string> lines = lines_of(run.out);
        // Skips to the last figure. rfind with position 0 tests for a prefix, so what follows that
        // line is the list of checks.
        auto checks = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.rfind("late-longest-run ", 0) == 0;
        });
        ASSERT_NE(checks, lines.end()) << run.out;
        EXPECT_EQ(std::vector<std::string>(checks + 1, lines.end()), c.checks);
    }
}

TEST(jitter_report_flat, ColumnWithoutSamplesHasADashForEachFigure)
{
    ScratchDir dir;
    const std::string path = dir.file("short.csv");
    std::ofstream(path, std::ios::binary) << trace_text({{40, 0}, {42, 0}});
    ProcessResult run = run_tool({"--flat", path});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    const std::vector<std::string> jitter(lines.begin() + 13, lines.begin() + 23);
    EXPECT_EQ(jitter, (std::vector<std::string>{
                          "jitter-samples 0 samples", "jitter-min - us", "jitter-mean - us",
                          "jitter-stddev - us", "jitter-p50 - us", "jitter-p90 - us",
                          "jitter-p99 - us", "jitter-p99_9 - us", "jitter-p99_99 - us",
                          "jitter-max - us"}));
    EXPECT_EQ(lines.at(3), "exec-samples 2 samples");
    EXPECT_EQ(lines.at(12), "exec-max 42 us");
}

TEST(jitter_report_flat, UnreadableTraceGivesTheFailedRulesCheckAndExitsOne)
{
    // Three ways to fail, a byte that is no text, a broken rule and a file that is not there, give
    // the same two lines. The limit on the command line gets no check line of its own, as the
    // trace was refused before it.
    for (const char *name : {"nul_byte.csv", "timestamp_backwards.csv", "no_such_file.csv"}) {
        SCOPED_TRACE(name);
        ProcessResult run = run_tool({"--flat", "--max-jitter-us", "5", fixture(name)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "period 2500 us\ntrace-rules fail\n");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST(jitter_report_flat, OneTraceAndNotWithJson)
{
    // A baseline counts as a trace, so one file beside it is already too many for this form. These
    // conflicts end the run with nothing on standard output.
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
TEST(jitter_report_flat, EveryNameIsInTheReadmeTable)
{
    const std::string readme = read_file(std::string(JITTER_REPORT_DIR) + "/README.md");
    size_t section = readme.find("\n## Flat form for scripts\n");
    ASSERT_NE(section, std::string::npos);
    // Cuts out the section up to the next heading of the same level; the search starts at section
    // + 1 so that it does not find the section's own heading. If no heading follows, npos -
    // section is large enough for substr to take the rest.
    const std::string table = readme.substr(section, readme.find("\n## ", section + 1) - section);
    TraceSummary s = summarise(read_file(fixture("small.csv")),
                               LimitsWanted{true, 3, true, 10, true, 5});
    for (const std::string &line : lines_of(report_flat(s) + report_flat_unreadable())) {
        std::string name = line.substr(0, line.find(' '));
        SCOPED_TRACE(name);
        EXPECT_NE(table.find("`" + name + "`"), std::string::npos);
    }
}

TEST(jitter_report_tool, SummarisesATraceAndExitsZeroWithoutLimits)
{
    ProcessResult run = run_tool({fixture("small.csv")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string wanted = read_file(fixture("small.txt"));
    // The stored text names the trace small.csv, but the tool prints the path it was given, which
    // depends on where the fixtures lie.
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

// How err is used depends on the test: the text after a file and line prefix, the middle of a
// usage message, or the whole of standard error with placeholders for the paths.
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
         "limit --max-jitter-us 3 us: EXCEEDED in 3 of 9 periods, first at line 6, worst 7 us at "
         "line 9\n"},
        {{"--max-exec-us", "100", "--json", small},
         2,
         "limit --max-exec-us 100 us: EXCEEDED in 2 of 12 periods, first at line 6, worst 3000 us "
         "at line 6\n"},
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
        // A limit is given as well, to show that input that cannot be read ends in status 1 and
        // not in the 2 of a missed limit, so that a script can tell them apart.
        ProcessResult run = run_tool({"--max-jitter-us", "1000", path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + path + ":" + c.message + "\n");
    }
}

// Every usage error is one line that starts with the tool's name (never the executable's path),
// and every number is bounded to what makes sense, the bound and its reason in the message.
TEST(jitter_report_tool, UsageErrorsAreOneLineAndHelpExitsZero)
{
    const std::string help = "; try 'jitter_report --help'\n";
    // The bound 104864 follows from the largest trace and the shortest line: seven one-digit
    // fields, six separators of 2 bytes and a line feed are 20 bytes, and 2097280 / 20 = 104864.
    // The case with an escape byte checks that a bad value is quoted in printable form.
    const ExitCase cases[] = {
        {{}, 1, "expected a trace file (or - for standard input)"},
        {{"--baseline", "a.csv"}, 1, "--baseline expects at least one other trace to compare with it"},
        {{"--baseline", "a.csv", "--baseline", "b.csv"}, 1, "expected one --baseline, found several"},
        {{"--max-regression-us", "5", "a.csv", "b.csv"},
         1,
         "--max-regression-us and --max-regression-pct need a --baseline"},
        {{"a.csv", "--label", "late"},
         1,
         "--label 'late' names no trace: a FILE or --baseline FILE must follow it"},
        {{"--label", "x", "--label", "y", "a.csv"},
         1,
         "--label 'x' names no trace: a FILE or --baseline FILE must follow it"},
        {{"--label", "", "a.csv"}, 1, "--label expects a name, found an empty one"},
        {{"-", "a.csv", "-"},
         1,
         "expected standard input (-) as one trace at most, found it 2 times"},
        {{"--max-regression-pct", "-1", "--baseline", "a.csv", "b.csv"},
         1,
         "--max-regression-pct expects a whole number from 0 to 2147483647, found '-1'"},
        {{"--plot", "out.gif", "a.csv"},
         1,
         "--plot expects a file name ending in .png or .svg, found 'out.gif'"},
        {{"--max-jitter-us", "12us", "a.csv"},
         1,
         "--max-jitter-us expects a whole number from -2500 to 2147483647 (no period ends more "
         "than one period early), found '12us'"},
        {{"--max-jitter-us", "-2501", "a.csv"},
         1,
         "--max-jitter-us expects a whole number from -2500 to 2147483647 (no period ends more "
         "than one period early), found '-2501'"},
        {{"--bin-width-us", "0", "a.csv"},
         1,
         "--bin-width-us expects a whole number from 1 to 2147483647, found '0'"},
        {{"--bins", "2147483647", "a.csv"},
         1,
         "--bins expects a whole number from 1 to 104864 (the most periods a trace can hold), "
         "found '2147483647'"},
        {{"--bins", "100000000", "--json", "a.csv"},
         1,
         "--bins expects a whole number from 1 to 104864 (the most periods a trace can hold), "
         "found '100000000'"},
        {{"--min-periods", "0", "a.csv"},
         1,
         "--min-periods expects a whole number from 1 to 104864 (the most periods a trace can "
         "hold), found '0'"},
        {{"--max-exec-us", "99999999999999999999", "a.csv"},
         1,
         "--max-exec-us expects a whole number from 0 to 2147483647, found "
         "'99999999999999999999'"},
        {{"--bins", "1\x1b[2J", "a.csv"},
         1,
         "--bins expects a whole number from 1 to 104864 (the most periods a trace can hold), "
         "found '1\\x1b[2J'"},
        {{"--no-such-option", "a.csv"}, 1, "unknown option '--no-such-option'"},
        {{"a.csv", "--bins"}, 1, "--bins expects a value"},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + c.args.back());
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + std::string(c.err) + help);
    }
    // A file that cannot be opened is no usage error: the status is also 1, but the message has no
    // hint at --help.
    std::string missing = fixture("no_such_file.csv");
    ProcessResult run = run_tool({missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "jitter_report: " + missing + ": cannot open: No such file or directory\n");
    ProcessResult help_run = run_tool({"--help"});
    EXPECT_EQ(help_run.status, 0);
    EXPECT_EQ(help_run.out.rfind("Usage: jitter_report [OPTION]... FILE...\n", 0), 0u);
    EXPECT_EQ(help_run.err, "");
    // The help is all that was asked for: a standard output that cannot take it is an error.
    ChildLaunch help_to_full;
    help_to_full.argv = {JITTER_REPORT_BIN, "--help"};
    // /dev/full can be opened like a file but refuses writes with ENOSPC, as a full disk would.
    help_to_full.out = stream_file("/dev/full");
    ProcessResult lost_help = run_process(help_to_full);
    EXPECT_EQ(lost_help.status, 1);
    EXPECT_EQ(lost_help.err, "jitter_report: cannot write the help: No space left on device\n");
}

// What the tool says on standard error when a limit is not met, and its exit status.
TEST(jitter_report_tool, LimitsWithoutSamplesNegativeTimesAndTooFewPeriodsFailSayingWhy)
{
    ScratchDir scratch;
    auto trace_file = [&scratch](const std::string &name, const std::string &text) {
        std::string path = scratch.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const std::string one = trace_file("one.csv", trace_text({{40, 0}}));
    const std::string three = trace_file("three.csv", trace_text({{40, 0}, {41, 0}, {42, 0}}));
    const std::string wrapped = trace_file(
        "wrapped.csv", trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}, {3000, 0}}));
    // Without the 3000 us period the negative time is the sole one above the limit, and the
    // message then names no worst value.
    const std::string only_negative =
        trace_file("negative.csv", trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}}));
    const std::string small = fixture("small.csv");
    const std::string negative_why =
        "1 negative from line 5 (an exchange of 2^31 us or more wraps to a negative 32-bit time)";
    const ExitCase cases[] = {
        {{"--max-jitter-us", "200", "--max-exec-us", "2000", one},
         2,
         "jitter_report: ONE: limit --max-jitter-us 200 us: NOT MET, no jitter sample to check it "
         "against in a trace of 1 lines\n"},
        {{"--json", "--max-jitter-us", "200", three},
         2,
         "jitter_report: THREE: limit --max-jitter-us 200 us: NOT MET, no jitter sample to check "
         "it against in a trace of 3 lines\n"},
        {{"--max-exec-us", "2000", wrapped},
         2,
         "jitter_report: WRAPPED:5: limit --max-exec-us 2000 us: EXCEEDED in 2 of 6 periods, "
         "first at line 5, worst 3000 us at line 6, NEGATIVE\n"},
        {{"--max-exec-us", "2000", only_negative},
         2,
         "jitter_report: ONLY_NEGATIVE:5: limit --max-exec-us 2000 us: EXCEEDED in 1 of 5 "
         "periods, first at line 5, NEGATIVE\n"},
        {{"--min-periods", "12", small}, 0, ""},
        {{"--min-periods", "13", small},
         2,
         "jitter_report: SMALL: limit --min-periods 13: NOT MET, periods in the trace: 12\n"},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.args.back());
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        std::string wanted = c.err;
        // The order of the pairs matters: NEGATIVE is part of ONLY_NEGATIVE, so the longer
        // placeholder has to be replaced first, or the reason text would end up in the middle of
        // it. A pair replaces its first occurrence, and one that does not occur is skipped.
        for (const auto &[placeholder, value] :
             {std::pair{"ONE", one}, {"THREE", three}, {"WRAPPED", wrapped},
              {"ONLY_NEGATIVE", only_negative}, {"SMALL", small}, {"NEGATIVE", negative_why}}) {
            size_t at = wanted.find(placeholder);
            if (at != std::string::npos)
                wanted.replace(at, strlen(placeholder), value);
        }
        EXPECT_EQ(run.err, wanted);
        // The JSON case uses the three-line trace: zero samples mean the jitter limit is not met,
        // the limit that was not given is null, and the trace as a whole is not within its limits.
        // The text form gives the verdict in its result line.
        if (c.args[0] == "--json")
            EXPECT_NE(run.out.find("\"samples\": 0, \"met\": false},\n    \"max_exec_us\": null,\n"
                                   "    \"within_limits\": false,"),
                      std::string::npos)
                << run.out;
        else
            EXPECT_NE(run.out.find(c.exit_status == 0 ? "result: PASS\n" : "result: FAIL\n"),
                      std::string::npos);
    }
    ProcessResult summary = run_tool({wrapped});
    EXPECT_NE(summary.out.find("overruns (execution time > 2500 us or negative): 2, first at line "
                               "5, 1 negative from line 5 (a wrapped 32-bit time)\n"),
              std::string::npos)
        << summary.out;
}

// The summary and the JSON name the rule of the running columns, and the report's own extremes
// come from the per-period columns: this trace's column 6 reads 0, its largest jitter is -2.
TEST(jitter_report_tool, ReportsATraceWhoseExtremesStartAt0And1WithItsOwnExtremes)
{
    const std::string from_0_and_1 = fixture("extremes_from_0_and_1.csv");
    ProcessResult text = run_tool({from_0_and_1});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nrunning columns  extremes that start at 0 and 1\n"),
              std::string::npos)
        << text.out;
    const char *const extremes[] = {
        "\nmin                          1        1                  -6        6\n",
        "\nmax                         45        4                  -2        5\n",
    };
    for (const char *row : extremes)
        EXPECT_NE(text.out.find(row), std::string::npos) << text.out;
    ProcessResult json = run_tool({"--json", from_0_and_1});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"running_extremes\": \"max0_min1\""), std::string::npos);
    EXPECT_NE(json.out.find("\"max_us\": -2,\n    \"max_line\": 5\n"), std::string::npos);
    ProcessResult small = run_tool({"--json", fixture("small.csv")});
    EXPECT_NE(small.out.find("\"running_extremes\": \"first_sample\""), std::string::npos);
}

TEST(jitter_report_tool, ReadingStopsAtTheFirstByteThatCannotBelongToATrace)
{
    ProcessResult file = run_tool({"/dev/zero"});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "jitter_report: /dev/zero:1: expected text, found a NUL byte\n");
    // Even with the largest number of bins the tool accepts, bad input must not bring out part of
    // a report.
    ProcessResult input = run_tool({"--json", "--bins", "104864", "-"}, "/dev/zero");
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(input.err, "jitter_report: <stdin>:1: expected text, found a NUL byte\n");
    EXPECT_EQ(input.out, "");
}

TEST(jitter_report_output, PrintableTextEscapesControlsBackslashesAndBytesThatAreNotUtf8)
{
    // Well-formed UTF-8 passes unchanged, except that c2 9b is escaped: it encodes U+009B, a
    // control character that some terminals take as the start of a sequence. c0 af is a two-byte
    // form of a slash, ed a0 80 half of a surrogate pair, and e2 82 a euro sign that lacks its
    // last byte; none of these is valid. The backslash is doubled so that a real one cannot be
    // taken for an escape.
    const std::pair<std::string, std::string> cases[] = {
        {"trace_jitter.csv", "trace_jitter.csv"},
        {"Messung \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
         "Messung \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\x1b[31mb\n", "a\\x1b[31mb\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b", "csi\\xc2\\x9b"},
        {"latin1 \xe9", "latin1 \\xe9"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto &[text, wanted] : cases) {
        SCOPED_TRACE(wanted);
        EXPECT_EQ(text_printable(text), wanted);
    }
}

// Whether text is well-formed UTF-8 without raw control characters other than line feeds, as a
// JSON document must be.
bool is_clean_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        // Length 0 stands for bytes that form no valid sequence at i. It has to be tested before i
        // advances, or the loop would stay on the same byte.
        size_t length = utf8_sequence_length(text, i);
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (length == 0 || (c < 0x20 && c != '\n'))
            return false;
        i += length;
    }
    return true;
}

TEST(jitter_report_tool, FileNamesAreEscapedInMessagesAndTheSummaryAndValidInJson)
{
    ScratchDir scratch;
    const std::string small = read_file(fixture("small.csv"));
    std::string controls = scratch.file("a\x1b[2J\nb.csv");
    std::ofstream(controls, std::ios::binary) << small;
    std::string broken = scratch.file("broken\r.csv");
    std::ofstream(broken, std::ios::binary) << "x\n";
    std::string latin1 = scratch.file("Messung_\xfc.csv");
    std::ofstream(latin1, std::ios::binary) << small;
    // The messages show the directory through the same escaping, so the expected prefix has to be
    // made the same way. file("") gives the directory with its closing slash.
    const std::string dir = text_printable(scratch.file(""));

    ProcessResult text = run_tool({controls});
    EXPECT_EQ(text.status, 0);
    // The line feed in the file name must come out escaped, or the first line would end in the
    // middle of the name.
    EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1),
              "trace            " + dir + "a\\x1b[2J\\x0ab.csv\n");
    ProcessResult bad = run_tool({"--max-jitter-us", "1", broken});
    EXPECT_EQ(bad.err, "jitter_report: " + dir
                           + "broken\\x0d.csv:1: expected 7 fields separated by \", \", found 1\n");
    ProcessResult plot =
        run_tool({"--plot", scratch.file("no_dir/\x07.svg"), fixture("small.csv")});
    EXPECT_EQ(plot.err.rfind("jitter_report: " + dir + "no_dir/\\x07.svg: cannot create", 0), 0u)
        << plot.err;

    for (const std::string &name : {controls, latin1}) {
        ProcessResult json = run_tool({"--json", name});
        EXPECT_EQ(json.status, 0);
        EXPECT_TRUE(is_clean_utf8(json.out)) << json.out;
    }
    ProcessResult json = run_tool({"--json", latin1});
    // JSON has no escape for a raw byte, so the byte fc appears as the escape of U+00FC, the code
    // point of the same number.
    EXPECT_NE(json.out.find("Messung_\\u00fc.csv\","), std::string::npos) << json.out;
}

// PNG stores its numbers with the highest byte first. The cast keeps bytes from 0x80 up from being
// sign-extended where char is signed: 00 00 03 e8 must give 3 * 256 + 232 = 1000. The caller has
// to make sure that 4 bytes are there from offset on.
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
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13,
    // checksum 4. That puts the type at 12, the width at 16 and the height at 20.
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian_32(image, 16), 1000u);
    EXPECT_EQ(big_endian_32(image, 20), 1000u);
    // The last chunk carries no data, so its type stands 8 bytes before the end, followed by the
    // checksum.
    EXPECT_EQ(image.substr(image.size() - 8, 4), "IEND");
}

TEST(jitter_report_plot, SvgHasTheExpectedSizeAndTitles)
{
    ScratchDir scratch;
    // The ending in capitals shows that the format is chosen without regard to case.
    std::string svg_path = scratch.file("plot.SVG");
    ProcessResult run = run_tool({"--plot", svg_path, fixture("small.csv")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string svg = read_file(svg_path);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("width=\"1000\" height=\"1000\""), std::string::npos);
    EXPECT_NE(svg.find("Jitter histogram (1 us bins, log scale)"), std::string::npos);
    EXPECT_NE(svg.find("max 7 us (line 9)"), std::string::npos);
    EXPECT_NE(svg.find("Share of periods above x, |jitter| (log scale)"), std::string::npos);
    EXPECT_NE(svg.find("Share of periods above x, execution time (log scale)"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(jitter_report_plot, MissingGnuplotNamesThePackageAndLeavesNoFile)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    // PATH points to a directory that was not created, so no gnuplot can be found whatever the
    // machine has installed.
    ProcessResult run =
        run_tool({"--plot", png, fixture("small.csv")}, "/dev/null", scratch.file("bin"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "jitter_report: " + png
                           + ": gnuplot not found: install the Debian package gnuplot-nox to draw "
                             "plots\n");
    EXPECT_NE(access(png.c_str(), F_OK), 0);
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

struct PlotFailureCase {
    const char *what;
    const char *image;             // the target, which holds the previous image
    const char *gnuplot;           // the stand-in's script after reading its input; null: none
    int exit_status;               // 128 + the signal's number when one ended it
    const char *err;               // after "jitter_report: TARGET: "
};

// However the plot fails (no gnuplot, gnuplot failing, an image cut short as on a full file system,
// the tool ended mid-plot), the previous image stays as it was and no temporary is left behind.
TEST(jitter_report_plot, AFailedPlotLeavesThePreviousImageAsItWas)
{
    const PlotFailureCase cases[] = {
        {"no gnuplot", "keep.png", nullptr, 1,
         "gnuplot not found: install the Debian package gnuplot-nox to draw plots"},
        {"gnuplot fails", "keep.png", "echo 'line 3: unknown terminal' >&2; exit 1", 1,
         "gnuplot failed with exit status 1: line 3: unknown terminal"},
        {"PNG without its IEND chunk", "keep.png",
         "printf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR'", 1,
         "gnuplot wrote an incomplete image (no IEND chunk at its end)"},
        {"SVG without its closing tag", "keep.svg", "printf '<svg>\\n<g>\\n'", 1,
         "gnuplot wrote an incomplete image (no closing </svg>)"},
        {"no image at all", "keep.svg", "exit 0", 1, "gnuplot wrote no image"},
        {"gnuplot killed", "keep.svg", "printf '<svg>'; kill -KILL $$", 1,
         "gnuplot was ended by signal 9 (Killed)"},
        {"SIGTERM mid-plot", "keep.png", "printf '\\211PNG\\r\\n'; kill -TERM $PPID",
         128 + SIGTERM, ""},
    };
    for (const PlotFailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        std::string image = scratch.file(c.image);
        std::ofstream(image) << "previous image\n";
        std::filesystem::create_directory(scratch.file("bin"));
        if (c.gnuplot != nullptr) {
            std::string fake = scratch.file("bin/gnuplot");
            // The script drains its input before it fails, so that the tool can write its commands
            // in full. The temporary stream is closed at the end of the statement, which leaves
            // the file complete and no longer open for writing when it is executed.
            std::ofstream(fake) << "#!/bin/sh\ncat >/dev/null\n" << c.gnuplot << "\n";
            std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        }
        ProcessResult run = run_tool({"--plot", image, fixture("small.csv")}, "/dev/null",
                               scratch.file("bin") + (c.gnuplot ? ":/usr/bin:/bin" : ""));
        EXPECT_EQ(run.status, c.exit_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, *c.err == '\0' ? "" : "jitter_report: " + image + ": " + c.err + "\n");
        EXPECT_EQ(read_file(image), "previous image\n");
        EXPECT_EQ(files_in(scratch.file("")), (std::vector<std::string>{"bin", c.image}));
    }
}

// A plot replaces a symbolic link at its target instead of writing through it, keeps the
// permissions of an image it replaces, and keeps gnuplot's warnings off standard error.
TEST(jitter_report_plot, ReplacesTheTargetWholeWithoutWritingThroughALink)
{
    ScratchDir scratch;
    std::string other = scratch.file("other.png");
    std::ofstream(other) << "someone else's file\n";
    std::string link = scratch.file("link.png");
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    ProcessResult run = run_tool({"--plot", link, fixture("small.csv")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(other), "someone else's file\n");
    struct stat written {};
    // lstat looks at the link's own entry; stat would follow a link that is still there and report
    // the regular file behind it.
    ASSERT_EQ(lstat(link.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(read_file(link).substr(1, 3), "PNG");

    std::string kept = scratch.file("kept.svg");
    std::ofstream(kept) << "previous image\n";
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    // Four lines with one jitter sample: gnuplot warns about the empty ranges.
    std::string flat = scratch.file("flat.csv");
    std::ofstream(flat) << trace_text({{5, 0}, {5, 0}, {5, 0}, {5, 0}});
    ProcessResult warned = run_tool({"--plot", kept, flat});
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.err, "");
    ASSERT_EQ(stat(kept.c_str(), &written), 0);
    // The mask leaves the permission bits and drops the file type.
    EXPECT_EQ(written.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(kept).find("</svg>"), std::string::npos);
    EXPECT_EQ(files_in(scratch.file("")),
              (std::vector<std::string>{"flat.csv", "kept.svg", "link.png", "other.png"}));
}

// With a standard descriptor closed, the files the tool opens take its number: gnuplot must still
// write a whole image, and the report or the input then fails with one line.
TEST(jitter_report_tool, ClosedStandardDescriptorsFailWithOneLineAndKeepTheImageWhole)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    ChildLaunch closed_out;
    closed_out.argv = {JITTER_REPORT_BIN, "--plot", png, fixture("small.csv")};
    closed_out.out = stream_closed();
    ProcessResult plot = run_process(closed_out);
    EXPECT_EQ(plot.status, 1);
    EXPECT_EQ(plot.err, "jitter_report: cannot write the report: Bad file descriptor\n");
    std::string image = read_file(png);
    ASSERT_GE(image.size(), 12u);
    // The plot is finished although the report could not be written, so the image has to end with
    // its last chunk.
    EXPECT_EQ(image.substr(image.size() - 8, 4), "IEND");

    ChildLaunch closed_in;
    closed_in.argv = {JITTER_REPORT_BIN, "-"};
    closed_in.in = stream_closed();
    ProcessResult input = run_process(closed_in);
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(input.err, "jitter_report: <stdin>: cannot read: Bad file descriptor\n");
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

    // The 300 us of the stalled period equal the limit and pass.
    ProcessResult pass = run_tool({"--json", "--max-jitter-us", "300", trace});
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_NE(pass.out.find("\"periods\": " + std::to_string(lines) + ","), std::string::npos);
    EXPECT_NE(pass.out.find("\"max_us\": 300,\n    \"max_line\": 1000\n"), std::string::npos);

    // One us lower, the stalled period alone is above the limit. The count of periods is lines -
    // 3, as the first three carry no jitter sample.
    ProcessResult fail = run_tool({"--max-jitter-us", "299", trace});
    EXPECT_EQ(fail.status, 2);
    EXPECT_EQ(fail.err, "jitter_report: " + trace
                            + ":1000: limit --max-jitter-us 299 us: EXCEEDED in 1 of "
                            + std::to_string(lines - 3)
                            + " periods, first at line 1000, worst 300 us at line 1000\n");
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
            // 0, 1 and 2 are the tool's own verdicts. A child ended by a signal has 128 plus its
            // number, which falls outside the range.
            EXPECT_GE(run.status, 0) << run.err;
            EXPECT_LE(run.status, 2) << run.err;
        }
    }
    // Fails if no fixture matched the prefix, since the loop would otherwise pass without having
    // tested anything.
    EXPECT_GE(replayed, 1u);
}

// Three small traces: a baseline, an independent sample of its distribution, and the baseline
// with every sample above its 85th percentile 300 us longer (tests/test_jitter_report_compare.cpp
// checks their table and JSON in full).
std::vector<std::string> three_traces_args()
{
    // A label applies to the trace that follows it, so the order of these arguments matters. Tests
    // append their options at the end, where no label is pending.
    return {"--label", "before", "--baseline", fixture("compare_before.csv"),
            "--label", "same",   fixture("compare_same.csv"),
            "--label", "stalled", fixture("compare_stalled.csv")};
}

TEST(jitter_report_compare_tool, ThreeTracesGiveOneTableAndTheGateExitsTwoOnTheShiftedTrace)
{
    std::vector<std::string> args = three_traces_args();
    args.insert(args.end(), {"--max-regression-us", "299"});
    ProcessResult fail = run_tool(args);
    EXPECT_EQ(fail.status, 2);
    const std::string header = fail.out.substr(0, fail.out.find('\n'));
    EXPECT_LT(header.find("before"), header.find("same"));
    EXPECT_LT(header.find("same"), header.find("stalled"));
    // p90 and p99 of both columns moved by 300 us; p99.9 has too few of 400 samples.
    const std::string stalled = "jitter_report: " + fixture("compare_stalled.csv") + ": ";
    const char *const figures[] = {"execution time p90 1705.00 us [1701, 1708]",
                                   "execution time p99 1724.05 us [1718, 1758]",
                                   "jitter p90 311.00 us [307, 314]",
                                   "jitter p99 378.12 us [352, 418]"};
    std::string wanted_err;
    for (const char *figure : figures)
        wanted_err += stalled + figure;
    std::string err_without_details;
    // Keeps the part of a line before " is significantly", so the comparison with the baseline
    // need not be repeated for four lines; one of them is checked further below. The loop relies
    // on a line feed at the end of the text.
    for (size_t start = 0; start < fail.err.size();) {
        size_t end = fail.err.find('\n', start);
        err_without_details += fail.err.substr(start, fail.err.find(" is significantly", start)
                                                          - start);
        start = end + 1;
    }
    EXPECT_EQ(err_without_details, wanted_err) << fail.err;
    EXPECT_NE(fail.err.find("is significantly worse than the baseline's 11.00 us [7, 14] by "
                            "+300.00 us (+2727.3 %), above --max-regression-us 299 us\n"),
              std::string::npos)
        << fail.err;
    EXPECT_NE(fail.out.find("\nresult: FAIL\n"), std::string::npos);

    // A difference of exactly the limit is not above it; without a gate verdicts alone pass.
    args.back() = "300";
    ProcessResult pass = run_tool(args);
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_EQ(pass.err, "");
    ProcessResult ungated = run_tool(three_traces_args());
    EXPECT_EQ(ungated.status, 0) << ungated.err;
    EXPECT_NE(ungated.out.find("worse"), std::string::npos);

    // In percent the four changes are +21.4 %, +21.1 %, +2727.3 % and +384.0 %.
    args.end()[-2] = "--max-regression-pct";
    // 21 lies below the four changes, so four lines appear. 22 is above the two of the execution
    // time and leaves the two of the jitter, where 300 us on a baseline of 11 are 2727.3 percent;
    // 2728 is above that as well.
    args.back() = "21";
    ProcessResult pct = run_tool(args);
    EXPECT_EQ(pct.status, 2);
    EXPECT_EQ(std::count(pct.err.begin(), pct.err.end(), '\n'), 4) << pct.err;
    args.back() = "22";
    pct = run_tool(args);
    EXPECT_EQ(pct.status, 2);
    EXPECT_EQ(pct.err.find("execution time"), std::string::npos) << pct.err;
    EXPECT_EQ(std::count(pct.err.begin(), pct.err.end(), '\n'), 2) << pct.err;
    args.back() = "2728";
    EXPECT_EQ(run_tool(args).status, 0);
}

TEST(jitter_report_compare_tool, TraceLimitsApplyToEveryTraceAndCombineWithTheGate)
{
    std::vector<std::string> args = three_traces_args();
    // The regression gate is wide enough to be met, so the failure comes from the execution limit
    // alone, and a met gate does not cover it: the overall result is still FAIL.
    args.insert(args.end(), {"--max-exec-us", "1700", "--max-regression-us", "1000"});
    ProcessResult run = run_tool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "jitter_report: " + fixture("compare_stalled.csv")
                           + ":4: limit --max-exec-us 1700 us: EXCEEDED in 53 of 400 periods, "
                             "first at line 4, worst 1758 us at line 281\n");
    EXPECT_NE(run.out.find("limit --max-regression-us 1000 us: met\n"), std::string::npos);
    EXPECT_NE(run.out.find("\nresult: FAIL\n"), std::string::npos);
}

TEST(jitter_report_compare_tool, LabelsNameTheTraceThatFollowsAndFileNamesHeadTheRest)
{
    const std::string small = fixture("small.csv");
    ProcessResult run = run_tool({"--label", "first", small, small, "--label", "base", "--baseline",
                            small, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> labels;
    // Collects the labels in the order in which the JSON lists the traces. Starting at at + 1
    // moves the search past the match just handled.
    for (size_t at = run.out.find("\"label\": \""); at != std::string::npos;
         at = run.out.find("\"label\": \"", at + 1)) {
        size_t start = at + strlen("\"label\": \"");
        labels.push_back(run.out.substr(start, run.out.find('"', start) - start));
    }
    // The baseline heads the list although it came last on the command line, and the trace without
    // a label goes by its file name.
    EXPECT_EQ(labels, (std::vector<std::string>{"base", "first", small}));
    EXPECT_EQ(run.out.substr(0, 5), "[\n  {");
    EXPECT_EQ(run.out.substr(run.out.size() - 4), "}\n]\n");
}

TEST(jitter_report_compare_tool, OneTraceGivesTheSingleReportAndALabelNamesIt)
{
    // A single trace keeps the single report, so the stored text applies with the label in the
    // place of the file name.
    ProcessResult run = run_tool({"--label", "board A", fixture("small.csv")});
    EXPECT_EQ(run.status, 0);
    std::string wanted = read_file(fixture("small.txt"));
    wanted.replace(wanted.find("small.csv"), strlen("small.csv"), "board A");
    EXPECT_EQ(run.out, wanted);
}

TEST(jitter_report_compare_tool, PlotOfThreeTracesIsOneSheetWithEveryLabel)
{
    ScratchDir scratch;
    std::vector<std::string> args = three_traces_args();
    args.insert(args.end(), {"--plot", scratch.file("compare.svg")});
    ProcessResult run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string svg = read_file(scratch.file("compare.svg"));
    EXPECT_NE(svg.find("width=\"1000\" height=\"1000\""), std::string::npos);
    // SVG text stands between tags, so >same< matches a whole label and not the word inside
    // another text.
    for (const char *text : {"Share of periods above x, |jitter| (log scale)",
                             "Share of periods above x, execution time (log scale)",
                             "Jitter histograms overlaid (1 us bins, log scale)", ">before<",
                             ">same<", ">stalled<"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;

    // The plot's file name is the last argument, so replacing it runs the same comparison as PNG.
    args.back() = scratch.file("compare.png");
    run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string image = read_file(scratch.file("compare.png"));
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(big_endian_32(image, 16), 1000u);
    EXPECT_EQ(big_endian_32(image, 20), 1000u);
}

} // namespace
