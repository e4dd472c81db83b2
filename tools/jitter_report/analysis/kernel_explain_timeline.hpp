#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "read/kernel_trace.hpp"

// A CPU's occupants as consecutive spans: each lasts until the next one starts.
struct Span {
    uint64_t start_ns;
    // cppcheck-suppress unusedStructMember ; read through the iterators of kernel_account_stage
    uint32_t cause;                // index in KernelExplanation::causes
};

// Who held each CPU over the whole trace, and when the thread slept.
struct Timeline {
    std::vector<std::vector<Span>> spans;           // per CPU
    std::vector<std::pair<uint64_t, uint64_t>> blocked; // the thread asleep, [from, to)
    std::map<int32_t, size_t> switch_ins;           // per pid
    std::vector<KernelMigration> moves;             // the thread's to other CPUs, in time order
    uint32_t unknown;              // the cause of a CPU before its first event that tells
};

// Builds the timeline of every CPU from the trace's scheduler, interrupt and work events,
// interning each occupant in *causes.
void kernel_build_timeline(const KernelTrace &trace, int32_t program_pid,
                           std::vector<KernelCause> *causes, Timeline *timeline);
