// Internal to the sim's kernel objects: the caller's token as far as object
// access checks and default descriptors need it. Plain strings, so that it can
// be filled from the token model and used beside the descriptor types.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::platform::sim {

struct SimContext;
struct KernelObjectsCaller;

struct KernelCaller {
  std::string user;                                  // TokenUser, string SID
  std::vector<std::pair<std::string, bool>> groups;  // TokenGroups: SID, enabled (false: deny-only)
  std::string owner;                                 // TokenOwner: the default owner of new objects
  std::uint32_t session_id = 1;                      // 0 for services
};

// The simulated process's token, as the session state and the tokens profile say.
KernelCaller kernel_caller_of(const SimContext& ctx);

// A token of `who.user_sid` with the groups every interactive token has, and
// Administrators enabled only when elevated.
KernelCaller kernel_caller_from(const KernelObjectsCaller& who);

}  // namespace tavrin::platform::sim
