// A soak as one population (analysis/soak_pool, read/soak_files, output/soak_record_files): the run
// summary kept of each run, the pooled figures against those of every run's samples together, a
// day of runs with planted stalls, and folders that are not a whole soak.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "analysis/soak_pool.hpp"
#include "analysis/trace_summary.hpp"
#include "files.hpp"
#include "output/soak_record_files.hpp"
#include "output/text_output.hpp"
#include "read/soak_files.hpp"
#include "report_tool.hpp"
#include "soak_build.hpp"
#include "trace_build.hpp"

namespace {

// A run of n periods whose columns vary with seed, so that no two runs are alike.
std::vector<TraceRecord> varied_run(size_t n, uint32_t seed, uint64_t first_timestamp_us)
{
    std::vector<std::pair<int32_t, int32_t>> periods;
    // The generator has no other source of variation: the same seed gives the same run each time,
    // and the unsigned arithmetic wraps modulo 2^32 by definition. The added 1 keeps seed 0 from
    // starting at zero.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        state = state * 1664525u + 1013904223u;
        // The top seven bits give execution times of 1300 to 1427 us, and the remainder of 41 less
        // 20 gives jitter of -20 to 20 us. The tests choose their limits and stalls by these
        // ranges: a jitter limit of 20 is never exceeded and one of 19 is exceeded by samples of
        // 20 alone.
        periods.push_back({1300 + static_cast<int32_t>(state >> 25),
                           static_cast<int32_t>((state >> 12) % 41) - 20});
    }
    std::vector<TraceRecord> records = trace_records(periods);
    trace_shift_to(&records, first_timestamp_us);
    return records;
}

// Line (1-based) of records set to a stall: execution time and jitter both raised by stall_us,
// and the next period's jitter back by as much, as a late period and its return to the grid read.
void plant_stall(std::vector<TraceRecord> *records, size_t line, int32_t stall_us)
{
    (*records)[line - 1].exec_now_us += stall_us;
    (*records)[line - 1].jitter_now_us += stall_us;
    (*records)[line].jitter_now_us -= stall_us;
    for (size_t i = line - 1; i < records->size(); i++)
        (*records)[i].timestamp_us += static_cast<uint64_t>(stall_us);
    for (size_t i = line; i < records->size(); i++)
        (*records)[i].timestamp_us -= static_cast<uint64_t>(stall_us);
    // The records carry their running extremes, which must be worked out again after the columns
    // have changed.
    trace_keep_running_extremes(records);
}

// Reads a soak's folder and pools its runs, as the tests that look at the population itself need.
// The checks are EXPECT and not ASSERT because an ASSERT cannot return from a function that gives
// a value; after a failure the caller still gets a population, with the error text in the test's
// output.
SoakPopulation pool_dir(const std::string &dir, const LimitsWanted &limits = LimitsWanted{})
{
    std::string id;
    std::vector<SoakRun> runs;
    std::string error;
    SoakPopulation population;
    EXPECT_EQ(soak_read(dir, &id, &runs, &error), 0) << error;
    EXPECT_EQ(soak_pool(id, runs, limits, &population, &error), 0) << error;
    return population;
}

