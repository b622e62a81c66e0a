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

// Makes `p`'s kernel objects act as `who` from now on: a token of that user with
// the groups of an interactive logon, Administrators enabled only when elevated.
// Without it a process acts as the token of the session it was started in
// (session_control.h); the service case lives in session 0. False when `p` has
// no simulated kernel objects.
bool set_kernel_objects_caller(Platform& p, const KernelObjectsCaller& who);

}  // namespace tavrin::platform::sim
