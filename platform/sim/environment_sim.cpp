// Simulated Environment: not built yet.
#include "sim_context.h"
#include "tavrin/platform/environment.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Environment> make_environment(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
