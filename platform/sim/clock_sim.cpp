// Simulated Clock: not built yet.
#include "sim_context.h"
#include "tavrin/platform/clock.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Clock> make_clock(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
