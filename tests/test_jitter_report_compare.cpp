#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/trace_compare.hpp"
#include "files.hpp"
#include "output/figure_table.hpp"
#include "output/json_output.hpp"
#include "output/plot/plot_compare.hpp"
#include "output/text_output.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

struct RankCase {
    size_t count;
    double quantile;
    bool exists;
    size_t lower_rank;
    size_t upper_rank;
    double coverage;
};

// Ranks and coverage worked out independently from the binomial probabilities in full.
TEST(JitterReportCompare, RankIntervalsAreTheEqualTailedBinomialRanks)
{
    const RankCase cases[] = {
        {100, 0.5, true, 40, 61, 0.9647998},
        {100, 0.9, true, 84, 96, 0.9556901},
        {1000, 0.99, true, 983, 997, 0.9760948},
        {10, 0.5, true, 2, 9, 0.9785156},
        {6, 0.5, true, 1, 6, 0.96875},
        {10000, 0.9, true, 8941, 9059, 0.9507873},
        {48885, 0.99, true, 48353, 48440, 0.9520603},
        {50000, 0.5, true, 24781, 25220, 0.9503860},
        {50000, 0.999, true, 49936, 49964, 0.9527484},
        {3688, 0.999, true, 3680, 3688, 0.9616238},
        // P(B = n) = q^n is above 2.5 %: no sample is high enough for the upper end.
        {3687, 0.999, false, 0, 0, 0.0},
        {59, 0.95, false, 0, 0, 0.0},
        // P(B = 0) = 1/32 is above 2.5 %: no sample is low enough for the lower end.
        {5, 0.5, false, 0, 0, 0.0},
        {0, 0.5, false, 0, 0, 0.0},
    };
    for (const RankCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.count << " q " << c.quantile);
        RankInterval interval = compare_rank_interval(c.count, c.quantile, 0.95);
        ASSERT_EQ(interval.exists, c.exists);
        if (!c.exists)
            continue;
        EXPECT_EQ(interval.lower_rank, c.lower_rank);
        EXPECT_EQ(interval.upper_rank, c.upper_rank);
        EXPECT_NEAR(interval.coverage, c.coverage, 1e-6);
        EXPECT_GE(interval.coverage, 0.95);
    }
}

// Samples of known distributions, from a generator whose output the C++ standard fixes, so that
// every platform draws the same numbers.
class Sampler {
public:
    explicit Sampler(uint64_t seed) : engine_(seed) {}
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    double exponential(double mean) { return -mean * std::log1p(-uniform()); }
    // Jitter as a loaded machine gives it: mostly within a few us of the grid either way, with a
    // rare long late tail.
    int32_t jitter_us()
    {
        double jitter = uniform() < 0.5 ? exponential(4.0) : -exponential(4.0);
        if (uniform() < 0.02)
            jitter += exponential(60.0);
        return static_cast<int32_t>(std::lround(jitter));
    }
    int32_t exec_us() { return 1375 + static_cast<int32_t>(std::lround(exponential(12.0))); }

private:
    std::mt19937_64 engine_;
};

// The figures of execution time and jitter, which random_records draws as independent samples.
// Its lateness, the running sum of independent jitter, is a random walk: two draws differ at
// every quantile by design, which is no false alarm (grid_records draws runs whose lateness is).
const size_t k_sampled_figures = 2 * COMPARE_LEVELS;

std::vector<TraceRecord> random_records(uint64_t seed, size_t count)
{
    Sampler sampler(seed);
    std::vector<std::pair<int32_t, int32_t>> periods;
    for (size_t i = 0; i < count; i++) {
        // Two statements: the order of the engine's draws must not depend on the compiler.
        int32_t exec_us = sampler.exec_us();
        periods.emplace_back(exec_us, sampler.jitter_us());
    }
    return trace_records(periods);
}

TraceReport compared(const std::string &label, std::vector<TraceRecord> records,
                     LimitsWanted limits = LimitsWanted{})
{
    TraceReport trace;
    trace.name = label + ".csv";
    trace.label = label;
    trace.records = std::move(records);
    trace.extremes_rule = TRACE_EXTREMES_FIRST_SAMPLE;
    trace_report_fill(&trace, limits, 1, 100);
    return trace;
}

