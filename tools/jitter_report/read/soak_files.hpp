#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "read/trace_csv.hpp"

// The files of a soak (spi_jitter_soak): a manifest in its folder, one line per run, and in each
// run's folder the run's summary, a form exact enough that the runs pool without their traces.

// The columns a run summary keeps: execution time from line 1, jitter and lateness from line 4.
enum SoakColumn { SOAK_EXEC, SOAK_JITTER, SOAK_LATENESS };
#define SOAK_COLUMNS 3
// The largest periods of each column a summary keeps, and a soak reports.
#define RUN_SUMMARY_WORST 10
#define RUN_SUMMARY_NAME "summary.txt"
#define SOAK_MANIFEST_NAME "manifest"

// One period of a run, by one column.
struct RunPeriod {
    int64_t value_us;
    size_t line;                   // 1-based line of the run's trace
    uint64_t timestamp_us;         // its column 1
};

// The samples at one microsecond in each column.
struct RunBin {
    int64_t value_us;
    uint64_t counts[SOAK_COLUMNS];
};

// The largest period of each column in one minute of the monotonic clock; line 0 when the column
// has no sample in it.
struct RunMinute {
    uint64_t minute;               // timestamp_us / 60,000,000
    RunPeriod worst[SOAK_COLUMNS];
};

// The longest stretches of consecutive jitter samples above a floor: a stretch of length periods
// from line whose every jitter is at least floor_us, and no longer one has so high a floor. With
// the steps in order of length, the longest stretch above a limit L is the last step whose floor
// is above L.
struct LateRunStep {
    size_t length;
    int64_t floor_us;
    size_t line;
};

struct RunSummary {
    size_t periods;                // lines of the trace
    TraceExtremesRule extremes_rule;
    uint64_t first_timestamp_us;
    uint64_t sampled_from_us;      // timestamp of line 3, where the first jitter sample starts;
                                   // the first timestamp in a trace of fewer lines
    uint64_t last_timestamp_us;
    size_t negative_exec_count;
    size_t negative_exec_first_line; // 0 when none
    std::array<RunPeriod, SOAK_COLUMNS> min; // the first smallest sample; line 0 when none
    // Every line that set a new maximum, in order; the largest periods, the earlier of equals
    // first.
    std::array<std::vector<RunPeriod>, SOAK_COLUMNS> records;
    std::array<std::vector<RunPeriod>, SOAK_COLUMNS> worst;
    std::vector<RunMinute> minutes; // in order
    std::vector<LateRunStep> late_steps; // in order of length
    std::vector<RunBin> bins;      // in order of value, only those holding a sample
};

// Reads a run summary as output/run_summary_text writes it. Returns 0, or -1 with the first
// fault in *error ("line N: expected ...").
int32_t run_summary_parse(std::string_view text, RunSummary *summary, std::string *error);

// One run of the manifest.
struct ManifestRun {
    size_t number;                 // 1-based; its folder is run-NNNN
    uint64_t wall_start_s;         // seconds since the epoch when it started
    bool ended;                    // false: the line was cut, the run did not end
    uint64_t wall_end_s;
    int32_t status;                // the program's exit status
    bool has_trace;                // false: the run left no readable trace ("-" in the line)
    size_t periods;
    uint64_t first_timestamp_us;
    uint64_t last_timestamp_us;
};

struct Manifest {
    std::string soak_id;           // from its first line
    std::vector<ManifestRun> runs;
};

// Reads a manifest: its first line "spi_jitter_soak 1 ID", then per run
// "run-NNNN WALL_START WALL_END STATUS PERIODS FIRST LAST", the fields after WALL_START appended
// when the run ended ("-" for PERIODS, FIRST and LAST when it left no trace). Only the last line
// may be cut: it is the run that did not end. Returns 0, or -1 with the first fault in *error.
int32_t manifest_parse(std::string_view text, Manifest *manifest, std::string *error);

// The folder name of run number.
std::string soak_run_folder(size_t number);

// One run of a soak as its folder holds it.
struct SoakRun {
    ManifestRun entry;
    bool has_summary;              // false: the run did not end, or left no trace
    RunSummary summary;
};

// Reads the manifest of the soak in dir and the summary of every run that ended with a trace.
// The run that did not end, if any, is the last, without a summary. Returns 0, or -1 with a
// one-line error in *error naming the file: no manifest (not a soak), a manifest line that is not
// one, a run folder or summary missing, a summary of another run than the manifest's line.
int32_t soak_read(const std::string &dir, std::string *soak_id, std::vector<SoakRun> *runs,
                  std::string *error);
