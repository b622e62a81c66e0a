// Fills the kernel objects' view of the caller from the sim's token model.
#include "identity.h"
#include "kernel_objects_caller.h"
#include "sim_context.h"
#include "tavrin/platform/sim/kernel_objects_control.h"

namespace tavrin::platform::sim {

namespace {
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
}  // namespace

KernelCaller kernel_caller_of(const SimContext& ctx) {
  std::shared_ptr<const SimIdentity> held = current_process_identity(ctx);
  const SimIdentity& id = *held;
  KernelCaller out;
  out.user = id.account.sid;
  bool admin_enabled = false;
  for (const auto& g : id.groups) {
    out.groups.emplace_back(g.sid, g.enabled);
    if (g.sid == kAdministrators && g.enabled) admin_enabled = true;
  }
  if (out.user == kSystem) {
    out.owner = kSystem;
  } else {
    out.owner = admin_enabled ? kAdministrators : out.user;
  }
  out.session_id = id.account.service ? 0 : 1;
  return out;
}

KernelCaller kernel_caller_from(const KernelObjectsCaller& who) {
  KernelCaller out;
  out.user = who.user_sid;
  for (const char* s : {"S-1-1-0", "S-1-2-0", "S-1-5-11", "S-1-5-4", "S-1-5-32-545"})
    out.groups.emplace_back(s, true);
  bool system = who.user_sid == kSystem;
  out.groups.emplace_back(kAdministrators, who.elevated || system);
  out.owner = system ? kSystem : who.elevated ? kAdministrators : who.user_sid;
  out.session_id = who.session_id;
  return out;
}

}  // namespace tavrin::platform::sim
