#pragma once

#include <cstdint>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "read/trace_csv.hpp"

// The run's floor as the kernel trace sees it: how late against its deadline a period at the
// floor ended, so that a period's lateness from its deadline is its lateness in the report (beyond
// the floor) plus this.
struct LatenessFloor {
    bool known;                    // false: no period from line 4 on matched a message
    int64_t deadline_ns;           // the floor's lateness from the deadline
};

// The median, over the periods from line 4 on that matched a message, of the kernel's lateness
// (deadline to trace line) less the report's lateness of the same line; the trace's whole
// microseconds make the differences agree within 1 us.
LatenessFloor kernel_lateness_floor(const KernelExplanation &explanation,
                                    const std::vector<TraceRecord> &records);
