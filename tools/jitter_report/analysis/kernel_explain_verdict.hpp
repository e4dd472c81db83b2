#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "read/trace_csv.hpp"

// Medians over the periods that can be explained: each stage's length and own time, and each
// cause's time in each stage (0 in a period it did not touch). Stages are keyed by
// their kind and transfer, as one slot.
struct Typical {
    std::map<int32_t, std::pair<int64_t, int64_t>> stage; // slot -> ns, own_ns
    std::map<std::pair<uint32_t, int32_t>, int64_t> share; // cause, slot -> ns
};

// Fills in *typical and the explanation's typical lateness and stages, in the order of a period.
void kernel_compute_typical(const std::vector<KernelPeriod> &periods, KernelExplanation *out,
                            Typical *typical);

// The largest contributor to the period beyond the typical one: a cause over all the stages it
// touched (the threads of a process together), or the time of one stage that no event accounts
// for. program_prio is the thread's kernel priority, which tells what another task could do.
KernelVerdict kernel_find_verdict(const KernelPeriod &period, const Typical &typical,
                                  const std::vector<KernelCause> &causes, int32_t program_prio);

// Adds the period's causes to *totals (only tasks, processes and work when tasks_only), the
// threads of a process together, counting the verdict's cause when verdict is given.
void kernel_add_totals(std::vector<KernelCauseTotal> *totals, const KernelPeriod &period,
                       const KernelVerdict *verdict, const std::vector<KernelCause> &causes,
                       bool tasks_only);

// The n worst lines by a column, worst first, the earlier line first among equals.
std::vector<size_t> kernel_worst_lines(const std::vector<TraceRecord> &records, size_t n,
                                       bool by_jitter);