// Writes a summary, parses it and writes it again: equal texts show that nothing the text holds is
// lost on the way. The cases after that are damaged texts, each of which must be refused with its
// own message.
TEST(JitterReportSoak, RunSummaryReadsBackAsWritten)
{
    // The first timestamp, 5000000000 us, is above 2^32, so a timestamp held in 32 bits anywhere
    // on the way would show.
    std::vector<TraceRecord> records = varied_run(5000, 7, 5000000000ull);
    plant_stall(&records, 1201, 700);
    RunSummary written;
    run_summary_of(records, TRACE_EXTREMES_FIRST_SAMPLE, &written);
    const std::string text = run_summary_text(written);
    RunSummary read;
    std::string error;
    ASSERT_EQ(run_summary_parse(text, &read, &error), 0) << error;
    EXPECT_EQ(run_summary_text(read), text);
    EXPECT_EQ(read.periods, 5000u);
    // The stalled period's jitter is at least -20 + 700 = 680 us, while no other exceeds 20, so it
    // must lead the worst list.
    EXPECT_EQ(read.worst[SOAK_JITTER][0].line, 1201u);
    // Jitter is sampled from the fourth period, and the time that the samples cover starts at the
    // end of the third, index 2.
    EXPECT_EQ(read.sampled_from_us, records[2].timestamp_us);
    // The records of a column grow, so the last is the largest. The stall makes it at least 1300 +
    // 700 = 2000 us against 1427 elsewhere.
    EXPECT_EQ(read.records[SOAK_EXEC].back().value_us, records[1200].exec_now_us);

    // The texts go from cut ones, through lines that do not parse, to lines that parse but
    // contradict each other. Taking 4 characters off removes the "end" line with its line feed,
    // and taking 1 off removes the line feed alone. In "bin 7 4 2 2" the first count is of
    // execution times, 4 where 5 periods need 5. The value -9223372036854775807 fits in 64 bits
    // but not in a trace's column.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "cut short: no 'end' line"},
        {"spi_jitter run summary 2\nend\n", "line 1: expected 'spi_jitter run summary 1'"},
        {text.substr(0, text.size() - 4), "cut short: no 'end' line"},
        {text.substr(0, text.size() - 1), "line " + std::to_string(count_of(text, "\n"))
                                              + ": cut short (no line feed)"},
        {text + "end\n", "line " + std::to_string(count_of(text, "\n") + 1)
                             + ": expected nothing after 'end'"},
        {"spi_jitter run summary 1\nbin 5 1 x 0\nend\n", "line 2: expected a line of a run summary"},
        {"spi_jitter run summary 1\nrecord exec 5 1\nend\n",
         "line 2: expected a line of a run summary"},
        {"spi_jitter run summary 1\nperiods 5\nbin 7 4 2 2\nend\n",
         "expected bins holding every one of its 5 periods: not the summary of a whole run"},
        {"spi_jitter run summary 1\nperiods 1\ntimestamps 9 8 9\nbin 7 1 0 0\nend\n",
         "expected its timestamps in order: not the summary of a whole run"},
        {"spi_jitter run summary 1\nperiods 1\nbin -9223372036854775807 1 0 0\nend\n",
         "expected bins within what a trace can hold: not the summary of a whole run"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run_summary_parse(c.text, &read, &error), -1);
        EXPECT_EQ(error, c.error);
    }
}

// The samples of every run together, as one trace holding them would summarise them.
struct Concatenated {
    // Indexed by SOAK_EXEC, SOAK_JITTER and SOAK_LATENESS. The samples stay in the order of the
    // runs; the test sorts a copy.
    std::vector<int64_t> columns[SOAK_COLUMNS];
    size_t late_longest = 0;
};

Concatenated concatenate(const std::vector<BuiltRun> &runs, int32_t late_limit_us)
{
    Concatenated all;
    for (const BuiltRun &run : runs) {
        if (!run.has_trace)
            continue;
        // Lateness is worked out for each run by itself and then appended, since a run does not
        // carry on the lateness of the one before.
        std::vector<int64_t> lateness = summary_lateness(run.records);
        all.columns[SOAK_LATENESS].insert(all.columns[SOAK_LATENESS].end(), lateness.begin(),
                                          lateness.end());
        // Starts at 0 for each run, so late periods at the end of one run and the start of the
        // next are not one stretch.
        size_t late = 0;
        for (size_t i = 0; i < run.records.size(); i++) {
            all.columns[SOAK_EXEC].push_back(run.records[i].exec_now_us);
            // Execution time counts from the first period, jitter after the skipped ones, so the
            // columns differ in length: a run of 2000 periods gives 2000 and 1997 samples.
            if (i < TRACE_CSV_JITTER_SKIP)
                continue;
            all.columns[SOAK_JITTER].push_back(run.records[i].jitter_now_us);
            late = run.records[i].jitter_now_us > late_limit_us ? late + 1 : 0;
            all.late_longest = std::max(all.late_longest, late);
        }
    }
    return all;
}

