#pragma once

#include <string>

#include "analysis/kernel_snapshot.hpp"

// What a flight recorder's snapshot covers and whether the kernel and the CSV agree on the worst
// period, as text (before the explanation), as the JSON member "kernel_snapshot" (its key, the
// object, no line feed after it) and as flat lines (after the explanation's). The keys and names
// are described in this tool's README.
std::string kernel_snapshot_text(const std::string &trace_name, const KernelSnapshot &snapshot);
std::string kernel_snapshot_json_member(const KernelSnapshot &snapshot);
std::string kernel_snapshot_flat(const KernelSnapshot &snapshot);
