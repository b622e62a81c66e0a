// The NVIDIA driver-setting routes answer the driver settings' own records
// with 200, refusals included, and read no body; the frame-cap apply route
// validates its body strictly and answers the frame cap's record otherwise.
#include "app/routes/gpu_driver_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/feature_journal.h"
#include "gpu/amd_frame_cap.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/nvidia_settings.h"
#include "support/exclusion_files.h"
#include "support/frame_cap_evidence.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::app {
namespace {

namespace nv = gpu::nvidia_settings;
using core::Json;

// Calls the driver-setting and frame-cap routes on three setups: the default machine with an
// NVIDIA driver, an AMD desktop with no backend installed, and the same desktop with the Radeon
// backend. call() sends one request, checks the status and returns the parsed record, so a test
// reads as a sequence of state changes and status queries. The settings and the journal's owners
// are process-wide, so each fixture resets and unregisters its own before the simulated machine is
// torn down.
class GpuDriverApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Runs after the machine is up and before the routes are installed, so no test starts from
    // settings state left by an earlier one.
    nv::reset_for_testing();
    gpu::frame_cap::register_feature_owner();
    app = std::make_unique<Application>();
    gpu_driver_api::install_routes(*app);
  }
  void TearDown() override {
    nv::reset_for_testing();
    core::feature_journal::unregister_owner(gpu::frame_cap::RECORD_OWNER);
    app.reset();
    SimTest::TearDown();
  }
  // The status defaults to 200 because a feature's refusal is still a 200 with a record, and only
  // a bad frame-cap body expects 400. Json::parse throws on anything but JSON, so a route that
  // answers plain text fails the test too.
  Json call(const std::string& method, const std::string& path, const std::string& body = "",
            int status = 200) {
    Response r = testing::call_route(*app, method, path, body);
    EXPECT_EQ(r.status, status) << path << ": " << body << ": " << r.body;
    return Json::parse(r.body);
  }
  std::unique_ptr<Application> app;
};

TEST_F(GpuDriverApi, ApplyAndRevertGoThroughTheDriverSettings) {
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings")["current_value"], 5);
  // The body is not valid JSON, and the change still goes through.
  EXPECT_EQ(call("POST", "/api/gpu/nvidia-settings/apply", "not even json")["changed"], true);
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings")["prefer_max_active"], true);
  const Json back = call("POST", "/api/gpu/nvidia-settings/revert", R"({"legacy_only": true})");
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["note"], "Restored NVIDIA Power Management to the state it had before Tavrin changed it.");
  // The state before the apply was the default, so restoring that state reads as default again.
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings")["is_default"], true);
}

TEST_F(GpuDriverApi, FrameCapApplyReadsItsBodyStrictly) {
  const std::string apply = "/api/gpu/frame-cap/apply";
  struct Case {
    std::string body;
    std::string reason;
  };
  // 60.5, true and "60" show that neither fractions, booleans nor numeric strings pass as an
  // integer, and an empty or unreadable body gets the same reason as a missing fps. Unknown fields
  // are reported sorted, so "b" before "a" in the body gives ['a', 'b'], and the known
  // conflict_override is left out of the list.
  const std::vector<Case> refused = {
      {R"({"fps": 60.5})", "fps must be an integer"},
      {R"({"fps": true})", "fps must be an integer"},
      {R"({"fps": "60"})", "fps must be an integer"},
      {"", "fps must be an integer"},
      {"not json", "fps must be an integer"},
      {R"({"fps": 141, "game_exe": 5})", "game_exe must be a string"},
      {R"({"fps": 141, "x": 1, "conflict_override": true})", "unknown fields: ['x']"},
      {R"({"fps": 141, "b": 1, "a": 2})", "unknown fields: ['a', 'b']"},
  };
  // The whole record is compared, so a 400 may carry no keys besides ok and reason.
  for (const Case& c : refused)
    EXPECT_EQ(call("POST", apply, c.body, 400), (Json{{"ok", false}, {"reason", c.reason}})) << c.body;

  // Refusals of the frame cap itself answer 200 with its record.
  EXPECT_EQ(call("POST", apply, R"({"fps": 141})")["blocked_by"], "ab_gate");
  // The recorded win lifts the "ab_gate" block, so the refusals that follow come from other
  // checks.
  ASSERT_EQ(testing::record_frame_cap_win()["passed"], true);
  // A running RTSS.exe is what the frame cap reports as the conflicting limiter. It keeps running
  // for the rest of the test.
  platform::sim::SimProcess rtss;
  rtss.name = "RTSS.exe";
  rtss.image_path = "C:\\Tools\\RTSS.exe";
  ASSERT_NE(platform::sim::add_process(sim().root(), rtss), 0u);
  // The string "true" is let through by the body check but does not count as an override. A null
  // game_exe is accepted too, where the number 5 was refused above.
  EXPECT_EQ(
      call("POST", apply, R"({"fps": 141, "conflict_override": "true", "game_exe": null})")["blocked_by"],
      "limiter_conflict");
  // With the limiter still running, the boolean true is what gets the cap set.
  const Json set = call("POST", apply, R"({"fps": 141, "conflict_override": true})");
  EXPECT_EQ(set["ok"], true) << set.dump();
  EXPECT_EQ(set["cap_fps"], 141);
  EXPECT_EQ(call("GET", "/api/gpu/frame-cap/status")["current_cap_fps"], 141);
  // Revert answers even while apply would be refused.
  testing::put_exclusion_rules({{"game.exe", testing::stored_exclusion_rule("Game.exe", true)}});
  // This body succeeded a moment ago, so the refusal can only come from the rule just stored, and
  // the override does not lift it.
  EXPECT_EQ(call("POST", apply, R"({"fps": 141, "conflict_override": true})")["blocked_by"],
            "exclusion_policy");
  const Json back = call("POST", "/api/gpu/frame-cap/revert", "{}");
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["note"], "Restored your exact prior Max Frame Rate state.");
  // No cap was set before the apply, so the exact prior state is a disabled cap.
  EXPECT_EQ(call("GET", "/api/gpu/frame-cap/status")["cap_enabled"], false);
}

