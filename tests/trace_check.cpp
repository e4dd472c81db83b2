/*
 * Reads a trace CSV back inside a gtest test and checks its spelling and figures through the
 * functions of read/trace_csv.hpp. Problems are recorded as non-fatal failures, so read_trace
 * still returns the lines it got, and a test can hand them on to expect_consistent_trace, which
 * turns them back into records for the checker.
 */
#include "trace_check.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "files.hpp"
#include "read/trace_csv.hpp"

static TraceLine trace_line_from_record(const TraceRecord &r)
{
    // Values go in by position: six neighbouring fields share one type, so a swapped pair would
    // still compile.
    return TraceLine{r.timestamp_us,  r.exec_now_us,   r.exec_max_us,  r.exec_min_us,
                     r.jitter_now_us, r.jitter_max_us, r.jitter_min_us};
}

static TraceRecord trace_record_from_line(const TraceLine &l)
{
    return TraceRecord{l.t_us,       l.exec_now,   l.exec_max,  l.exec_min,
                       l.jitter_now, l.jitter_max, l.jitter_min};
}

std::vector<TraceLine> read_trace(const std::string &path)
{
    std::string text = read_file(path);
    std::vector<TraceLine> lines;
    // An empty file gives no lines and records no failure here.
    if (text.empty())
        return lines;
    std::vector<TraceRecord> records;
    TraceError error{};
    if (trace_csv_parse(text, &records, &error) != 0)
        ADD_FAILURE() << path << ":" << error.line << ": " << error.expected;
    // The reader takes any decimal spelling of a number; the program writes only the shortest.
    size_t start = 0;
    for (const TraceRecord &r : records) {
        size_t end = text.find('\n', start);
        // The longest line fits: 20 digits of timestamp plus six times a separator of 2 and up to
        // 11 characters (-2147483648) make 98, and the terminator.
        char canonical[128];
        snprintf(canonical, sizeof canonical, "%" PRIu64 ", %d, %d, %d, %d, %d, %d", r.timestamp_us,
                 r.exec_now_us, r.exec_max_us, r.exec_min_us, r.jitter_now_us, r.jitter_max_us,
                 r.jitter_min_us);
        EXPECT_EQ(text.substr(start, end - start), canonical) << "line " << lines.size() + 1;
        start = end + 1;
        lines.push_back(trace_line_from_record(r));
    }
    return lines;
}

void expect_consistent_trace(const std::vector<TraceLine> &lines)
{
    std::vector<TraceRecord> records;
    records.reserve(lines.size());
    for (const TraceLine &l : lines)
        records.push_back(trace_record_from_line(l));
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    TraceError error{};
    // The check also fills in rule, which the expectation below reads.
    EXPECT_EQ(trace_csv_check(records, &rule, &error), 0)
        << "trace line " << error.line << ": " << error.expected;
    // jitter_report also reads running extremes that start at 0 and 1; this program's first sample
    // sets both extremes.
    EXPECT_NE(rule, TRACE_EXTREMES_MAX0_MIN1)
        << "trace line: the running extremes start at 0 and 1 (maximum from 0, minimum from 1)";
}
