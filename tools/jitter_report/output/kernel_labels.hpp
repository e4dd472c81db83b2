#pragma once

#include <cstdint>
#include <string>

#include "analysis/kernel_explain.hpp"

// "timer_expiry", "transfer_2", ... (JSON and flat) and "timer expiry", "transfer 2", ... (text).
std::string kernel_stage_key(KernelStageKind kind, uint8_t transfer);
std::string kernel_stage_label(KernelStageKind kind, uint8_t transfer);
// "rt_hog:295 [RT 60]", "disturber:226 [RT 52, boosted to 55]", "process hog:300 [RT 80]",
// "irq 11 arch_timer", "kworker/0:1:23 [nice 0] deferred_probe_work_func".
std::string kernel_cause_label(const KernelCause &cause);
// A task's or process's "comm:pid".
std::string kernel_task_name(const KernelCause &cause);
// "[RT 60]", "[nice 0]", "[DL]" from a kernel priority.
std::string kernel_priority_label(int32_t prio);