// The same periods with every sample above the column's 95th percentile made `shift_us` longer:
// p50 and p90 stay, p99 and p99.9 move by exactly the shift.
std::vector<TraceRecord> tail_shifted(const std::vector<TraceRecord> &records, bool of_exec,
                                      int32_t shift_us)
{
    std::vector<TraceRecord> shifted = records;
    const size_t first = of_exec ? 0 : TRACE_CSV_JITTER_SKIP;
    auto column = [of_exec](TraceRecord &r) -> int32_t & {
        return of_exec ? r.exec_now_us : r.jitter_now_us;
    };
    std::vector<int32_t> sorted;
    for (size_t i = first; i < shifted.size(); i++)
        sorted.push_back(column(shifted[i]));
    std::sort(sorted.begin(), sorted.end());
    int32_t threshold = sorted[sorted.size() * 95 / 100];
    std::vector<std::pair<int32_t, int32_t>> periods;
    for (size_t i = 0; i < shifted.size(); i++) {
        if (i >= first && column(shifted[i]) > threshold)
            column(shifted[i]) += shift_us;
        periods.emplace_back(shifted[i].exec_now_us, shifted[i].jitter_now_us);
    }
    return trace_records(periods);
}

TEST(JitterReportCompare, TailShiftedCopyIsWorseAtTheTailFiguresAndFailsTheGate)
{
    const std::vector<TraceRecord> base = random_records(1, 20000);
    for (bool of_exec : {true, false}) {
        SCOPED_TRACE(of_exec ? "execution time shifted" : "jitter shifted");
        std::vector<TraceReport> traces{compared("before", base),
                                        compared("after", tail_shifted(base, of_exec, 100))};
        const size_t shifted_first = of_exec ? 0 : COMPARE_LEVELS;
        for (size_t f = 0; f < k_sampled_figures; f++) {
            SCOPED_TRACE(figure_compare_name(f));
            FigureChange change = compare_figure(traces[0].figures.figures[f],
                                                 traces[1].figures.figures[f]);
            const bool is_tail = f >= shifted_first + 2 && f < shifted_first + COMPARE_LEVELS;
            EXPECT_EQ(change.verdict, is_tail ? VERDICT_WORSE : VERDICT_NO_CHANGE);
            EXPECT_NEAR(change.difference_us, is_tail ? 100.0 : 0.0, 1e-9);
        }
        // Late periods delay every later one: more jitter makes every lateness figure worse.
        for (size_t f = k_sampled_figures; f < COMPARE_FIGURES; f++) {
            SCOPED_TRACE(figure_compare_name(f));
            FigureChange change = compare_figure(traces[0].figures.figures[f],
                                                 traces[1].figures.figures[f]);
            EXPECT_EQ(change.verdict, of_exec ? VERDICT_NO_CHANGE : VERDICT_WORSE);
            if (of_exec) {
                EXPECT_EQ(change.difference_us, 0.0);
            }
        }
        if (!of_exec)
            continue;
        // The gate fails below the shift and passes at or above it, in us and in percent.
        EXPECT_FALSE(compare_within_regression_limits(traces, RegressionLimits{true, 99, false, 0}));
        EXPECT_TRUE(compare_within_regression_limits(traces, RegressionLimits{true, 100, false, 0}));
        EXPECT_FALSE(compare_within_regression_limits(traces, RegressionLimits{false, 0, true, 1}));
        EXPECT_TRUE(compare_within_regression_limits(traces,
                                                     RegressionLimits{false, 0, true, 100000}));
        std::string messages =
            compare_regression_messages(traces, RegressionLimits{true, 10, false, 0});
        const char *p99 = of_exec ? "execution time p99 " : "jitter p99 ";
        const char *p999 = of_exec ? "execution time p99.9 " : "jitter p99.9 ";
        EXPECT_NE(messages.find(std::string("jitter_report: after.csv: ") + p99), std::string::npos)
            << messages;
        EXPECT_NE(messages.find(std::string("jitter_report: after.csv: ") + p999),
                  std::string::npos)
            << messages;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 2) << messages;
    }
}

