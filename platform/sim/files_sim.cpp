// Simulated Files: not built yet.
#include "sim_context.h"
#include "tavrin/platform/files.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Files> make_files(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
