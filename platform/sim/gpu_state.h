// Internal to the sim backend: the simulated NVIDIA GPUs and driver, shared by
// nvml.dll's model and the nvidia-smi stand-in. The document is
// {"driver": {reasons_spelling, nvml_event_reasons, nvml_throttle_reasons},
//  "gpus": [{name, clock_mhz, clock_max_mhz, power_w, power_limit_w, temp_c,
//  reasons, fb_total_mib, bar1_total_mib}, ...]}, a null value being one the
// driver cannot report.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "sim_context.h"

namespace tavrin::platform::sim {

// The state file "gpu" once something wrote it, else the profile's section.
nlohmann::json gpu_state(const SimContext& ctx);

// Changes the document (seeded from the profile the first time) and writes it.
void update_gpu_state(const SimContext& ctx, const std::function<void(nlohmann::json&)>& fn);

}  // namespace tavrin::platform::sim
