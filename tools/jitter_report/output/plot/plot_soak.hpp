#pragma once

#include <cstdint>
#include <string>

#include "analysis/soak_pool.hpp"
#include "output/plot/plot_run.hpp"

// The sheet of a soak: the largest jitter, execution time and lateness of each minute over the
// soak's hours with the gaps between runs shaded, and the pooled histograms on a log scale.
// Returns 0, or -1 with a message in *error (and no file left at path).
int32_t plot_render_soak(const SoakPopulation &population, const std::string &path,
                         std::string *error);

// The gnuplot script of that sheet; exposed so that tests can read it.
std::string plot_script_soak(const SoakPopulation &population, PlotFormat format);