// Checks the pooled figures, which come from summaries, against a plain computation over the
// samples of all runs.
TEST(JitterReportSoak, PooledFiguresEqualThoseOfEveryRunsSamplesTogether)
{
    ScratchDir dir;
    std::vector<BuiltRun> runs;
    uint64_t at_us = 7000000000ull;
    for (uint32_t r = 0; r < 12; r++) {
        BuiltRun run;
        // Twelve runs of 2000 to 3650 periods, so that a pool that weighted runs equally instead
        // of by their samples would give another mean.
        run.records = varied_run(2000 + 150 * r, r, at_us);
        // Each run starts at least 1.5 s after the last one ended, and the pause grows by 1 ms a
        // run, so that no two gaps between runs are alike by design.
        at_us = run.records.back().timestamp_us + 1500000 + r * 1000;
        runs.push_back(run);
    }
    // The stalls are planted after the start times are set. That is harmless to the order of the
    // runs, as plant_stall leaves a run's last timestamp alone. Index 4 is run 5, since runs are
    // numbered from 1.
    plant_stall(&runs[4].records, 900, 1300);  // an overrun
    plant_stall(&runs[9].records, 77, 400);
    for (size_t i = 300; i < 306; i++)          // six late periods in a row
        runs[2].records[i].jitter_now_us = 30 + static_cast<int32_t>(i);
    trace_keep_running_extremes(&runs[2].records);
    soak_build(dir.path(), runs);

    // Jitter 19 us, execution time 1400 us and lateness 60 us, with the third pair off. The first
    // two lie just inside the ranges of varied_run, so ordinary samples exceed them as well as the
    // planted ones.
    const LimitsWanted limits{true, 19, true, 1400, false, 0, true, 60};
    SoakPopulation soak = pool_dir(dir.path(), limits);
    const TraceSummary &pooled = soak.summary;
    Concatenated all = concatenate(runs, limits.max_jitter_us);
    // The order must be that of the SOAK_ column numbers, as c indexes both this array and the
    // concatenated columns.
    const SampleSummary *columns[SOAK_COLUMNS] = {&pooled.exec, &pooled.jitter, &pooled.lateness};
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        SCOPED_TRACE(c);
        std::vector<int64_t> sorted = all.columns[c];
        std::sort(sorted.begin(), sorted.end());
        double sum = 0.0, squares = 0.0;
        for (int64_t sample : all.columns[c])
            sum += static_cast<double>(sample);
        const double mean = sum / static_cast<double>(sorted.size());
        for (int64_t sample : all.columns[c])
            squares += (static_cast<double>(sample) - mean) * (static_cast<double>(sample) - mean);
        EXPECT_EQ(columns[c]->count, sorted.size());
        EXPECT_EQ(columns[c]->min_us, sorted.front());
        EXPECT_EQ(columns[c]->max_us, sorted.back());
        // Compared exactly: the sums are of whole numbers far below 2^53, which a double holds
        // without rounding, so the order of adding cannot matter. The squares of differences from
        // the mean do round, so the deviation gets a tolerance.
        EXPECT_EQ(columns[c]->mean_us, mean);
        EXPECT_NEAR(columns[c]->stddev_us, std::sqrt(squares / static_cast<double>(sorted.size())),
                    1e-9);
        for (size_t p = 0; p < SUMMARY_PERCENTILES; p++)
            EXPECT_EQ(columns[c]->percentile_us[p],
                      summary_percentile(sorted, k_summary_percentile_levels[p]))
                << k_summary_percentile_levels[p];
        // A negative execution time counts as beyond its limit, while negative jitter or lateness
        // is merely early and does not.
        const bool negative = c == SOAK_EXEC;
        const int32_t limit = c == SOAK_EXEC ? 1400 : c == SOAK_JITTER ? 19 : 60;
        const LimitCheck &check = c == SOAK_EXEC     ? pooled.exec_limit
                                  : c == SOAK_JITTER ? pooled.jitter_limit
                                                     : pooled.lateness_limit;
        EXPECT_EQ(check.exceeded_count,
                  static_cast<size_t>(std::count_if(sorted.begin(), sorted.end(), [&](int64_t v) {
                      return v > limit || (negative && v < 0);
                  })));
    }
    size_t periods = 0;
    for (const BuiltRun &run : runs)
        periods += run.records.size();
    EXPECT_EQ(pooled.periods, periods);
    EXPECT_EQ(pooled.late_longest_run, all.late_longest);
    EXPECT_EQ(all.late_longest, 6u);
    // The population names a run by its index in runs, and the entry there has the number counted
    // from 1: index 2 is run 3.
    EXPECT_EQ(soak.runs[soak.late_longest_run_run].entry.number, 3u);
    EXPECT_EQ(pooled.late_longest_run_line, 301u);
    EXPECT_EQ(pooled.overrun_count, 1u);
    EXPECT_EQ(soak.runs[soak.overrun_run].entry.number, 5u);
    EXPECT_EQ(pooled.overrun_first_line, 900u);
    EXPECT_EQ(soak.runs[soak.max_run[SOAK_EXEC]].entry.number, 5u);
    EXPECT_EQ(pooled.exec.max_line, 900u);
    EXPECT_EQ(soak.runs[soak.max_run[SOAK_JITTER]].entry.number, 5u);

    // The gaps: each run's own three unsampled periods and the time since the run before.
    ASSERT_EQ(soak.gaps.size(), runs.size());
    // The first run has a gap as well, from its first timestamp to its third, which is why there
    // are as many gaps as runs.
    uint64_t gaps_us = runs[0].records[2].timestamp_us - runs[0].records[0].timestamp_us;
    // For later runs the gap reaches from the last timestamp of the run before to this run's
    // third, taking in the pause and the unsampled start at once.
    for (size_t r = 1; r < runs.size(); r++)
        gaps_us += runs[r].records[2].timestamp_us - runs[r - 1].records.back().timestamp_us;
    EXPECT_EQ(soak.gap_total_us, gaps_us);
    const uint64_t span_us = runs.back().records.back().timestamp_us - runs[0].records[0].timestamp_us;
    EXPECT_EQ(soak.span_us, span_us);
    EXPECT_DOUBLE_EQ(soak.coverage_pct, 100.0 * static_cast<double>(span_us - gaps_us)
                                            / static_cast<double>(span_us));
}

