#pragma once

#include <string>

#include "analysis/kernel_explain.hpp"

// A period's verdict in words: "preempted by rt_hog:469 [RT 60] for 307.9 us during gap before
// transfer 2", "nothing beyond the typical period", ...
std::string kernel_verdict_text(const KernelExplanation &explanation, const KernelExplained &item);

// Why a period is not explained: "not explained: 4618 events lost".
std::string kernel_unexplained_text(const KernelPeriod &period);

// The explanation as text, after the summary: the matching, the typical period, each explained
// period with its verdict and stages, and the causes over them. trace_name is written as given.
std::string kernel_explanation_text(const std::string &trace_name,
                                    const KernelExplanation &explanation);

// The explanation as the JSON member "kernel_trace" (its key, the object, no line feed after it),
// for the single report's object. The keys are described in this tool's README.
std::string kernel_explanation_json_member(const std::string &trace_name,
                                           const KernelExplanation &explanation);

// The explanation in the flat form, after the trace's own lines: what was read and matched, then
// per explained period its line, figures, lateness and verdict, then the causes over the explained
// periods. A cause's line has its kind as the value and its label as the rest of the line. The
// names are described in this tool's README and stay as they are.
std::string kernel_explanation_flat(const KernelExplanation &explanation);
