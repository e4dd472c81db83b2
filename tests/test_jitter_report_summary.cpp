// The figures of one trace (analysis/trace_summary): percentiles, limits, overruns, the histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "files.hpp"
#include "output/text_output.hpp"
#include "program_facts.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

struct PercentileCase {
    // Must be in ascending order, as the percentile is read by position.
    std::vector<int64_t> sorted;
    double level;
    double wanted;
};

TEST(JitterReportSummary, PercentilesInterpolateBetweenClosestRanks)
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

TEST(JitterReportSummary, FiguresOfTheSmallFixture)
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

TEST(JitterReportSummary, StandardDeviationDividesByTheCount)
{
    TraceSummary s = summarise(
        trace_text({{2, 0}, {4, 0}, {4, 0}, {4, 0}, {5, 0}, {5, 0}, {7, 0}, {9, 0}}));
    EXPECT_DOUBLE_EQ(s.exec.mean_us, 5.0);
    EXPECT_DOUBLE_EQ(s.exec.stddev_us, 2.0);
}

TEST(JitterReportSummary, LimitsCountPeriodsStrictlyAboveThem)
{
    LimitsWanted limits{true, 3, true, 2500, false, 0, false, 0};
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

    limits = LimitsWanted{true, 7, true, 3000, false, 0, false, 0};
    EXPECT_TRUE(summary_within_limits(summarise(read_file(fixture("small.csv")), limits)));
}

// A negative execution time is only ever a 32-bit wrap of an exchange of 2^31 us or more.
TEST(JitterReportSummary, NegativeExecutionTimesAreOverrunsAndExceedTheExecutionLimit)
{
    TraceSummary s = summarise(trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}, {3000, 0}}),
                               LimitsWanted{false, 0, true, 2000, false, 0, false, 0});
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

// The period an execution time overruns is the program's own, as it was built: exactly one period
// is no overrun, a microsecond more is.
TEST(JitterReportSummary, AnOverrunIsAnExecutionTimeBeyondTheProgramsPeriod)
{
    TraceSummary s = summarise(
        trace_text({{50, 0}, {TEST_PERIOD_US, 0}, {50, 0}, {TEST_PERIOD_US + 1, 0}, {50, 0}}));
    EXPECT_EQ(s.overrun_count, 1u);
    EXPECT_EQ(s.overrun_first_line, 4u);
}

struct LimitsCase {
    const char *what;
    std::string text;
    LimitsWanted limits;
    bool within;
};

// A limit that cannot be checked for want of samples is not met; nor is a minimum of periods that
// the trace falls short of.
TEST(JitterReportSummary, LimitsWithoutSamplesOrPeriodsAreNotMet)
{
    const std::string one_line = trace_text({{40, 0}});
    const std::string three_lines = trace_text({{40, 0}, {41, 0}, {42, 0}});
    const std::string small = read_file(fixture("small.csv"));
    const LimitsCase cases[] = {
        {"jitter limit, one line", one_line, {true, 200, false, 0, false, 0, false, 0}, false},
        {"jitter limit, three lines", three_lines, {true, 200, false, 0, false, 0, false, 0}, false},
        {"execution limit, one line", one_line, {false, 0, true, 2000, false, 0, false, 0}, true},
        {"both, three lines", three_lines, {true, 200, true, 2000, false, 0, false, 0}, false},
        {"jitter limit, four lines", trace_text({{40, 0}, {41, 0}, {42, 0}, {43, 5}}),
         {true, 200, false, 0, false, 0, false, 0}, true},
        {"as many periods as wanted", small, {false, 0, false, 0, true, 12, false, 0}, true},
        {"fewer periods than wanted", small, {false, 0, false, 0, true, 13, false, 0}, false},
    };
    for (const LimitsCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(summary_within_limits(summarise(c.text, c.limits)), c.within);
    }
}

TEST(JitterReportSummary, TraceTooShortForJitterHasNoJitterSamples)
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
    // The lower edge of the first bin, not its middle.
    int64_t first_bin_us;
    std::vector<uint64_t> counts;
    uint64_t underflow;
    uint64_t overflow;
};

TEST(JitterReportHistogram, BinsAreCentredOnZeroWithCountsOffBothEnds)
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

