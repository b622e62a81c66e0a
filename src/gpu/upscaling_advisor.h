// Upscaling and frame-generation advice. So far the label of a measured GPU
// busy ratio, which the hardware advisor bands its cards by too: the label
// is defined once, in system observation, below both advisors.
#pragma once

#include "observe/hardware_advisor.h"

namespace tavrin::gpu::upscaling_advisor {

using observe::hardware_advisor::CPU_BOUND_RATIO;
using observe::hardware_advisor::GPU_BOUND_RATIO;
using observe::hardware_advisor::regime_class;

}  // namespace tavrin::gpu::upscaling_advisor
