#include "analysis/kernel_explain_matching.hpp"

#include <algorithm>
#include <iterator>

// The end of a message as the line is tied to it: its return, or what was seen last.
static uint64_t message_end_ns(const Message &message)
{
    if (message.return_ns != 0)
        return message.return_ns;
    return std::max(message.done_ns, message.submit_ns);
}

// Lost events whose gap overlaps [from, to); -1 when some gap was not counted.
int64_t kernel_lost_between(const KernelTrace &trace, uint64_t from_ns, uint64_t to_ns)
{
    int64_t lost = 0;
    bool uncounted = false;
    for (const KernelLoss &loss : trace.losses) {
        if (loss.after_ns < to_ns && loss.before_ns > from_ns) {
            if (loss.count < 0)
                uncounted = true;
            else
                lost += loss.count;
        }
    }
    return uncounted && lost == 0 ? -1 : lost;
}

uint64_t kernel_line_ns(const TraceRecord &record)
{
    return record.timestamp_us * 1000;
}

// Pairs lines and messages. Returns 0, or -1 with *error for a line or message without its
// partner where no events were lost.
int32_t kernel_match_lines(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                           std::vector<Message> *messages, std::vector<int64_t> *message_of_line,
                           const std::string &csv_name, const std::string &trace_name,
                           int32_t program_pid, std::string *error)
{
    message_of_line->assign(records.size(), -1);
    size_t next = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const uint64_t t_ns = kernel_line_ns(records[i]);
        // The line's clock reading is truncated to the microsecond: it was taken up to 999 ns
        // after t_ns.
        while (next < messages->size() && message_end_ns((*messages)[next]) <= t_ns + 999)
            next++;
        if (next > 0) {
            Message &message = (*messages)[next - 1];
            if (!message.used && t_ns < message.bound_ns) {
                message.used = true;
                (*message_of_line)[i] = static_cast<int64_t>(next - 1);
                continue;
            }
        }
        const uint64_t from_ns = i > 0 ? kernel_line_ns(records[i - 1]) : t_ns - KERNEL_PERIOD_NS;
        if (kernel_lost_between(trace, from_ns, t_ns + 1000) != 0)
            continue;
        // Lines matched before this one make the trace this run's, with a hole in its data.
        const auto line_at = message_of_line->begin() + static_cast<std::ptrdiff_t>(i);
        const bool after_matches = std::any_of(message_of_line->begin(), line_at,
                                               [](int64_t m) { return m >= 0; });
        *error = csv_name;
        *error += ":" + std::to_string(i + 1) + ": no SPI message of pid ";
        *error += std::to_string(program_pid) + " in " + trace_name + " ends just before ";
        *error += std::to_string(records[i].timestamp_us) + " us: ";
        *error += after_matches ? "the kernel trace misses events of this run that it does not "
                                  "report lost (corrupt data?)"
                                : "the kernel trace is not of this run";
        return -1;
    }
    const uint64_t first_ns = kernel_line_ns(records.front()) - KERNEL_PERIOD_NS;
    const uint64_t last_ns = kernel_line_ns(records.back());
    for (const Message &message : *messages) {
        if (message.used || message.submit_ns < first_ns || message.submit_ns > last_ns)
            continue;
        if (kernel_lost_between(trace, message.submit_ns, message.bound_ns) != 0)
            continue;
        *error = trace_name;
        *error += ": the SPI message submitted at " + std::to_string(message.submit_ns);
        *error += " ns matches no line of " + csv_name + ": the CSV is not of this run";
        return -1;
    }
    return 0;
}

// What a recording lacks when no deadline of the thread's can be placed: the events that would
// place one, hrtimer_start (the deadline itself) or a wake-up of the thread (its timer's expiry).
static std::string missing_deadline_events(const KernelTrace &trace, int32_t program_pid)
{
    bool has_waking = false;
    bool has_wakeup = false;
    for (const KernelEvent &event : trace.events) {
        has_waking = has_waking || event.kind == KERNEL_SCHED_WAKING;
        has_wakeup = has_wakeup || event.kind == KERNEL_SCHED_WAKEUP;
    }
    std::vector<std::string> missing;
    if (!trace.has_hrtimer_start)
        missing.emplace_back("timer:hrtimer_start");
    if (!has_waking && !has_wakeup) {
        missing.emplace_back("sched:sched_waking");
        missing.emplace_back("sched:sched_wakeup");
    }
    if (missing.empty())
        return "no timer of pid " + std::to_string(program_pid) + " and no wake-up of it";
    std::string text = "recorded without ";
    for (size_t i = 0; i < missing.size(); i++)
        text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return text + " (record them with trace-cmd record -e)";
}

