// The CSV reader and the checker of the program's rules (read/trace_csv): every malformed input
// named by its line, reading bounded whatever the input, and the running columns under each rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "files.hpp"
#include "read/trace_csv.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

// Returns times copies of text joined without a separator, so the size is exactly text.size() *
// times. The size limit tests below depend on that arithmetic, and reserving it first avoids
// regrowing a string of about 2 MB.
std::string repeated(const std::string &text, size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; i++)
        out += text;
    return out;
}

// One malformed input and the error it must give. The line number counts from 1, and expected is
// the whole message, compared word for word, so rewording a message in the parser means changing
// it here too.
struct ParseErrorCase {
    const char *what;
    std::string text;
    size_t line;
    const char *expected;
};

// A well-formed line of 29 bytes, line feed included. The byte counts in the size limit tests are
// built on that length, so changing this text shifts 72299, 72319 and the line numbers derived
// from them.
const std::string k_line = "1000000, 50, 50, 50, 0, 0, 1\n";

TEST(JitterReportParse, MalformedInputNamesTheLineAndWhatWasExpected)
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
        {"line longer than the program writes", k_line + std::string(99, '1') + "\n" + k_line, 2,
         "expected at most 98 characters before the line feed, found more"},
        {"NUL byte beyond the longest line", k_line + std::string(120, '1') + '\0' + "\n", 2,
         "expected at most 98 characters before the line feed, found more"},
        // k_line is 29 bytes: 72319 of them are one byte more than the largest trace.
        {"more than the largest trace", repeated(k_line, 72319), 72319,
         "expected at most 2097250 bytes (the largest trace the program writes), found more"},
    };
    for (const ParseErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TraceRecord> records;
        // Value-initialised anew for each case, so a line or message left by the previous case
        // cannot satisfy the comparisons.
        TraceError error{};
        ASSERT_EQ(trace_csv_parse(c.text, &records, &error), -1);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.expected, c.expected);
    }
}

// Exercises the upper size limit from the accepted side: 2097250 bytes must parse, while the table
// above shows that 2097251 must not.
TEST(JitterReportParse, ReadsATraceOfTheLargestSize)
{
    std::vector<TraceRecord> records;
    // The 30-byte lines make up what 29-byte lines cannot: 72299 * 29 = 2096671, and 16 * 30 = 480
    // brings it to 2097151. The closing line has 98 characters and a line feed, giving 2097151 +
    // 99 = 2097250. The records are 72299 + 16 + 1 = 72316.
    TraceError error{};
    // The program's largest trace: text one byte short of the full trace, then the longest line.
    std::string text = repeated(k_line, 72299) + repeated("1000000, 500, 50, 50, 0, 0, 1\n", 16);
    ASSERT_EQ(text.size(), TRACE_FULL_SIZE - 1u);
    text += "18446744073709551615, -2147483648, -2147483648, -2147483648, -2147483648, -2147483648, "
            "-2147483648\n";
    ASSERT_EQ(text.size(), 2097250u);
    EXPECT_EQ(trace_csv_parse(text, &records, &error), 0) << error.expected;
    EXPECT_EQ(records.size(), 72316u);
}

// Reading stops just after the first byte that cannot belong to a trace, so that neither
// /dev/zero nor an endless stream of lines makes the text grow without bound.
TEST(JitterReportRead, StopsAfterTheFirstByteThatCannotBelongToATrace)
{
    // Here read_size is how many leading bytes of input must come back, the offending byte
    // included. The NUL case keeps 29 + 3 = 32 bytes. The over-long line keeps 29 + 99 = 128,
    // since the 99th character is the first one too many, while a line of exactly 98 characters is
    // read through to the next.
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
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading. Binary mode keeps the bytes as given, and trunc
        // clears the previous case's input from the reused path.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.input;
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string text;
        // Reading returns 0 even where the input is malformed: it only stops early, and the kept
        // offending byte lets the parser name the error afterwards.
        EXPECT_EQ(trace_csv_read(fd, &text), 0);
        close(fd);
        EXPECT_EQ(text, c.input.substr(0, c.read_size));

        // The same input in reads of 7 bytes, so that lines and the stop cross their ends.
        int ends[2];
        // A SOCK_SEQPACKET socket keeps message boundaries, so one read cannot return more than
        // one 7-byte message however far ahead the writer is. A stream socket could merge them. As
        // 29 is not a multiple of 7, the first line feed is the first byte of the fifth message.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        // The descriptor is copied into the lambda, but the case is captured by reference, which
        // holds because the thread is joined before the loop moves on.
        std::thread writer([fd = ends[1], &c] {
            for (size_t at = 0; at < c.input.size(); at += 7) {
                // The reader may stop before the input is used up. MSG_NOSIGNAL then turns the
                // write to a shut down socket into an error that ends the loop, where SIGPIPE
                // would kill the test program.
                if (send(fd, c.input.data() + at, std::min<size_t>(7, c.input.size() - at),
                         MSG_NOSIGNAL)
                    < 0)
                    break;
            }
            // Closing the writer's end gives the reader its end of file. The cases without an
            // offending byte need it to finish.
            close(fd);
        });
        std::string pieces;
        // EXPECT rather than ASSERT between starting the thread and joining it: an early return
        // would destroy a joinable std::thread, which calls std::terminate.
        EXPECT_EQ(trace_csv_read(ends[0], &pieces), 0);
        // Must come before the join: a writer blocked in send on a full socket is released by the
        // shutdown, and without it the join could wait forever.
        shutdown(ends[0], SHUT_RDWR);
        writer.join();
        close(ends[0]);
        EXPECT_EQ(pieces, c.input.substr(0, c.read_size));
    }

    // /dev/zero has no end, so this read returns only because the very first byte, a NUL, stops
    // it.
    int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    std::string text;
    EXPECT_EQ(trace_csv_read(zero, &text), 0);
    close(zero);
    // Built from a count because the literal "\0" would convert to an empty string.
    EXPECT_EQ(text, std::string(1, '\0'));
}

