/*
 * Compares two measures of the same periods, the kernel's against the deadline and the report's
 * beyond its own floor, and takes their typical difference as the floor.
 */
#include "analysis/kernel_floor.hpp"

#include <algorithm>
#include <cstddef>

#include "analysis/trace_summary.hpp"

LatenessFloor kernel_lateness_floor(const KernelExplanation &explanation,
                                    const std::vector<TraceRecord> &records)
{
    const std::vector<int64_t> lateness = summary_lateness(records);
    std::vector<int64_t> differences;
    for (const KernelPeriod &period : explanation.periods) {
        // Lateness samples start after the skipped lines, so line TRACE_CSV_JITTER_SKIP + 1 reads
        // index 0; other lines have none.
        if (!period.matched || period.line <= TRACE_CSV_JITTER_SKIP
            || period.line - TRACE_CSV_JITTER_SKIP > lateness.size())
            continue;
        differences.push_back(period.lateness_ns
                              - lateness[period.line - TRACE_CSV_JITTER_SKIP - 1] * 1000);
    }
    if (differences.empty())
        return LatenessFloor{false, 0};
    auto middle = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
    std::nth_element(differences.begin(), middle, differences.end());
    return LatenessFloor{true, *middle};
}
