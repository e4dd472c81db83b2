#pragma once

#include <cstdint>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_explain_timeline.hpp"
#include "read/kernel_trace.hpp"

// Follows the wait of a verdict that no event on the thread's CPU accounts for: where the thread
// slept in that stage, the task that woke it (on PREEMPT_RT the SPI controller's interrupt
// thread), that task's own wake-up, and who held the CPU it was to run on while it was runnable.
// Where it finds the waker, the verdict becomes VERDICT_WAITED, naming the holder as its cause,
// or the waker when nothing held it off (its own wake-up came late), and *wait says how; else
// both stay as they are.
void kernel_follow_wait(const KernelTrace &trace, const Timeline &timeline, int32_t program_pid,
                        const KernelPeriod &period, const std::vector<KernelCause> &causes,
                        KernelVerdict *verdict, KernelWait *wait);
