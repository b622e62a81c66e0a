// Internal to the sim backend: the model of amdadlx64.dll over the simulated
// AMD adapters, loaded by gpu_vendor_sim.
#pragma once

#include <memory>
#include <string>

#include "sim_context.h"
#include "tavrin/platform/gpu_vendor.h"

namespace tavrin::platform::sim {

// The library loaded from `path` on the machine of `ctx`.
std::shared_ptr<AdlxLibrary> make_sim_adlx(std::shared_ptr<SimContext> ctx, std::string path);

// Records a load asked for (successful or not).
void note_adlx_load_path(std::string path);

// A new machine starts without the ADLX faults and counts of the last one.
void reset_adlx_faults();

}  // namespace tavrin::platform::sim