TEST(JitterReportCompare, ShiftBelowTheBaselineIsBetterAndNeverFailsTheGate)
{
    const std::vector<TraceRecord> base = random_records(2, 20000);
    std::vector<TraceReport> traces{compared("before", tail_shifted(base, true, 50)),
                                    compared("after", base)};
    FigureChange change = compare_figure(traces[0].figures.figures[2],
                                         traces[1].figures.figures[2]);
    EXPECT_EQ(change.verdict, VERDICT_BETTER);
    EXPECT_TRUE(compare_within_regression_limits(traces, RegressionLimits{true, 0, true, 0}));
}

// Two independent samples of one distribution: a figure is called changed only when the two 95 %
// intervals miss each other, which is much rarer than 5 %; the eight figures of a comparison
// together stay near 5 %, not the 1 - 0.95^16 = 56 % that eight unguarded 95 % tests of
// two-sided intervals might suggest. The rates are printed for the tool's documentation.
TEST(JitterReportCompare, IndependentSamplesOfOneDistributionRarelyShowAChange)
{
    const size_t comparisons = 400;
    const size_t periods = 8000;
    size_t figure_alarms[COMPARE_FIGURES] = {};
    size_t comparison_alarms = 0;
    size_t judged = 0;
    for (size_t seed = 0; seed < comparisons; seed++) {
        TraceSamples a, b;
        trace_samples_of(random_records(1000 + 2 * seed, periods), &a);
        trace_samples_of(random_records(1001 + 2 * seed, periods), &b);
        TraceFigures fa, fb;
        compare_figures_of(a.exec_sorted, a.jitter_sorted, a.lateness_sorted, &fa);
        compare_figures_of(b.exec_sorted, b.jitter_sorted, b.lateness_sorted, &fb);
        bool any = false;
        for (size_t f = 0; f < k_sampled_figures; f++) {
            Verdict verdict = compare_figure(fa.figures[f], fb.figures[f]).verdict;
            ASSERT_NE(verdict, VERDICT_NO_INTERVAL);
            judged++;
            if (verdict != VERDICT_NO_CHANGE) {
                figure_alarms[f]++;
                any = true;
            }
        }
        comparison_alarms += any;
    }
    size_t alarms = 0;
    for (size_t f = 0; f < k_sampled_figures; f++) {
        alarms += figure_alarms[f];
        printf("false alarms at %-20s %zu of %zu\n", figure_compare_name(f).c_str(),
               figure_alarms[f], comparisons);
    }
    const double per_figure = static_cast<double>(alarms) / static_cast<double>(judged);
    const double per_comparison =
        static_cast<double>(comparison_alarms) / static_cast<double>(comparisons);
    printf("false alarms per figure %.4f, per comparison of %zu figures %.4f\n", per_figure,
           k_sampled_figures, per_comparison);
    EXPECT_LT(per_figure, 0.02);
    EXPECT_LT(per_comparison, 0.08);
}

// A run as the program measures it: each period's lateness against its deadline drawn on its own
// (a floor of the wake-up and the exchange, a few us of spread, a rare long late tail), every
// jitter sample the difference of two consecutive ones. Each run has its own floor and its own
// third period, from which the trace's running sums count. late_tail_us makes the late tail
// longer.
std::vector<TraceRecord> grid_records(uint64_t seed, size_t count, int32_t late_tail_us = 0)
{
    Sampler sampler(seed);
    const int64_t floor_us = 40 + static_cast<int64_t>(sampler.uniform() * 1000.0);
    std::vector<std::pair<int32_t, int32_t>> periods;
    int64_t previous_us = 0;
    for (size_t i = 0; i < count; i++) {
        int32_t exec_us = sampler.exec_us();
        int64_t lateness_us = floor_us + std::lround(sampler.exponential(4.0));
        if (sampler.uniform() < 0.02)
            lateness_us += std::lround(sampler.exponential(60.0)) + late_tail_us;
        periods.emplace_back(exec_us, static_cast<int32_t>(lateness_us - previous_us));
        previous_us = lateness_us;
    }
    return trace_records(periods);
}

