// Internal to the sim backend: the setup program stand-in's settings and
// records on the root (setup_control), shared by the stand-in and the control.
#pragma once

#include "sim_context.h"
#include "tavrin/platform/sim/setup_control.h"

namespace tavrin::platform::sim {

struct SetupSettings {
  setup_control::Fault fault = setup_control::Fault::none;
  setup_control::LockDescriptor lock = setup_control::LockDescriptor::private_sddl;
};
SetupSettings load_setup_settings(const SimContext& ctx);
bool setup_parent_reported_ended(const SimContext& ctx);
void record_setup_run(const SimContext& ctx, const setup_control::Run& run);

}  // namespace tavrin::platform::sim
