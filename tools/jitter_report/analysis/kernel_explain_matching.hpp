#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_explain_messages.hpp"
#include "read/kernel_trace.hpp"
#include "read/trace_csv.hpp"

// The line's timestamp on the trace's clock, ns.
uint64_t kernel_line_ns(const TraceRecord &record);

// Lost events whose gap overlaps [from, to); -1 when some gap was not counted.
int64_t kernel_lost_between(const KernelTrace &trace, uint64_t from_ns, uint64_t to_ns);

// Pairs lines and messages: (*message_of_line)[i] is the index of line i's message, or -1.
// Returns 0, or -1 with *error for a line or message without its partner where no events were
// lost.
int32_t kernel_match_lines(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                           std::vector<Message> *messages, std::vector<int64_t> *message_of_line,
                           const std::string &csv_name, const std::string &trace_name,
                           int32_t program_pid, std::string *error);

// The deadline of the first line: every deadline is that plus whole periods, whether or not the
// trace holds it. Returns 0 with *estimated false when a matched message's hrtimer_start gives
// it, 0 with *estimated true when only the expiries or wake-ups place it, or -1 with *error
// naming what the recording lacks.
int32_t kernel_first_deadline(const KernelTrace &trace, const std::vector<Message> &messages,
                              const std::vector<int64_t> &message_of_line,
                              const std::string &trace_name, int32_t program_pid,
                              uint64_t *grid_ns, bool *estimated, std::string *error);

// The checks of the matching over the periods placed: deadline steps, line after done, jitter
// against lateness.
void kernel_check_matching(const std::vector<TraceRecord> &records,
                           const std::vector<Message> &messages,
                           const std::vector<int64_t> &message_of_line,
                           KernelExplanation *out);

// A period is explained when it has its message and no events were lost around it.
bool kernel_can_explain(const KernelPeriod &period);

// The median, the mean of the two middle values for an even count; 0 for none.
int64_t kernel_median(std::vector<int64_t> values);
