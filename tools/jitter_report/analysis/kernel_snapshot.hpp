#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "read/kernel_trace.hpp"
#include "read/trace_csv.hpp"

// What the flight recorder's snapshot covers of the run, and whether the kernel's measure and the
// CSV agree on the worst period.
struct KernelSnapshot {
    size_t kept_line;              // 1-based line of the CSV whose period the kernel kept
    size_t first_line;             // the first line explained: kept_line - 1 where that period
                                   // is whole in the snapshot, else kept_line
    size_t lines;                  // of the CSV
    size_t whole_periods;          // the periods the snapshot holds whole, the kept one's included:
                                   // the typical period is theirs
    uint64_t kept_lat_ns;          // the kernel's measure of the kept period (its deadline to
                                   // the thread's next sleep)
    bool has_run_worst;            // the recorder's worst value was beside the snapshot
    uint64_t run_worst_ns;         // the kernel's worst period of the run; kept_lat_ns without it
    int64_t kept_lateness_ns;      // the kept line's lateness by the CSV: deadline -> line
    size_t csv_worst_line;         // the CSV's latest line on the kept period's grid of deadlines
    int64_t csv_worst_lateness_ns;
    bool agree;                    // the kernel's worst is the kept period, and that is the
                                   // CSV's latest line
};

// Explains the periods a snapshot holds whole (the kept one, the last, and the one before it),
// matched to their lines of the CSV, with the explanation's own rules; the rest of the run is
// not in the snapshot and is neither refused nor explained. run_worst_ns is the recorder's worst
// value when has_run_worst. Returns 0, or -1 with one line in *error: a snapshot that holds no
// whole period of the program's (a buffer too small), a CSV with no line at the kept period's
// end, or any refusal of kernel_explain's.
int32_t kernel_snapshot_explain(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                                bool has_run_worst, uint64_t run_worst_ns,
                                const std::string &csv_name, const std::string &trace_name,
                                KernelSnapshot *snapshot, KernelExplanation *explanation,
                                std::string *error);
