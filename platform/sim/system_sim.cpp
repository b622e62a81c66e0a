// Simulated SystemInfo: not built yet.
#include "sim_context.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::SystemInfo> make_system(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