// The judged figures of two traces that differ in verdict, and of how many comparisons.
struct Alarms {
    size_t figures[COMPARE_FIGURES];
    size_t comparisons;
};

Alarms alarms_between(size_t comparisons, size_t periods, uint64_t seed, int32_t late_tail_us,
                      bool from_third_period)
{
    Alarms alarms{{}, comparisons};
    for (size_t c = 0; c < comparisons; c++) {
        TraceSamples samples[2];
        trace_samples_of(grid_records(seed + 2 * c, periods), &samples[0]);
        trace_samples_of(grid_records(seed + 2 * c + 1, periods, late_tail_us), &samples[1]);
        TraceFigures figures[2];
        for (size_t t = 0; t < 2; t++) {
            // Lateness as it was measured before: the running sums from the third period.
            std::vector<int64_t> &lateness = samples[t].lateness_sorted;
            if (from_third_period) {
                const std::vector<TraceRecord> records =
                    grid_records(seed + 2 * c + t, periods, t == 1 ? late_tail_us : 0);
                lateness = summary_lateness_sums(records);
                std::sort(lateness.begin(), lateness.end());
            }
            compare_figures_of(samples[t].exec_sorted, samples[t].jitter_sorted, lateness,
                               &figures[t]);
        }
        for (size_t f = 0; f < COMPARE_FIGURES; f++) {
            Verdict verdict = compare_figure(figures[0].figures[f], figures[1].figures[f]).verdict;
            alarms.figures[f] += verdict != VERDICT_NO_CHANGE;
        }
    }
    return alarms;
}

double alarm_rate(const Alarms &alarms, size_t first, size_t count)
{
    size_t sum = 0;
    for (size_t f = first; f < first + count; f++)
        sum += alarms.figures[f];
    return static_cast<double>(sum) / static_cast<double>(count * alarms.comparisons);
}

// Lateness beyond each run's own floor compares like the other figures: independent runs of one
// distribution, each with its own floor and its own third period, rarely differ at any lateness
// quantile, where the sums from the third period differed at p50 and p90 in most comparisons. A
// late tail 100 us longer is still found, at p99 and mostly at p99.9, and not at p50. The rates
// are printed for the tool's documentation.
TEST(JitterReportCompare, LatenessOfIndependentRunsComparesAtTheRateOfTheOtherFigures)
{
    const size_t comparisons = 200;
    const size_t periods = 8000;
    const Alarms same = alarms_between(comparisons, periods, 7000, 0, false);
    const Alarms before = alarms_between(comparisons, periods, 7000, 0, true);
    for (size_t f = 0; f < COMPARE_FIGURES; f++)
        printf("false alarms at %-20s %zu of %zu (from the third period %zu)\n",
               figure_compare_name(f).c_str(), same.figures[f], comparisons, before.figures[f]);
    const double exec_rate = alarm_rate(same, 0, COMPARE_LEVELS);
    const double lateness_rate = alarm_rate(same, 2 * COMPARE_LEVELS, COMPARE_LEVELS);
    printf("false alarms per figure: execution time %.4f, lateness %.4f, lateness from the third "
           "period %.4f\n",
           exec_rate, lateness_rate, alarm_rate(before, 2 * COMPARE_LEVELS, COMPARE_LEVELS));
    EXPECT_LT(exec_rate, 0.02);
    EXPECT_LT(lateness_rate, 0.02);
    EXPECT_GT(before.figures[2 * COMPARE_LEVELS], comparisons / 2);
    EXPECT_GT(before.figures[2 * COMPARE_LEVELS + 1], comparisons / 2);

    const size_t shifted_comparisons = 50;
    const Alarms shifted = alarms_between(shifted_comparisons, periods, 9000, 100, false);
    printf("late tail 100 us longer: lateness p50 %zu, p90 %zu, p99 %zu, p99.9 %zu of %zu\n",
           shifted.figures[8], shifted.figures[9], shifted.figures[10], shifted.figures[11],
           shifted_comparisons);
    EXPECT_GE(shifted.figures[2 * COMPARE_LEVELS + 2], shifted_comparisons * 9 / 10);
    // p99.9 rests on 8 periods of each run: found in most comparisons, not in all.
    EXPECT_GT(shifted.figures[2 * COMPARE_LEVELS + 3], shifted_comparisons / 2);
    EXPECT_LE(shifted.figures[2 * COMPARE_LEVELS], shifted_comparisons / 10);
}

