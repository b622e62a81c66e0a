// The simulated PC as a routing installation leaves it, for tests and
// benchmarks alike: the packaged program at C:\Program Files\Tavrin (signed,
// its manifest written for the current image), WireGuard's two programs
// where an installation of it puts them, and the sim clock in manual time at
// `wall` (Unix seconds). Answers the user's routing folder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "net/routing_install_identity.h"
#include "support/routing_grants.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wireguard_control.h"

namespace tavrin::testing_routing {

inline constexpr const char* kRoot = "C:\\Program Files\\Tavrin";
inline constexpr const char* kExe = "C:\\Program Files\\Tavrin\\tavrin.exe";
inline constexpr const char* kWireGuardDir = "C:\\Program Files\\WireGuard";
inline const std::string kInstallId(32, 'e');
inline const std::string kThumbprint(40, 'C');

inline void put_protected_file(const std::string& path, const std::string& text) {
  auto f = core::protected_files::new_protected_file(path);
  f.write(text);
  f.close();
}

inline std::string install_for_routing(const std::string& sim_root, const std::string& owner_sid,
                                       double wall) {
  namespace pf_sim = platform::sim;
  core::paths::override_frozen_for_testing(true);
  core::protected_files::create_protected_directory(kRoot, owner_sid);
  put_protected_file(kExe, "MZ the installed program");
  pf_sim::set_module_file_name(sim_root, kExe);
  pf_sim::set_signature(sim_root, kExe, pf_sim::SignatureStatus::valid, kThumbprint);
  core::protected_files::create_protected_directory(kWireGuardDir, owner_sid);
  if (!pf_sim::install_wireguard(sim_root, kThumbprint))
    throw std::runtime_error("the simulated WireGuard programs could not be installed");
  net::routing::NativePlatform native;
  const std::string folder = native.ensure_directories();
  const core::Json manifest{{"schema", 1},
                            {"kind", "normal"},
                            {"owner_sid", owner_sid},
                            {"install_id", kInstallId},
                            {"exe_sha256", core::protected_files::file_hash(kExe)},
                            {"signature_status", "Valid"},
                            {"signer_thumbprint", kThumbprint},
                            {"task_start", "2026-12-28T10:00:00+00:00"}};
  core::recovery_store::atomic_protected_json(folder + "\\" + std::string(net::routing::MANIFEST), manifest);
  pf_sim::clock_control().set_manual(true);
  pf_sim::clock_control().set_wall_ns(static_cast<std::int64_t>(wall * 1e9));
  return folder;
}

// An active intent of `owner_sid` and the installation accepted at the
// current tick, its owner the process `pid` created at `created`.
inline core::Json owned_intent_of(const std::string& owner_sid, std::uint32_t pid,
                                  const std::string& created) {
  core::Json intent = intent_document();
  const auto tick = static_cast<std::int64_t>(platform::clock().get_tick_count64());
  intent["owner_sid"] = owner_sid;
  intent["install_id"] = kInstallId;
  intent["parent_pid"] = pid;
  intent["parent_created"] = created;
  intent["accepted_tick_ms"] = tick;
  intent["deadline_tick_ms"] = tick + 100'000;
  intent["clock_context"]["tick_anchor_ms"] = tick;
  return intent;
}

}  // namespace tavrin::testing_routing