TEST(JitterReportSoak, ADayOfRunsFindsEachPlantedStallAtItsRunLineAndTime)
{
    // Full runs of the program's length under the virtual clock, one every three minutes for a
    // day. The runs without a stall are one summary moved on the clock; those with one are
    // summarised from their own records.
    const size_t periods = 55189;
    // Three whole minutes, as the start is a whole 17 minutes, so moving a summary by a multiple
    // of this keeps each period at the same place within its minute.
    const uint64_t run_every_us = 180000000;
    // Runs and lines count from 1. The sizes are not in order of time, so a list of the worst that
    // kept the order of the runs would fail.
    const struct {
        size_t run;
        size_t line;
        int32_t stall_us;
    } stalls[] = {{7, 1201, 800}, {233, 40000, 1500}, {471, 55000, 950}};
    std::vector<std::pair<int32_t, int32_t>> steady;
    // Execution times cycle through 1374 to 1376 us and jitter through -2 to 2, whose five values
    // sum to 0, so lateness does not drift over the run.
    for (size_t i = 0; i < periods; i++)
        steady.push_back({1374 + static_cast<int32_t>(i % 3), static_cast<int32_t>(i % 5) - 2});
    std::vector<TraceRecord> template_run = trace_records(steady);
    const uint64_t soak_first_us = 1020000000ull; // on a minute
    trace_shift_to(&template_run, soak_first_us);
    RunSummary template_summary;
    run_summary_of(template_run, TRACE_EXTREMES_FIRST_SAMPLE, &template_summary);
    // A day holds 86400 / 180 = 480 runs; the one more starts 24 hours after the first, which
    // makes the span at least a day.
    const size_t run_count = 24ull * 3600 * 1000000 / run_every_us + 1;
    std::vector<RunSummary> summaries(run_count, template_summary);
    std::vector<std::vector<TraceRecord>> stalled(std::size(stalls));
    for (size_t s = 0; s < std::size(stalls); s++) {
        stalled[s] = template_run;
        // Run 7 starts six intervals after the first, hence the 1 taken off. The shift comes
        // before the stall here, but either order would leave the stalled period as late.
        trace_shift_to(&stalled[s], soak_first_us + (stalls[s].run - 1) * run_every_us);
        plant_stall(&stalled[s], stalls[s].line, stalls[s].stall_us);
    }
    for (size_t r = 0; r < run_count; r++) {
        // The shift comes first and a stalled run's summary then replaces it whole. That summary
        // is made from records already on the soak's clock, so shifting it as well would move it
        // twice.
        run_summary_shift(&summaries[r], r * run_every_us);
        for (size_t s = 0; s < std::size(stalls); s++) {
            if (stalls[s].run == r + 1)
                run_summary_of(stalled[s], TRACE_EXTREMES_FIRST_SAMPLE, &summaries[r]);
        }
    }
    ScratchDir dir;
    soak_build_from_summaries(dir.path(), summaries);
    SoakPopulation soak = pool_dir(dir.path(), LimitsWanted{true, 500, false, 0, false, 0, false, 0});
    EXPECT_GE(soak.span_us, 24ull * 3600 * 1000000);
    EXPECT_EQ(soak.pooled_runs, run_count);
    EXPECT_EQ(soak.summary.periods, run_count * periods);
    // Each run leaves out its own first periods, so the skip is taken off once per run and not
    // once for the soak.
    EXPECT_EQ(soak.summary.jitter.count, run_count * (periods - TRACE_CSV_JITTER_SKIP));
    EXPECT_GE(soak.hours.size(), 24u);

    // The worst three by jitter are the stalls, largest first, each at its run, line and time.
    const size_t by_size[] = {1, 2, 0};
    for (size_t w = 0; w < 3; w++) {
        const auto &stall = stalls[by_size[w]];
        SCOPED_TRACE(stall.run);
        const SoakPeriod &found = soak.worst[SOAK_JITTER][w];
        const std::vector<TraceRecord> &run = stalled[by_size[w]];
        const TraceRecord &record = run[stall.line - 1];
        EXPECT_EQ(soak.runs[found.run].entry.number, stall.run);
        EXPECT_EQ(found.period.line, stall.line);
        EXPECT_EQ(found.period.value_us, record.jitter_now_us);
        EXPECT_EQ(found.period.timestamp_us, record.timestamp_us);
        // Wall time is the known start plus the run's offset and the period's offset within the
        // run, each cut to whole seconds. Run 7 starts 6 * 180 = 1080 s after the soak's start.
        EXPECT_EQ(soak_wall_time_s(soak, found),
                  SOAK_BUILD_WALL_START_S + (run[0].timestamp_us - soak_first_us) / 1000000
                      + (record.timestamp_us - run[0].timestamp_us) / 1000000);
        // Its hour holds it as that hour's worst.
        auto hour = std::find_if(soak.hours.begin(), soak.hours.end(), [&](const SoakHour &h) {
            return h.hour == record.timestamp_us / 3600000000ull;
        });
        ASSERT_NE(hour, soak.hours.end());
        EXPECT_EQ(hour->worst[SOAK_JITTER].period.line, stall.line);
    }
    // Three and not six: the period after a stall has jitter of about minus the stall, and the
    // limit looks at late periods only.
    EXPECT_EQ(soak.summary.jitter_limit.exceeded_count, 3u);
    // The message names the first period in time beyond the limit, in run 7, though that is the
    // smallest stall. Searching backwards from position 0 tests for a prefix.
    EXPECT_EQ(soak_limit_failures(soak)[0].rfind("run-0007: line 1201: limit --max-jitter-us 500 us: "
                                                 "EXCEEDED in 3 of ",
                                                 0),
              0u)
        << soak_limit_failures(soak)[0];
}