// Whether the intervals hold the population's quantile as often as they claim, for a column with
// few ties (wide spread) and one of whole microseconds with many (where the intervals grow
// conservative).
TEST(JitterReportCompare, IntervalsHoldTheTrueQuantileAtTheirStatedRate)
{
    struct Case {
        const char *what;
        double mean;               // of the exponential distribution, before rounding down
        double lowest;             // least coverage accepted
        double highest;            // most coverage accepted
    } const cases[] = {
        {"few ties", 1e6, 0.935, 0.985},
        {"many ties", 3.0, 0.95, 1.0},
    };
    const size_t trials = 1000;
    const size_t count = 4000;
    for (const Case &c : cases) {
        size_t held[COMPARE_LEVELS] = {};
        for (size_t seed = 0; seed < trials; seed++) {
            Sampler sampler(50000 + seed);
            std::vector<int64_t> sorted;
            for (size_t i = 0; i < count; i++)
                sorted.push_back(static_cast<int64_t>(std::floor(sampler.exponential(c.mean))));
            std::sort(sorted.begin(), sorted.end());
            for (size_t level = 0; level < COMPARE_LEVELS; level++) {
                // floor(X) for X exponential: the q-quantile is the least k with
                // P(floor(X) <= k) = 1 - exp(-(k + 1) / mean) >= q.
                double q = k_summary_percentile_levels[level] / 100.0;
                double quantile = std::ceil(-c.mean * std::log1p(-q) - 1.0);
                QuantileEstimate estimate =
                    compare_quantile(sorted, k_summary_percentile_levels[level], 0.95);
                ASSERT_TRUE(estimate.ranks.exists);
                held[level] += estimate.lower_us <= quantile && quantile <= estimate.upper_us;
            }
        }
        for (size_t level = 0; level < COMPARE_LEVELS; level++) {
            double coverage = static_cast<double>(held[level]) / trials;
            const double level_pct = k_summary_percentile_levels[level];
            printf("coverage %-9s p%g: %.3f\n", c.what, level_pct, coverage);
            SCOPED_TRACE(testing::Message() << c.what << " p" << level_pct);
            EXPECT_GE(coverage, c.lowest);
            EXPECT_LE(coverage, c.highest);
        }
    }
}

TEST(JitterReportCompare, TooFewSamplesGiveNoIntervalAndNoVerdict)
{
    // 3,000 samples hold p99 but not p99.9.
    std::vector<TraceReport> traces{compared("a", random_records(3, 3000)),
                                    compared("b", random_records(4, 3000))};
    EXPECT_TRUE(traces[0].figures.figures[2].ranks.exists);
    EXPECT_FALSE(traces[0].figures.figures[3].ranks.exists);
    FigureChange change = compare_figure(traces[0].figures.figures[3], traces[1].figures.figures[3]);
    EXPECT_EQ(change.verdict, VERDICT_NO_INTERVAL);
    // A figure without an interval exceeds no limit, however far apart the values.
    EXPECT_FALSE(compare_exceeds_us(change, RegressionLimits{true, 0, true, 0}));
    EXPECT_FALSE(compare_exceeds_pct(change, traces[0].figures.figures[3],
                                     RegressionLimits{true, 0, true, 0}));
    std::string text = compare_summary_text(traces, true, RegressionLimits{});
    EXPECT_NE(text.find("[too few samples]"), std::string::npos);
}

