#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_explain_messages.hpp"
#include "analysis/kernel_explain_timeline.hpp"

// The stages of one message, in order, from the deadline to the line's timestamp t_ns: each
// one's kind, CPU and length, a stage whose closing event is missing left unseen.
void kernel_message_stages(const Message &message, uint64_t deadline_ns, uint64_t t_ns,
                           std::vector<KernelStageTime> *stages);

// Where the last stage's searches ended, per CPU for the spans: stages come in time order, so
// each search starts there and walks forward, falling back to a binary search when it cannot.
struct Cursors {
    std::vector<size_t> span;
    size_t blocked;
};

// Fills in who held the stage's CPU between from_ns and the stage's end, and the thread's sleeps
// inside it.
void kernel_account_stage(const Timeline &timeline, uint64_t deadline_ns, uint64_t from_ns,
                          const std::vector<KernelCause> &causes, Cursors *cursors,
                          KernelStageTime *stage);