TEST(JitterReportSoak, ACleanLimitStatesTheRuleOfThreeBound)
{
    ScratchDir dir;
    soak_build(dir.path(), {BuiltRun{varied_run(3000, 1, 1000000000ull)},
                            BuiltRun{varied_run(3000, 2, 1010000000ull)}});
    // The limit equals the largest jitter varied_run can give, and a sample at the limit is not
    // beyond it. Two runs of 3000 less three skipped periods each leave 2 * 2997 = 5994 samples,
    // so the bound is 3 / 5994 = 0.000501, or one period in 5994 / 3 = 1998.
    SoakPopulation soak = pool_dir(dir.path(), LimitsWanted{true, 20, false, 0, false, 0, false, 0});
    const std::string text = soak_summary_text(soak);
    EXPECT_NE(text.find("--max-jitter-us 20: no jitter sample of 5994 beyond it; with 95 % "
                        "confidence the chance that\n  a period exceeds it is below 3/5994 = "
                        "0.000501, one period in 1998\n"),
              std::string::npos)
        << text;
}

TEST(JitterReportSoak, AHistogramWiderThanASecondListsOnlyItsBinsThatHoldSamples)
{
    // A wrapped execution time (-2^31 us) beside ordinary ones: not two billion lines.
    const std::vector<RunBin> wide = {{INT32_MIN, {1, 0, 0}}, {1400, {5, 4, 4}}};
    // The counts of a bin are those of execution time, jitter and lateness in that order, and the
    // last line adds them up: 1 + 5, 0 + 4 and 0 + 4.
    EXPECT_EQ(soak_histogram_file(wide), "# us exec jitter lateness\n-2147483648 1 0 0\n"
                                         "1400 5 4 4\n# total 6 4 4\n");
    // Over a short range the empty values -1 and 0 get lines of zeros, so that the file has one
    // line per microsecond.
    const std::vector<RunBin> narrow = {{-2, {0, 1, 0}}, {1, {2, 0, 1}}};
    EXPECT_EQ(soak_histogram_file(narrow), "# us exec jitter lateness\n-2 0 1 0\n-1 0 0 0\n"
                                           "0 0 0 0\n1 2 0 1\n# total 2 1 1\n");
}

