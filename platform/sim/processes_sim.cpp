// Simulated Processes: not built yet.
#include "sim_context.h"
#include "tavrin/platform/processes.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Processes> make_processes(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
