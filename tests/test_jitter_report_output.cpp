// The text and JSON of one trace (output/report_output) and text made safe for a terminal
// (output/text_format).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "files.hpp"
#include "output/report_output.hpp"
#include "output/text_format.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

TEST(JitterReportHistogram, TextShowsTheNonEmptyStretchBetweenUnderflowAndOverflow)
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

TEST(JitterReportOutput, JsonOfTheSmallFixtureKeepsItsSchema)
{
    std::string text = read_file(fixture("small.csv"));
    TraceSummary s;
    std::vector<TraceRecord> records = parse_ok(text);
    summary_compute(records, TRACE_EXTREMES_FIRST_SAMPLE, LimitsWanted{true, 3, false, 0, false, 0, false, 0},
                    &s);
    Histogram h;
    histogram_compute(records, 1, 13, &h);
    EXPECT_EQ(report_json("small.csv", s, h), read_file(fixture("small.json")));
}

TEST(JitterReportOutput, JsonEscapesTheTraceNameAndWritesNullForMissingFigures)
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

TEST(JitterReportOutput, PrintableTextEscapesControlsBackslashesAndBytesThatAreNotUtf8)
{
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

} // namespace