// A run whose third period ended 300 us late and the rest on the floor but two: the summary a
// soak keeps holds the running sums from the third period, as it always has, and the histograms
// (of one trace, and of a soak that pools the summary) lateness beyond the floor.
TEST(JitterReportSoak, SummaryKeepsTheRunningSumsAndTheHistogramsLatenessFromTheFloor)
{
    const int32_t jitter_us[] = {0, 0, 0, -300, 0, 5, -5, 0, 0, 7, -7, 0};
    std::vector<std::pair<int32_t, int32_t>> periods;
    for (int32_t jitter : jitter_us)
        periods.emplace_back(50, jitter);
    const std::vector<TraceRecord> records = trace_records(periods);
    ScratchDir dir;
    const std::string trace = dir.file("trace_jitter.csv");
    write_text(trace, trace_csv_text(records));

    // One call gives both forms: the summary on standard output with the sums as they are, and the
    // histogram file with lateness from the floor.
    ProcessResult summary = run_tool({"--run-summary", "--histogram-file",
                                      dir.file("histogram.txt"), trace});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("\nmin lateness -300 4 "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("\nbin -293 0 0 1\n"), std::string::npos) << summary.out;
    const std::string histogram = read_file(dir.file("histogram.txt"));
    // In "0 0 4 7" the 4 are the zero jitters among the nine samples and the 7 the periods on the
    // floor. The value -300 remains as a jitter but has no lateness, and -1 is an empty bin within
    // the range.
    for (const char *line : {"\n-300 0 1 0\n", "\n-1 0 0 0\n", "\n0 0 4 7\n", "\n5 0 1 1\n",
                             "\n7 0 1 1\n", "\n# total 12 9 9\n"})
        EXPECT_NE(histogram.find(line), std::string::npos) << line << histogram;

    RunSummary run;
    run_summary_of(records, TRACE_EXTREMES_FIRST_SAMPLE, &run);
    run_summary_from_floor(&run);
    EXPECT_EQ(run.min[SOAK_LATENESS].value_us, 0);
    EXPECT_EQ(run.min[SOAK_LATENESS].line, 4u);
    ASSERT_FALSE(run.records[SOAK_LATENESS].empty());
    EXPECT_EQ(run.records[SOAK_LATENESS].back().value_us, 7);
    EXPECT_EQ(run.records[SOAK_LATENESS].back().line, 10u);
    EXPECT_EQ(run.worst[SOAK_LATENESS].front().value_us, 7);
    EXPECT_EQ(run.minutes.front().worst[SOAK_LATENESS].value_us, 7);
    // The bins of the moved summary must give the very file that the tool wrote from the trace, so
    // the two ways to a histogram cannot drift apart.
    EXPECT_EQ(soak_histogram_file(run.bins), histogram);
}