// Periods whose lateness against the grid is given, as the program measures them: each jitter
// sample the difference of its period's lateness and the one before.
std::vector<TraceRecord> records_of_lateness(const std::vector<int64_t> &lateness_us)
{
    std::vector<std::pair<int32_t, int32_t>> periods(TRACE_CSV_JITTER_SKIP, {50, 0});
    for (size_t i = 1; i < lateness_us.size(); i++)
        periods.emplace_back(50, static_cast<int32_t>(lateness_us[i] - lateness_us[i - 1]));
    return trace_records(periods);
}

TEST(JitterReportSummary, LatenessIsMeasuredFromTheRunsFloor)
{
    TraceSummary summary = summarise(three_late_periods());
    EXPECT_EQ(summary.lateness.count, 9u);
    EXPECT_EQ(summary.lateness.max_us, 300);
    EXPECT_EQ(summary.lateness.max_line, 5u);
    EXPECT_EQ(summary.lateness.min_us, 0);
    EXPECT_EQ(summary.lateness.min_line, 4u);
    EXPECT_DOUBLE_EQ(summary.lateness.mean_us, 100.0);
    EXPECT_DOUBLE_EQ(summary.lateness.percentile_us[0], 0.0);
    EXPECT_DOUBLE_EQ(summary.lateness.percentile_us[2], 300.0);

    // The running sums count from the third period; lateness does not depend on how late that
    // one was. The floor is the sample at rank (n - 1) / 100: the least late of up to 100
    // samples; from 101 on, one period that ended early (a failed exchange) moves nothing.
    struct FloorCase {
        const char *what;
        int64_t third_us;          // the third period's lateness against the grid
        size_t samples;
        size_t early_count;        // periods 30 us earlier than any other
        int64_t floor_sum_us;      // the running sum at the floor
    };
    const FloorCase cases[] = {
        {"third period on the floor", 40, 300, 0, 0},
        {"third period 700 us late", 740, 300, 0, -700},
        {"100 samples, one early", 40, 100, 1, -30},
        {"101 samples, one early", 40, 101, 1, 0},
        {"300 samples, two early", 40, 300, 2, 0},
        {"300 samples, three early", 40, 300, 3, -30},
    };
    for (const FloorCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> lateness{c.third_us};
        for (size_t i = 0; i < c.samples; i++)
            lateness.push_back(40 + static_cast<int64_t>(i % 7) * 10);
        for (size_t i = 0; i < c.early_count; i++)
            lateness[1 + 50 * i] = 10;
        const std::vector<TraceRecord> records = records_of_lateness(lateness);
        const std::vector<int64_t> sums = summary_lateness_sums(records);
        const std::vector<int64_t> from_floor = summary_lateness(records);
        ASSERT_EQ(from_floor.size(), c.samples);
        for (size_t i = 0; i < c.samples; i++) {
            EXPECT_EQ(sums[i], lateness[i + 1] - c.third_us);
            EXPECT_EQ(from_floor[i], sums[i] - c.floor_sum_us) << "sample " << i;
        }
        // The best periods read 0; early ones the floor left out read below it.
        const int64_t least = *std::min_element(from_floor.begin(), from_floor.end());
        EXPECT_EQ(least, c.early_count > 0 && c.floor_sum_us == 0 ? -30 : 0);
    }

    // Sums beyond 32 bits stay exact: every period almost 2^31 us later than the one before.
    const int32_t huge_us = 2147480000;
    std::vector<std::pair<int32_t, int32_t>> periods(6, {100, huge_us});
    TraceSummary wide = summarise(trace_text(periods));
    EXPECT_EQ(wide.lateness.min_us, 0);
    EXPECT_EQ(wide.lateness.max_us, 2 * static_cast<int64_t>(huge_us));
    EXPECT_EQ(wide.lateness.max_line, 6u);

    LimitsWanted limits{};
    limits.has_max_late = true;
    limits.max_late_us = 200;
    TraceSummary gated = summarise(three_late_periods(), limits);
    EXPECT_EQ(gated.lateness_limit.exceeded_count, 3u);
    EXPECT_EQ(gated.lateness_limit.first_line, 5u);
    EXPECT_EQ(gated.lateness_limit.samples, 9u);
    EXPECT_FALSE(limit_met(gated.lateness_limit));
    EXPECT_FALSE(summary_within_limits(gated));
}

} // namespace
