// The tests' trace reader applies jitter_report's rules: the same trace passes or fails here as it
// does in the tool.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

#include "trace_check.hpp"

// Four periods, the fourth the first with a jitter sample; columns as the program writes them.
static std::vector<TraceRecord> four_periods()
{
    return {
        {1000, 1400, 1400, 1400, 0, 0, 1},
        {3500, 1410, 1410, 1400, 0, 0, 1},
        {6000, 1390, 1410, 1390, 0, 0, 1},
        {8500, 1400, 1410, 1390, 3, 3, 3},
    };
}

// A monotonic clock read twice within one microsecond gives the same value twice.
TEST(TraceCheck, EqualTimestampsAreAccepted)
{
    std::vector<TraceRecord> lines = four_periods();
    lines[2].timestamp_us = lines[1].timestamp_us;
    expect_consistent_trace(lines);
}

TEST(TraceCheck, EachBrokenRuleFailsTheTest)
{
    struct Case {
        const char *what;
        void (*breaks)(std::vector<TraceRecord> *);
    };
    const Case cases[] = {
        {"timestamp going backwards", [](std::vector<TraceRecord> *l) { (*l)[3].timestamp_us = 5999; }},
        {"running execution maximum", [](std::vector<TraceRecord> *l) { (*l)[1].exec_max_us = 1400; }},
        {"running execution minimum", [](std::vector<TraceRecord> *l) { (*l)[2].exec_min_us = 1400; }},
        {"jitter before the fourth line", [](std::vector<TraceRecord> *l) { (*l)[2].jitter_now_us = 5; }},
        {"no-sample marker", [](std::vector<TraceRecord> *l) { (*l)[0].jitter_min_us = 0; }},
        {"running jitter maximum", [](std::vector<TraceRecord> *l) { (*l)[3].jitter_max_us = 4; }},
        // A first jitter sample of -5 us kept as maximum 0, minimum -5.
        {"running extremes that start at 0 and 1",
         [](std::vector<TraceRecord> *l) { (*l)[3] = {8500, 1400, 1410, 1390, -5, 0, -5}; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TraceRecord> lines = four_periods();
        c.breaks(&lines);
        EXPECT_NONFATAL_FAILURE(expect_consistent_trace(lines), "trace line");
    }
}
