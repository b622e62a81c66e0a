// Simulated ServiceManager: not built yet.
#include "sim_context.h"
#include "tavrin/platform/services.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::ServiceManager> make_services(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
