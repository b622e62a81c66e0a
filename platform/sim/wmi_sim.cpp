// Simulated Wmi: not built yet.
#include "sim_context.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Wmi> make_wmi(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
