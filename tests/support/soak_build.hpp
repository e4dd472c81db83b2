#pragma once

// Soak folders of a chosen shape, as spi_jitter_soak leaves them, for the tests of --soak: a
// manifest and a run summary per run, made by jitter_report's own library from records.

#include <cstdint>
#include <string>
#include <vector>

#include "read/soak_files.hpp"
#include "read/trace_csv.hpp"

// 2027-01-01 00:00:00 UTC, where the wall clock of a built soak starts.
#define SOAK_BUILD_WALL_START_S 1798761600ull

// One run of a built soak.
struct BuiltRun {
    std::vector<TraceRecord> records; // empty with has_trace false: the run left no trace
    bool has_trace = true;
    int32_t status = 0;
};

// records moved on the clock so that the first starts at first_timestamp_us.
void trace_shift_to(std::vector<TraceRecord> *records, uint64_t first_timestamp_us);

// The manifest line of run number (1-based) ended as run says, its wall-clock start and end
// those of its first and last timestamps after SOAK_BUILD_WALL_START_S at the first run's first.
std::string soak_manifest_line(size_t number, const BuiltRun &run, uint64_t soak_first_us);

// Writes the soak into dir (which must exist): "spi_jitter_soak 1 id", a line per run, a folder
// per run with its summary.txt.
void soak_build(const std::string &dir, const std::vector<BuiltRun> &runs,
                const std::string &id = "built-soak");

// The same from the runs' summaries, every run ended with status 0 and a trace.
void soak_build_from_summaries(const std::string &dir, const std::vector<RunSummary> &summaries,
                               const std::string &id = "built-soak");

// The summary of the same run shift_us later on the clock, a whole number of minutes, so that
// its minutes stay whole: a soak of many equal runs costs one summary.
void run_summary_shift(RunSummary *summary, uint64_t shift_us);
