#pragma once

#include <string>

#include "analysis/kernel_explain.hpp"

// The row of the plot sheet that --kernel-trace adds: the stages of the typical period and of each
// explained period as stacked bars, in us, for plot_render_with_row. Empty when no period was
// explained.
std::string plot_kernel_stages_row(const KernelExplanation &explanation);
