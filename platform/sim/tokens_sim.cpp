// Simulated Tokens: not built yet.
#include "sim_context.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::platform::sim {

std::unique_ptr<platform::Tokens> make_tokens(std::shared_ptr<SimContext>) { return nullptr; }

}  // namespace tavrin::platform::sim