int32_t kernel_first_deadline(const KernelTrace &trace, const std::vector<Message> &messages,
                              const std::vector<int64_t> &message_of_line,
                              const std::string &trace_name, int32_t program_pid,
                              uint64_t *grid_ns, bool *estimated, std::string *error)
{
    // Without hrtimer_start the earliest expiry relative to the grid (or, without timer events,
    // the earliest wake-up) stands for the first deadline, taken to the microsecond the
    // program's deadlines are on.
    const size_t lines = message_of_line.size();
    for (size_t i = 0; i < lines; i++) {
        if (message_of_line[i] < 0)
            continue;
        const Cycle &cycle = messages[static_cast<size_t>(message_of_line[i])].cycle;
        if (cycle.has_deadline) {
            *grid_ns = cycle.deadline_ns - i * KERNEL_PERIOD_NS;
            *estimated = false;
            return 0;
        }
    }
    uint64_t first_ns = 0;
    for (size_t i = 0; i < lines; i++) {
        if (message_of_line[i] < 0)
            continue;
        const Cycle &cycle = messages[static_cast<size_t>(message_of_line[i])].cycle;
        uint64_t woken_ns = cycle.expiry_now_ns > 0 ? static_cast<uint64_t>(cycle.expiry_now_ns)
                            : cycle.expiry_ns != 0  ? cycle.expiry_ns
                                                    : cycle.waking_ns;
        if (woken_ns == 0)
            continue;
        uint64_t candidate = woken_ns - i * KERNEL_PERIOD_NS;
        first_ns = first_ns == 0 ? candidate : std::min(first_ns, candidate);
    }
    if (first_ns == 0) {
        *error = trace_name + ": no period's deadline can be placed: "
                 + missing_deadline_events(trace, program_pid);
        return -1;
    }
    *grid_ns = first_ns - first_ns % 1000;
    *estimated = true;
    return 0;
}

void kernel_check_matching(const std::vector<TraceRecord> &records,
                           const std::vector<Message> &messages,
                           const std::vector<int64_t> &message_of_line,
                           KernelExplanation *out)
{
    KernelMatching &matching = out->matching;
    std::vector<int64_t> after_done;
    const KernelPeriod *previous = nullptr;
    for (size_t i = 0; i < records.size(); i++) {
        const KernelPeriod &period = out->periods[i];
        // Where events were lost a line may sit beside a message of another period.
        if (!kernel_can_explain(period)) {
            previous = nullptr;
            continue;
        }
        const Message &message = messages[static_cast<size_t>(message_of_line[i])];
        if (message.done_ns != 0)
            after_done.push_back(static_cast<int64_t>(kernel_line_ns(records[i]))
                                 - static_cast<int64_t>(message.done_ns));
        if (previous != nullptr) {
            if (!period.deadline_estimated && !previous->deadline_estimated
                && period.deadline_ns - previous->deadline_ns != KERNEL_PERIOD_NS)
                matching.deadline_steps_off++;
            if (i >= TRACE_CSV_JITTER_SKIP) {
                int64_t step = period.lateness_ns - previous->lateness_ns;
                int64_t diff = static_cast<int64_t>(records[i].jitter_now_us) * 1000 - step;
                matching.jitter_lateness_max_ns =
                    std::max(matching.jitter_lateness_max_ns, diff < 0 ? -diff : diff);
            }
        }
        previous = &period;
    }
    if (!after_done.empty()) {
        matching.line_after_done_min_ns = *std::min_element(after_done.begin(), after_done.end());
        matching.line_after_done_max_ns = *std::max_element(after_done.begin(), after_done.end());
        matching.line_after_done_median_ns = kernel_median(after_done);
    }
}

bool kernel_can_explain(const KernelPeriod &period)
{
    return period.matched && period.lost_events == 0;
}

int64_t kernel_median(std::vector<int64_t> values)
{
    if (values.empty())
        return 0;
    const size_t n = values.size();
    auto upper = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), upper, values.end());
    const int64_t high = *upper;
    // With an even count the lower middle value is the largest of the half below.
    const int64_t low = n % 2 == 1 ? high : *std::max_element(values.begin(), upper);
    return (low + high) / 2;
}
