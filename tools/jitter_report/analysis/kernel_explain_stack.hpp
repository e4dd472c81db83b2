#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "read/kernel_trace.hpp"

// The innermost frames of a kernel stack that the explanation shows.
#define KERNEL_STACK_SHOWN 3

// Where in the kernel the task `pid` was when it last gave the CPU to the program's thread in
// [from_ns, to_ns): the functions of the stack recorded at that switch (a stacktrace trigger on
// sched_switch), innermost first, past the scheduler's and the exception entry's own frames, at
// most KERNEL_STACK_SHOWN of them. Empty when no stack was recorded there.
std::vector<std::string> kernel_stack_at_switch(const KernelTrace &trace, int32_t program_pid,
                                                int32_t pid, uint64_t from_ns, uint64_t to_ns);
