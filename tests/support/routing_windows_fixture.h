// The simulated PC with the program installed as an installation leaves it
// (the packaged program, signed, its manifest written for the current image)
// and WireGuard's two programs where an installation of it would put them,
// and an intent of this user and installation for the routing tests.
#pragma once

#include <cmath>
#include <string>

#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "net/routing_windows.h"
#include "support/routing_grants.h"
#include "support/sim_fixture.h"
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

class RoutingWindowsTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    namespace pf_sim = platform::sim;
    core::paths::override_frozen_for_testing(true);
    core::protected_files::create_protected_directory(kRoot, testing::kProfileUserSid);
    put_file(kExe, "MZ the installed program");
    pf_sim::set_module_file_name(sim().root(), kExe);
    pf_sim::set_signature(sim().root(), kExe, pf_sim::SignatureStatus::valid, kThumbprint);
    core::protected_files::create_protected_directory(kWireGuardDir, testing::kProfileUserSid);
    ASSERT_TRUE(pf_sim::install_wireguard(sim().root(), kThumbprint));
    net::routing::NativePlatform native;
    folder_ = native.ensure_directories();
    const core::Json manifest{{"schema", 1},
                              {"kind", "normal"},
                              {"owner_sid", testing::kProfileUserSid},
                              {"install_id", kInstallId},
                              {"exe_sha256", core::protected_files::file_hash(kExe)},
                              {"signature_status", "Valid"},
                              {"signer_thumbprint", kThumbprint},
                              {"task_start", "2026-12-28T10:00:00+00:00"}};
    core::recovery_store::atomic_protected_json(folder_ + "\\" + std::string(net::routing::MANIFEST),
                                                manifest);
    // The grants of routing_grants.h are issued at kNow.
    platform::sim::clock_control().set_manual(true);
    platform::sim::clock_control().set_wall_ns(static_cast<std::int64_t>(kNow * 1e9));
  }
  void TearDown() override {
    core::paths::override_frozen_for_testing(std::nullopt);
    testing::SimTest::TearDown();
  }
  static void put_file(const std::string& path, const std::string& text) {
    auto f = core::protected_files::new_protected_file(path);
    f.write(text);
    f.close();
  }
  static std::int64_t tick_now() { return static_cast<std::int64_t>(platform::clock().get_tick_count64()); }
  // An active intent of this user and installation accepted now, its owner
  // the process `pid` created at `created`.
  core::Json owned_intent(std::uint32_t pid, const std::string& created) const {
    core::Json intent = intent_document();
    const std::int64_t tick = tick_now();
    intent["owner_sid"] = testing::kProfileUserSid;
    intent["install_id"] = kInstallId;
    intent["parent_pid"] = pid;
    intent["parent_created"] = created;
    intent["accepted_tick_ms"] = tick;
    intent["deadline_tick_ms"] = tick + 100'000;
    intent["clock_context"]["tick_anchor_ms"] = tick;
    return intent;
  }
  std::string folder_;
};

}  // namespace tavrin::testing_routing
