/*
 * Builds a soak directory on disk for tests: a numbered folder per run, a summary file for each
 * run that has a trace, and a manifest listing the runs. soak_build checks records and derives the
 * summaries from them, while soak_build_from_summaries takes finished ones, which
 * run_summary_shift can move along the clock to stand for later runs. Both collect the manifest in
 * memory and write it last, so a failed assertion ends the build before the manifest is written.
 */
#include "soak_build.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include <sys/stat.h>

#include "analysis/soak_pool.hpp"
#include "output/soak_record_files.hpp"
#include "report_tool.hpp"

void trace_shift_to(std::vector<TraceRecord> *records, uint64_t first_timestamp_us)
{
    if (records->empty())
        return;
    // Copied before the loop, because the first pass overwrites the front record's timestamp.
    const uint64_t from_us = records->front().timestamp_us;
    for (TraceRecord &record : *records)
        record.timestamp_us = record.timestamp_us - from_us + first_timestamp_us;
}

// A run's line from its periods and timestamps.
static std::string manifest_line(size_t number, bool has_trace, int32_t status, size_t periods,
                                 uint64_t first_us, uint64_t last_us, uint64_t soak_first_us)
{
    char line[256];
    // Whole seconds, rounded down: a run starting 2,500,000 us after the soak's first timestamp
    // gets the wall start plus 2. The subtraction is unsigned, so first_us must not lie before
    // soak_first_us.
    const uint64_t start_s = SOAK_BUILD_WALL_START_S + (first_us - soak_first_us) / 1000000;
    const uint64_t end_s = SOAK_BUILD_WALL_START_S + (last_us - soak_first_us) / 1000000;
    if (has_trace)
        snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %d %zu %" PRIu64 " %" PRIu64 "\n",
                 soak_run_folder(number).c_str(), start_s, end_s, status, periods, first_us,
                 last_us);
    else
        snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %d - - -\n",
                 soak_run_folder(number).c_str(), start_s, end_s, status);
    return line;
}

std::string soak_manifest_line(size_t number, const BuiltRun &run, uint64_t soak_first_us)
{
    // A run without records has no timestamps of its own, so its start and end both become
    // SOAK_BUILD_WALL_START_S.
    const uint64_t first_us = run.records.empty() ? soak_first_us : run.records.front().timestamp_us;
    const uint64_t last_us = run.records.empty() ? soak_first_us : run.records.back().timestamp_us;
    return manifest_line(number, run.has_trace, run.status, run.records.size(), first_us, last_us,
                         soak_first_us);
}

void soak_build_from_summaries(const std::string &dir, const std::vector<RunSummary> &summaries,
                               const std::string &id)
{
    std::string manifest = "spi_jitter_soak 1 " + id + "\n";
    const uint64_t soak_first_us = summaries.empty() ? 0 : summaries[0].first_timestamp_us;
    for (size_t r = 0; r < summaries.size(); r++) {
        const std::string folder = dir + "/" + soak_run_folder(r + 1);
        // mkdir also fails on an existing folder, so dir must not hold this run yet. ASSERT_EQ
        // returns from this function only; a caller goes on unless it checks for the failure.
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        manifest += manifest_line(r + 1, true, 0, summaries[r].periods,
                                  summaries[r].first_timestamp_us, summaries[r].last_timestamp_us,
                                  soak_first_us);
        write_text(folder + "/" RUN_SUMMARY_NAME, run_summary_text(summaries[r]));
    }
    write_text(dir + "/" SOAK_MANIFEST_NAME, manifest);
}

void run_summary_shift(RunSummary *summary, uint64_t shift_us)
{
    // Checked before anything changes: the division below drops a remainder, so 90,000,000 us
    // would move timestamps by 1.5 minutes but minute numbers by 1.
    ASSERT_EQ(shift_us % 60000000, 0u) << "a shift of whole minutes";
    for (uint64_t *timestamp : {&summary->first_timestamp_us, &summary->sampled_from_us,
                                &summary->last_timestamp_us})
        *timestamp += shift_us;
    auto shift_period = [shift_us](RunPeriod &period) { period.timestamp_us += shift_us; };
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        shift_period(summary->min[c]);
        for (RunPeriod &period : summary->records[c])
            shift_period(period);
        for (RunPeriod &period : summary->worst[c])
            shift_period(period);
    }
    for (RunMinute &minute : summary->minutes) {
        minute.minute += shift_us / 60000000;
        for (RunPeriod &period : minute.worst)
            shift_period(period);
    }
}

void soak_build(const std::string &dir, const std::vector<BuiltRun> &runs, const std::string &id)
{
    std::string manifest = "spi_jitter_soak 1 " + id + "\n";
    const uint64_t soak_first_us = runs.empty() || runs[0].records.empty()
                                       ? 0
                                       : runs[0].records.front().timestamp_us;
    for (size_t r = 0; r < runs.size(); r++) {
        const std::string folder = dir + "/" + soak_run_folder(r + 1);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        manifest += soak_manifest_line(r + 1, runs[r], soak_first_us);
        if (!runs[r].has_trace)
            continue;
        TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
        TraceError error;
        // The check gets the rule by pointer and run_summary_of uses what it leaves there, so the
        // check must come first.
        ASSERT_EQ(trace_csv_check(runs[r].records, &rule, &error), 0)
            << soak_run_folder(r + 1) << ":" << error.line << ": " << error.expected;
        RunSummary summary;
        run_summary_of(runs[r].records, rule, &summary);
        write_text(folder + "/" RUN_SUMMARY_NAME, run_summary_text(summary));
    }
    write_text(dir + "/" SOAK_MANIFEST_NAME, manifest);
}