// Changes only the profile. The inherited SetUp installs no Radeon backend, so the frame-cap
// routes find no vendor they can use.
class GpuDriverApiNoDriver : public GpuDriverApi {
 protected:
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(GpuDriverApiNoDriver, EveryRouteSaysTheDriverIsMissing) {
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings"), (Json{{"available", false}, {"reason", nv::NO_DRIVER}}));
  EXPECT_EQ(call("POST", "/api/gpu/nvidia-settings/apply"), (Json{{"ok", false}, {"reason", nv::NO_DRIVER}}));
  EXPECT_EQ(call("POST", "/api/gpu/nvidia-settings/revert"),
            (Json{{"ok", false}, {"reason", nv::NO_DRIVER}}));
  // The refused apply must leave no journal record, or a later restore would act on a change that
  // never happened.
  EXPECT_EQ(core::feature_journal::has_record(nv::RECORD_OWNER), false);
  EXPECT_EQ(call("GET", "/api/gpu/frame-cap/status")["vendor"], "none");
  EXPECT_EQ(call("POST", "/api/gpu/frame-cap/revert"), (Json{{"ok", false}, {"reason", nv::NO_DRIVER}}));
}

// On the Radeon PC the AMD routes answer the Radeon settings' records, and
// the frame-cap routes reach the Radeon backend, switched off.
class AmdDriverApi : public GpuDriverApi {
 protected:
  std::string profile() const override { return "amd-desktop"; }
  // The base SetUp comes first because it brings up the machine and the application that the
  // Radeon parts are added to.
  void SetUp() override {
    GpuDriverApi::SetUp();
    gpu::amd_settings::reset_for_testing();
    gpu::amd_settings::register_feature_owner();
    gpu::amd_frame_cap::install();
  }
  void TearDown() override {
    // The backend is process-wide. Left in place, it would make a later NoDriver test see a Radeon
    // backend instead of vendor "none".
    gpu::frame_cap::set_amd_backend(nullptr);
    gpu::amd_settings::reset_for_testing();
    core::feature_journal::unregister_owner(gpu::amd_settings::RECORD_OWNER);
    GpuDriverApi::TearDown();
  }
};

TEST_F(AmdDriverApi, AntiLagAndTheSwitchedOffFrameCap) {
  const Json s = call("GET", "/api/gpu/amd-settings/status");
  EXPECT_EQ(s["anti_lag_active"], false) << s.dump();
  EXPECT_EQ(s["adapter"], "AMD Radeon RX 7800 XT");
  EXPECT_EQ(call("POST", "/api/gpu/amd-settings/apply", "not even json")["changed"], true);
  EXPECT_EQ(call("GET", "/api/gpu/amd-settings/status")["anti_lag_active"], true);
  EXPECT_EQ(call("POST", "/api/gpu/amd-settings/revert")["ok"], true);

  const Json cap = call("GET", "/api/gpu/frame-cap/status");
  EXPECT_EQ(cap["backend"], "adlx_frtc") << cap.dump();
  EXPECT_EQ(cap["reason"], "not_verified");
  // 5000 is an integer, so it passes the body check. The answer is "not_verified" with no word
  // about the value, because the backend is switched off.
  EXPECT_EQ(call("POST", "/api/gpu/frame-cap/apply", R"({"fps": 5000})"),
            (Json{{"ok", false},
                  {"blocked_by", "not_verified"},
                  {"reason", gpu::amd_frame_cap::NOT_VERIFIED_ADVICE}}));
  // No cap could be applied, so revert has nothing to restore and says so with ok false.
  EXPECT_EQ(call("POST", "/api/gpu/frame-cap/revert")["ok"], false);
}

}  // namespace
}  // namespace tavrin::app
