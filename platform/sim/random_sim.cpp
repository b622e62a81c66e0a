// Simulated Random: not built yet.
#include "sim_context.h"
#include "tavrin/platform/random.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Random> make_random(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
