#include "output/kernel_labels.hpp"

std::string kernel_stage_key(KernelStageKind kind, uint8_t transfer)
{
    const std::string n = std::to_string(transfer);
    switch (kind) {
    case STAGE_TIMER_EXPIRY:
        return "timer_expiry";
    case STAGE_WAKE_UP:
        return "wake_up";
    case STAGE_TO_IOCTL:
        return "to_ioctl";
    case STAGE_TO_SUBMIT:
        return "to_submit";
    case STAGE_TO_START:
        return "to_start";
    case STAGE_TO_TRANSFER:
        return "to_transfer_" + n;
    case STAGE_TRANSFER:
        return "transfer_" + n;
    case STAGE_TO_DONE:
        return "to_done";
    case STAGE_TO_RETURN:
        return "to_return";
    case STAGE_TO_LINE:
        return "to_line";
    }
    return "?";
}

std::string kernel_stage_label(KernelStageKind kind, uint8_t transfer)
{
    const std::string n = std::to_string(transfer);
    switch (kind) {
    case STAGE_TIMER_EXPIRY:
        return "timer expiry";
    case STAGE_WAKE_UP:
        return "wake-up";
    case STAGE_TO_IOCTL:
        return "running -> ioctl";
    case STAGE_TO_SUBMIT:
        return "ioctl -> submit";
    case STAGE_TO_START:
        return "submit -> start";
    case STAGE_TO_TRANSFER:
        return transfer == 1 ? "start -> transfer 1" : "gap before transfer " + n;
    case STAGE_TRANSFER:
        return "transfer " + n;
    case STAGE_TO_DONE:
        return "last transfer -> done";
    case STAGE_TO_RETURN:
        return "done -> return";
    case STAGE_TO_LINE:
        return "return -> trace line";
    }
    return "?";
}

// "RT 60", "nice 0", "DL" from a kernel priority.
static std::string priority_words(int32_t prio)
{
    if (prio < 0)
        return "DL";
    if (prio < 100)
        return "RT " + std::to_string(99 - prio);
    return "nice " + std::to_string(prio - 120);
}

std::string kernel_priority_label(int32_t prio)
{
    return "[" + priority_words(prio) + "]";
}

// A task's own priority, and the highest that priority inheritance gave it: "[RT 52, boosted to
// 55]", "[nice 0, boosted to RT 55]".
static std::string boosted_priority_label(const KernelCause &cause)
{
    if (cause.boost_prio >= cause.prio)
        return kernel_priority_label(cause.prio);
    const bool both_rt = cause.prio >= 0 && cause.prio < 100 && cause.boost_prio >= 0;
    return "[" + priority_words(cause.prio) + ", boosted to "
           + (both_rt ? std::to_string(99 - cause.boost_prio) : priority_words(cause.boost_prio))
           + "]";
}

std::string kernel_task_name(const KernelCause &cause)
{
    return cause.name + ":" + std::to_string(cause.pid);
}

std::string kernel_cause_label(const KernelCause &cause)
{
    switch (cause.kind) {
    case CAUSE_TASK:
    case CAUSE_PROGRAM:
        return kernel_task_name(cause) + " " + boosted_priority_label(cause);
    case CAUSE_PROCESS:
        return "process " + kernel_task_name(cause) + " " + boosted_priority_label(cause);
    case CAUSE_WORK:
        return kernel_task_name(cause) + " " + kernel_priority_label(cause.prio) + " "
               + cause.function;
    case CAUSE_IRQ:
        return "irq " + std::to_string(cause.number) + " " + cause.name;
    case CAUSE_SOFTIRQ:
        return "softirq " + cause.name;
    case CAUSE_IPI:
        return "IPI " + cause.name;
    case CAUSE_IDLE:
        return "idle";
    case CAUSE_UNKNOWN:
        return "unknown";
    }
    return "?";
}
