#include "trace_check.hpp"

#include <gtest/gtest.h>

#include "files.hpp"
#include "trace_build.hpp"

std::vector<TraceRecord> read_trace(const std::string &path)
{
    std::string text = read_file(path);
    std::vector<TraceRecord> records;
    if (text.empty())
        return records;
    TraceError error{};
    if (trace_csv_parse(text, &records, &error) != 0)
        ADD_FAILURE() << path << ":" << error.line << ": " << error.expected;
    // The reader takes any decimal spelling of a number; the program writes only the shortest.
    size_t start = 0;
    for (size_t i = 0; i < records.size(); i++) {
        size_t end = text.find('\n', start);
        EXPECT_EQ(text.substr(start, end + 1 - start), trace_csv_text({records[i]}))
            << "line " << i + 1;
        start = end + 1;
    }
    return records;
}

void expect_consistent_trace(const std::vector<TraceRecord> &records)
{
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    TraceError error{};
    EXPECT_EQ(trace_csv_check(records, &rule, &error), 0)
        << "trace line " << error.line << ": " << error.expected;
    // jitter_report also reads running extremes that start at 0 and 1; this program's first sample
    // sets both extremes.
    EXPECT_NE(rule, TRACE_EXTREMES_MAX0_MIN1)
        << "trace line: the running extremes start at 0 and 1 (maximum from 0, minimum from 1)";
}