// One way in which a folder fails to be a whole soak, with the message the tool must give for it.
struct BadSoakCase {
    const char *name;
    std::string manifest;          // empty: none
    std::vector<size_t> without_folder; // runs whose folder is removed
    const char *error;             // after "jitter_report: DIR"
};

TEST(JitterReportSoak, FoldersThatAreNoWholeSoakGiveOneLine)
{
    ScratchDir built;
    std::vector<BuiltRun> runs = {BuiltRun{varied_run(400, 1, 1000000000ull)},
                                  BuiltRun{varied_run(400, 2, 1002000000ull)},
                                  BuiltRun{varied_run(400, 3, 1004000000ull)}};
    soak_build(built.path(), runs);
    const std::string head = "spi_jitter_soak 1 built-soak\n";
    // The last argument is the first timestamp of the soak, the same for each line, and not that
    // of the run.
    const std::string line1 = soak_manifest_line(1, runs[0], 1000000000ull);
    const std::string line2 = soak_manifest_line(2, runs[1], 1000000000ull);
    const std::string line3 = soak_manifest_line(3, runs[2], 1000000000ull);
    // The last case gives the third run's line the number 0002: characters 0 to 3 are "run-" and
    // the rest follows from 8. The manifest then lists run 2 as starting at 1004000000 us, while
    // the summary in its folder starts at 1002000000.
    const BadSoakCase cases[] = {
        {"no manifest", "", {}, ": not a soak: no manifest"},
        {"not a manifest", "run-0001 5\n", {}, "/manifest: line 1: expected 'spi_jitter_soak 1 ID': "
                                               "not a soak's manifest"},
        {"two manifests", head + line1 + head + line2, {},
         "/manifest: line 3: the header of another soak: two soaks' manifests mixed"},
        {"a run left out", head + line1 + line3, {},
         "/manifest: line 3: expected 'run-0002 WALL_START WALL_END STATUS PERIODS FIRST LAST'"},
        {"a folder missing", head + line1 + line2 + line3, {2},
         "/run-0002: no such run folder, though the manifest lists the run"},
        {"another soak's run", head + line1 + line3.substr(0, 4) + "0002" + line3.substr(8), {},
         "/run-0002: its summary is not the run the manifest lists (periods 400 from 1002000000 us, "
         "the manifest 400 from 1004000000 us): runs of two soaks mixed"},
    };
    for (const BadSoakCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, filled from the soak built once above, so that no
        // case sees what another removed.
        ScratchDir dir;
        for (size_t r = 1; r <= runs.size(); r++) {
            if (std::find(c.without_folder.begin(), c.without_folder.end(), r)
                != c.without_folder.end())
                continue;
            const std::string folder = dir.file(soak_run_folder(r));
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            write_text(folder + "/summary.txt",
                       read_file(built.file(soak_run_folder(r) + "/summary.txt")));
        }
        if (!c.manifest.empty())
            write_text(dir.file("manifest"), c.manifest);
        // The limit is one these runs keep, so a status other than 1 would mean that the damaged
        // soak was judged instead of refused.
        ProcessResult run = run_tool({"--soak", dir.path(), "--max-jitter-us", "100"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + dir.path() + c.error + "\n");
    }
}

TEST(JitterReportSoak, ACutManifestPoolsTheRunsThatEndedAndNamesTheOneThatDidNot)
{
    ScratchDir dir;
    std::vector<BuiltRun> runs = {BuiltRun{varied_run(400, 1, 1000000000ull)},
                                  BuiltRun{varied_run(400, 2, 1002000000ull)},
                                  BuiltRun{varied_run(400, 3, 1004000000ull)}};
    soak_build(dir.path(), runs);
    const std::string whole = read_file(dir.file("manifest"));
    // Cut anywhere in the last line: at its start, within its start, within its end.
    const size_t last_line = whole.rfind("run-0003");
    // Even the last cut, which takes just the line feed, leaves the run as one that did not end: a
    // line counts once it is whole. Each cut leaves two runs of 400, hence 800 periods.
    for (size_t cut : {last_line + 3, last_line + 19, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        write_text(dir.file("manifest"), whole.substr(0, cut));
        ProcessResult run = run_tool({"--soak", dir.path(), "--flat"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("periods 800 periods\n"), std::string::npos);
        EXPECT_NE(run.out.find("runs 2 runs\n"), std::string::npos);
        ProcessResult text = run_tool({"--soak", dir.path()});
        EXPECT_NE(text.out.find("  run-0003: did not end (the soak was cut while it ran); not "
                                "pooled\n"),
                  std::string::npos)
            << text.out;
    }
    // Runs after one that overlaps in time come from another boot or soak.
    std::vector<BuiltRun> overlapping = {runs[0], BuiltRun{varied_run(400, 2, 1000500000ull)}};
    ScratchDir other;
    soak_build(other.path(), overlapping);
    ProcessResult run = run_tool({"--soak", other.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "jitter_report: " + other.path() + "/run-0002: starts at 1000500000 us, before "
                       "run-0001 ended (" + std::to_string(runs[0].records.back().timestamp_us)
                       + " us): runs of two soaks or two boots mixed\n");
}

TEST(JitterReportSoak, EveryFormNamesTheSoaksFigures)
{
    ScratchDir dir;
    // The third run has no records and no trace, and ended with status 1. It must be named as
    // failed yet add nothing to the figures.
    std::vector<BuiltRun> runs = {BuiltRun{varied_run(600, 1, 1000000000ull)},
                                  BuiltRun{varied_run(600, 2, 1002000000ull)},
                                  BuiltRun{{}, false, 1}};
    plant_stall(&runs[1].records, 201, 300);
    soak_build(dir.path(), runs);
    ProcessResult flat = run_tool({"--soak", dir.path(), "--flat", "--max-jitter-us", "100",
                                   "--junit", dir.file("junit.xml"), "--histogram-file",
                                   dir.file("histogram.txt")});
    // Status 2 says that a limit was exceeded, apart from 1 for a soak that cannot be read. The
    // failed run alone does not change the status, as the calls without a limit below show.
    EXPECT_EQ(flat.status, 2);
    EXPECT_EQ(text_lines(flat.err).size(), 1u);
    EXPECT_EQ(flat.err.rfind("jitter_report: " + dir.path() + "/run-0002: line 201: limit "
                             "--max-jitter-us 100 us: EXCEEDED in 1 of ",
                             0),
              0u)
        << flat.err;
    for (const char *line : {"periods 1200 periods\n", "runs 2 runs\n", "gaps 2 gaps\n",
                             "jitter-max-run 2\n", "exec-max-run 2\n", "max-jitter fail\n"})
        EXPECT_NE(flat.out.find(line), std::string::npos) << line;
    EXPECT_NE(flat.out.find("\ncoverage "), std::string::npos);
    EXPECT_NE(read_file(dir.file("junit.xml")).find("max_jitter_us"), std::string::npos);
    // One line per microsecond from the smallest sample to the largest, the counts adding up.
    std::vector<std::string> bins = text_lines(read_file(dir.file("histogram.txt")));
    ASSERT_GE(bins.size(), 3u);
    EXPECT_EQ(bins[0], "# us exec jitter lateness");
    // Two runs of 600 give 1200 execution times, and less three skipped periods each, 1194 samples
    // of jitter and lateness.
    EXPECT_EQ(bins.back(), "# total 1200 1194 1194");
    long long previous = 0;
    // Leaves out the heading and the total. The number at the start of each line is its value, as
    // stoll stops at the space, and each must be one more than the last; the first has none to
    // follow.
    for (size_t i = 1; i + 1 < bins.size(); i++) {
        long long value = std::stoll(bins[i]);
        if (i > 1) {
            EXPECT_EQ(value, previous + 1);
        }
        previous = value;
    }

    ProcessResult json = run_tool({"--soak", dir.path(), "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"soak\": {"), std::string::npos);
    EXPECT_NE(json.out.find("\"failed_runs\": [\n      {\"run\": 3, \"why\": \"left no readable trace "
                            "(exit status 1); not pooled\"}"),
              std::string::npos)
        << json.out;
    ProcessResult text = run_tool({"--soak", dir.path()});
    EXPECT_NE(text.out.find("  run-0003: left no readable trace (exit status 1); not pooled\n"),
              std::string::npos);
    EXPECT_NE(text.out.find("worst per hour"), std::string::npos);
}

} // namespace
