// Simulated TaskScheduler: not built yet.
#include "sim_context.h"
#include "tavrin/platform/tasks.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::TaskScheduler> make_tasks(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
