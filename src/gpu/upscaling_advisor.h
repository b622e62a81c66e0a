// Upscaling and frame-generation advice. So far the label of a measured GPU
// busy ratio, which the hardware advisor reads too.
#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"

namespace tavrin::gpu::upscaling_advisor {

using core::Json;

inline constexpr double GPU_BOUND_RATIO = 0.9;  // at or above: the GPU is the limit
inline constexpr double CPU_BOUND_RATIO = 0.7;  // at or below: something else is

// "gpu_bound" at >= 0.9, "cpu_bound" at <= 0.7, "balanced" between, for a
// number of at least 0; "unmeasured" for anything else (a boolean, a negative
// number, text, null). Low GPU occupancy alone does not prove a processor
// limit: the class only names the band.
std::string regime_class(const Json& ratio);
std::string regime_class(std::optional<double> ratio);

}  // namespace tavrin::gpu::upscaling_advisor
