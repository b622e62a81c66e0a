// Simulated Registry: not built yet.
#include "sim_context.h"
#include "tavrin/platform/registry.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Registry> make_registry(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
