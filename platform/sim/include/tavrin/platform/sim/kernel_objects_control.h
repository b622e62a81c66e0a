// Test and demo control of the sim's kernel objects.
#pragma once

#include <cstdint>
#include <string>

#include "tavrin/platform/platform.h"

namespace tavrin::platform::sim {

// Who a simulated process's kernel-object calls act as: the user and elevation
// of its token (they decide access checks and the default descriptor) and its
// session (which session namespace plain and "Local\" names live in; session 0
// shares the global one, as services do).
struct KernelObjectsCaller {
  std::string user_sid;
  bool elevated = true;
  std::uint32_t session_id = 1;
};

// Makes `p`'s kernel objects act as `who` from now on. Without it a process acts
// as the sim state "session" says ("user_sid", "elevated", "session_id"). False
// when `p` has no simulated kernel objects.
bool set_kernel_objects_caller(Platform& p, const KernelObjectsCaller& who);

}  // namespace tavrin::platform::sim
