#pragma once

// The kernel explanation's words and labels that its forms (text, JSON, flat, the plot) share.

#include <cstdint>
#include <string>

#include "analysis/kernel_explain.hpp"
#include "analysis/soak_kernel.hpp"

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

// A time of ns in us; as the text gives it ("307.9"), and as the JSON and the flat form do
// ("307.875").
double kernel_us_of(int64_t ns);
std::string kernel_us_text(int64_t ns);
std::string kernel_us_value(int64_t ns);

// A cause's kind as the JSON and the flat form name it: "task", "irq", ...
const char *kernel_cause_kind_key(KernelCauseKind kind);
// A cause's label escaped for the text and the flat form (a task names itself with any bytes).
std::string kernel_cause_text(const KernelCause &cause);

// The typical stage of the explanation's matched periods that stage is one of; null when none is.
const KernelTypicalStage *kernel_typical_of(const KernelExplanation &explanation,
                                             const KernelStageTime &stage);
// The stage's own time beyond the typical one: what no event accounts for.
int64_t kernel_unaccounted_ns(const KernelExplanation &explanation, const KernelStageTime &stage);

// A period's verdict in words: "preempted by rt_hog:469 [RT 60] for 307.9 us during gap before
// transfer 2", "nothing beyond the typical period", ...
std::string kernel_verdict_text(const KernelExplanation &explanation, const KernelExplained &item);
// Why a period is not explained: "not explained: 4618 events lost".
std::string kernel_unexplained_text(const KernelPeriod &period);

// A soak's period with a kernel verdict: the folder of its run, the verdict in words or why there
// is none, and the verdict where the period is explained (its explanation in *explanation).
std::string soak_kernel_run_name(const SoakPopulation &population, const SoakKernelPeriod &period);
std::string soak_kernel_verdict_text(const SoakKernel &kernel, const SoakKernelPeriod &period);
const KernelVerdict *soak_kernel_verdict_of(const SoakKernel &kernel,
                                           const SoakKernelPeriod &period,
                                           const KernelExplanation **explanation);
