// Internal to the sim backend: the model of nvapi64.dll over the simulated
// driver's base-profile store, loaded by gpu_vendor_sim.
#pragma once

#include <memory>
#include <string>

#include "sim_context.h"
#include "tavrin/platform/gpu_vendor.h"

namespace tavrin::platform::sim {

// The library loaded from `path` on the machine of `ctx`.
std::shared_ptr<NvapiLibrary> make_sim_nvapi(std::shared_ptr<SimContext> ctx, std::string path);

// Records a load asked for (successful or not).
void note_nvapi_load_path(std::string path);

// A new machine starts without the NVAPI faults and counts of the last one.
void reset_nvapi_faults();

}  // namespace tavrin::platform::sim
