// Simulated KernelObjects: not built yet.
#include "sim_context.h"
#include "tavrin/platform/kernel_objects.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::KernelObjects> make_kernel_objects(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