// No byte of this stream is wrong in itself, so only the limit on the total size can end the read.
TEST(JitterReportRead, AnEndlessStreamOfLinesEndsAfterTheLargestTrace)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::thread writer([fd = ends[1]] {
        std::string lines = repeated(k_line, 1000);
        // Runs until send fails, which happens once the reading side is shut down. The empty body
        // is intended.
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
    EXPECT_EQ(error.line, 72319u);
}

TEST(JitterReportParse, ReadsTheExtremesOfEachFieldType)
{
    std::string text = "18446744073709551615, 2147483647, 2147483647, -2147483648, -2147483648, "
                       "0, 1\n";
    std::vector<TraceRecord> records;
    TraceError error{};
    ASSERT_EQ(trace_csv_parse(text, &records, &error), 0) << error.expected;
    // An ASSERT because the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp_us, UINT64_MAX);
    EXPECT_EQ(records[0].exec_now_us, INT32_MAX);
    EXPECT_EQ(records[0].exec_min_us, INT32_MIN);
    EXPECT_EQ(records[0].jitter_now_us, INT32_MIN);
    EXPECT_EQ(records[0].jitter_min_us, 1);
}

// A trace that parses but breaks a rule, with the line and the full message the checker must give.
struct CheckCase {
    const char *what;
    std::string text;
    size_t line;
    const char *expected;
};

// Each case replaces one line of a good trace, so the lines before it still pass and the check
// stops at the replacement.
TEST(JitterReportCheck, RunningColumnsAndTimestampsFollowTheProgramsRules)
{
    const std::string good = read_file(fixture("small.csv"));
    // Returns the good trace with one line, counted from 1, replaced. The replacement is given
    // without its line feed, which is added here.
    auto with_line = [&good](size_t line, const std::string &replacement) {
        std::string text;
        size_t start = 0;
        for (size_t n = 1; start < good.size(); n++) {
            // Relies on the fixture ending in a line feed: the last end is then good.size() and
            // the loop stops. A find without a match would give npos, and npos + 1 is 0.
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
        // Parsing must succeed first, so that the failure that follows comes from the rules and
        // not from the format.
        ASSERT_EQ(trace_csv_parse(c.text, &records, &error), 0) << error.expected;
        ASSERT_EQ(trace_csv_check(records, &rule, &error), -1);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.expected, c.expected);
    }
}

TEST(JitterReportCheck, AcceptsNegativeFirstJitterEqualTimestampsAndShortTraces)
{
    // A negative first sample is both extremes; a minimum of exactly 1 is kept like any other.
    parse_ok(trace_text({{5, 0}, {5, 0}, {5, 0}, {5, -7}, {5, 1}, {5, 3}, {5, 0}}));
    // The first jitter sample is 1, the same value the column holds before any sample. It must
    // stay the minimum when 5 follows.
    parse_ok(trace_text({{5, 0}, {5, 0}, {5, 0}, {5, 1}, {5, 5}}));
    // Two lines end before the first jitter sample, so the jitter columns keep 0, 0 and 1. Both
    // timestamps are 1000000, which is accepted because a timestamp only may not decrease.
    parse_ok("1000000, 0, 0, 0, 0, 0, 1\n1000000, 3, 3, 0, 0, 0, 1\n");
}

// Writers that start the maxima at 0 and the minima at 1 wrote traces that must stay readable; the
// check says which rule a trace follows, and either when both give its columns.
TEST(JitterReportCheck, TellsWhichRuleTheRunningColumnsFollow)
{
    const std::vector<std::pair<int32_t, int32_t>> negative_first_jitter = {
        {50, 0}, {48, 0}, {52, 0}, {47, -1000}, {49, 3}, {51, -2}};
    const std::vector<std::pair<int32_t, int32_t>> minimum_of_one = {
        {1, 0}, {40, 0}, {38, 0}, {45, 1}, {41, 5}, {39, 2}};
    // With samples above 1 the starting values leave no mark: the first jitter, 4, becomes both
    // maximum and minimum under either rule.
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
        // Besides requiring the trace to pass, this call hands back the rule that was found, which
        // is compared below.
        parse_ok(c.text, &rule);
        EXPECT_EQ(rule, c.rule);
    }
}

TEST(JitterReportCheck, ATraceOfNeitherRuleFailsWhereItLeftTheRuleItFollowedLonger)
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

} // namespace