// Three small traces of 400 periods: a baseline, an independent sample of the same distribution,
// and the baseline with every sample above its 85th percentile 300 us longer. 400 samples give
// intervals up to p99; p99.9 has too few.
std::vector<TraceReport> three_fixtures(const LimitsWanted &limits, size_t bin_count)
{
    const char *const labels[] = {"before", "same", "stalled"};
    std::vector<TraceReport> traces;
    for (const char *label : labels) {
        TraceReport trace;
        trace.name = std::string("compare_") + label + ".csv";
        trace.label = label;
        trace.records = parse_ok(read_file(fixture(trace.name)), &trace.extremes_rule);
        trace_report_fill(&trace, limits, 1, bin_count);
        traces.push_back(trace);
    }
    return traces;
}

TEST(JitterReportCompare, TableOfThreeTracesMatchesItsFixture)
{
    std::vector<TraceReport> traces = three_fixtures(LimitsWanted{false, 0, true, 1700, false, 0, false, 0}, 100);
    EXPECT_EQ(compare_summary_text(traces, true, RegressionLimits{true, 100, false, 0}),
              read_file(fixture("compare_three.txt")));
}

TEST(JitterReportCompare, JsonOfThreeTracesIsAnArrayOfTheSingleSchemaWithTheComparison)
{
    std::vector<TraceReport> traces = three_fixtures(LimitsWanted{}, 8);
    std::string json = compare_json(traces, true, RegressionLimits{false, 0, true, 50});
    EXPECT_EQ(json, read_file(fixture("compare_three.json")));
    // Each element begins as the single trace's object does, with its members in their order.
    for (const TraceReport &trace : traces) {
        std::string single = report_json(trace.name, trace.summary, trace.histogram);
        std::string members = single.substr(2, single.size() - 5);
        std::string indented_members;
        for (size_t start = 0; start < members.size();) {
            size_t end = members.find('\n', start);
            end = end == std::string::npos ? members.size() : end + 1;
            indented_members += "  " + members.substr(start, end - start);
            start = end;
        }
        EXPECT_NE(json.find(indented_members + ",\n    \"label\": \"" + trace.label + "\""),
                  std::string::npos)
            << trace.label;
    }
    // Without a baseline there is nothing to compare.
    EXPECT_NE(compare_json(traces, false, RegressionLimits{}).find("\"comparison\": null\n  }\n]\n"),
              std::string::npos);
}

TEST(JitterReportCompare, PlotOfThreeTracesGivesEachItsColourAndLabel)
{
    std::vector<TraceReport> traces = three_fixtures(LimitsWanted{}, 100);
    traces[2].label = "it's \"stalled\"\n";
    std::string script = plot_script_comparison(traces, 1, PLOT_FORMAT_SVG);
    const char *const titles[] = {"title 'before' noenhanced", "title 'same' noenhanced",
                                  "title 'it''s \"stalled\"\\x0a' noenhanced"};
    const char *const colours[] = {"'#1f77b4'", "'#d62728'", "'#2ca02c'"};
    for (size_t t = 0; t < 3; t++) {
        SCOPED_TRACE(titles[t]);
        const std::string n = std::to_string(t);
        for (const std::string &block : {"$ccdf_jitter_" + n, "$ccdf_exec_" + n,
                                         "$ccdf_lateness_" + n, "$histogram_" + n}) {
            EXPECT_NE(script.find(block + " << EOD\n"), std::string::npos) << block;
            EXPECT_NE(script.find(block + " using 1:2 with"), std::string::npos) << block;
        }
        // Four panels name the trace in its key, each in the trace's colour.
        size_t keyed = 0;
        for (size_t at = script.find(titles[t]); at != std::string::npos;
             at = script.find(titles[t], at + 1)) {
            keyed++;
            size_t clause = script.rfind(" $", at);
            ASSERT_NE(clause, std::string::npos);
            EXPECT_NE(script.substr(clause, at - clause).find(colours[t]), std::string::npos);
        }
        EXPECT_EQ(keyed, 4u);
    }
    // The share at or above each distinct value: the smallest execution time has all 400, and
    // the largest |jitter| of the baseline (118 us, once) has 1 of 397.
    EXPECT_NE(script.find("$ccdf_exec_0 << EOD\n1375 1\n"), std::string::npos);
    EXPECT_NE(script.find("\n118 0.00251889169\nEOD\n$ccdf_exec_0"), std::string::npos);
}

} // namespace
