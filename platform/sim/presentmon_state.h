// Internal to the sim backend: what the frame-capture tool's stand-in reads of
// its sim control (the "presentmon" state, over the machine profile's section).
#pragma once

#include <string>

#include "sim_context.h"
#include "tavrin/platform/sim/presentmon_control.h"

namespace tavrin::platform::sim {

presentmon_control::Output load_presentmon_output(const SimContext& ctx);
presentmon_control::Faults load_presentmon_faults(const SimContext& ctx);

// The stand-in's Windows path on the root (presentmon_control::tool_path).
std::string presentmon_tool_path(const SimContext& ctx);

}  // namespace tavrin::platform::sim
