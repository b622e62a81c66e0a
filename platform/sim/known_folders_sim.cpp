// Simulated KnownFolders: not built yet.
#include "sim_context.h"
#include "tavrin/platform/known_folders.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::KnownFolders> make_known_folders(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
