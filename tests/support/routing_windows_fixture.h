// The simulated PC with the program installed as an installation leaves it
// (support/routing_installed.h), and an intent of this user and installation
// for the routing tests.
#pragma once

#include <cmath>
#include <string>

#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "net/routing_windows.h"
#include "support/routing_grants.h"
#include "support/routing_installed.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wireguard_control.h"

namespace tavrin::testing_routing {

class RoutingWindowsTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // The grants of routing_grants.h are issued at kNow.
    folder_ = install_for_routing(sim().root(), testing::kProfileUserSid, kNow);
  }
  void TearDown() override {
    core::paths::override_frozen_for_testing(std::nullopt);
    testing::SimTest::TearDown();
  }
  static void put_file(const std::string& path, const std::string& text) { put_protected_file(path, text); }
  static std::int64_t tick_now() { return static_cast<std::int64_t>(platform::clock().get_tick_count64()); }
  // An active intent of this user and installation accepted now, its owner
  // the process `pid` created at `created`.
  core::Json owned_intent(std::uint32_t pid, const std::string& created) const {
    return owned_intent_of(testing::kProfileUserSid, pid, created);
  }
  std::string folder_;
};

}  // namespace tavrin::testing_routing
