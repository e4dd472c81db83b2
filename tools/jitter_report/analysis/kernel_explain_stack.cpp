#include "analysis/kernel_explain_stack.hpp"

#include <algorithm>

// Frames of the switch itself and of the way into it (the scheduler, the tracepoint, an
// interrupt's entry and exit on arm64), which say nothing of what the task was doing.
static bool is_switch_frame(const std::string &name)
{
    static const char *const prefixes[] = {
        "__traceiter_", "trace_", "event_triggers_", "__schedule", "schedule",
        "preempt_schedule", "arm64_preempt_schedule", "__cond_resched", "_cond_resched",
        "el0", "el1", "__el1", "irq_exit", "__irq_exit", "irqentry_", "handle_domain_irq",
        "gic_handle_irq", "call_on_irq_stack", "do_interrupt_handler", "rt_spin_lock",
        "rt_mutex", "__rt_mutex",
    };
    return std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char *prefix) {
        return name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
    });
}

std::vector<std::string> kernel_stack_at_switch(const KernelTrace &trace, int32_t program_pid,
                                                int32_t pid, uint64_t from_ns, uint64_t to_ns)
{
    const std::vector<KernelEvent> &events = trace.events;
    auto begin = std::lower_bound(events.begin(), events.end(), from_ns,
                                  [](const KernelEvent &event, uint64_t t) {
                                      return event.ts_ns < t;
                                  });
    auto last_switch = events.end();
    for (auto it = begin; it != events.end() && it->ts_ns < to_ns; ++it)
        if (it->kind == KERNEL_SCHED_SWITCH && it->pid == pid && it->task_pid == program_pid)
            last_switch = it;
    std::vector<std::string> shown;
    if (last_switch == events.end())
        return shown;
    // The trigger's stack follows the switch on its CPU, before anything else happens there.
    auto stack = std::find_if(std::next(last_switch), events.end(), [&](const KernelEvent &event) {
        return event.cpu == last_switch->cpu;
    });
    if (stack == events.end() || stack->kind != KERNEL_STACK || stack->value < 0)
        return shown;
    const size_t first = static_cast<size_t>(stack->value);
    const size_t end = std::min(trace.stack_frames.size(),
                                first + static_cast<size_t>(std::max(stack->task_pid, 0)));
    // Past the switch's own frames, the innermost ones the task was in.
    bool past_switch = false;
    for (size_t i = first; i < end && shown.size() < KERNEL_STACK_SHOWN; i++) {
        const uint32_t name = trace.stack_frames[i];
        const std::string &function = name < trace.names.size() ? trace.names[name] : "";
        if (!past_switch && is_switch_frame(function))
            continue;
        past_switch = true;
        shown.push_back(function.empty() ? "?" : function);
    }
    return shown;
}
