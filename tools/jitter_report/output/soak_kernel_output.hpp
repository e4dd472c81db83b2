#pragma once

#include <string>

#include "analysis/soak_kernel.hpp"

// The verdicts of a soak's snapshots on its worst period by lateness and on each hour's: as
// text after the soak's summary, as the JSON member "soak_kernel" (its key, the object, no line
// feed after it) and as the flat form's soak-kernel-* lines of the soak's worst. The keys and
// names are described in this tool's README.
std::string soak_kernel_text(const SoakPopulation &population, const SoakKernel &kernel);
std::string soak_kernel_json_member(const SoakPopulation &population, const SoakKernel &kernel);
std::string soak_kernel_flat(const SoakPopulation &population, const SoakKernel &kernel);
