// The Radeon backend of the frame cap over the simulated ADLX runtime: switched
// off it refuses and never opens the frame-rate target, while a record still
// comes back exactly; switched on through the test seam, the driver's range,
// Chill, the driver's side effects and the write order.
#include "gpu/amd_frame_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/feature_journal.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/nvidia_settings.h"
#include "support/frame_cap_evidence.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::gpu::amd_frame_cap {
namespace {

namespace gc = tavrin::platform::sim::gpu_control;
namespace fj = tavrin::core::feature_journal;
namespace as = tavrin::gpu::amd_settings;
namespace fc = tavrin::gpu::frame_cap;
using ::testing::HasSubstr;

class AmdFrameCap : public testing::SimTest {
 protected:
  std::string profile() const override { return "amd-desktop"; }
  void SetUp() override {
    SimTest::SetUp();
    as::reset_for_testing();
    nvidia_settings::reset_for_testing();
    as::register_feature_owner();
    install();
  }
  void TearDown() override {
    set_verified_for_testing(std::nullopt);
    gpu::frame_cap_test::hold_for_testing(nullptr);
    fc::set_amd_backend(nullptr);
    as::reset_for_testing();
    nvidia_settings::reset_for_testing();
    fj::unregister_owner(as::RECORD_OWNER);
    SimTest::TearDown();
  }
  static gc::AmdAdapter radeon() { return gc::amd_adapters().at(0); }
  static Json entries() { return fj::entries(RECORD_OWNER); }
  // The arm of a running test whose game is still the admitted process.
  Json arm(std::int64_t fps, bool conflict_override = false) {
    if (!game_running_) {
      EXPECT_NE(tavrin::testing::run_capturable_game(sim().root(), "Game.exe"), 0u);
    }
    game_running_ = true;
    const auto test = tavrin::testing::hold_frame_cap_test("Game.exe", fps);
    return fc::apply_test_arm(fps, conflict_override, *test);
  }
  bool game_running_ = false;
  tavrin::testing::ServiceSwitchOn service_switch_;
  static void expect_torn_down() {
    EXPECT_EQ(gc::adlx_calls().held, 0);
    EXPECT_EQ(gc::adlx_calls().initialised, 0);
  }
};

TEST_F(AmdFrameCap, SwitchedOffItAnswersTheAdviceAndOpensNothingOfTheTarget) {
  const Json s = fc::status();
  EXPECT_EQ(s, (Json{{"vendor", "amd"},
                     {"backend", "adlx_frtc"},
                     {"real_radeon_verified", false},
                     {"phase0_verified", false},
                     {"setting_name", SETTING_NAME},
                     {"available", false},
                     {"reason", "not_verified"},
                     {"advice", NOT_VERIFIED_ADVICE},
                     {"snapshot_present", false}}));
  const Json refused = {{"ok", false}, {"blocked_by", "not_verified"}, {"reason", NOT_VERIFIED_ADVICE}};
  EXPECT_EQ(fc::apply(5000), refused);
  EXPECT_EQ(arm(141), refused);
  EXPECT_EQ(gc::adlx_calls().frtc_opened, 0);
  EXPECT_EQ(
      fc::revert(),
      (Json{{"ok", false},
            {"reason", std::string("Tavrin has no record of an AMD frame cap it set, so there is nothing to "
                                   "restore. ") +
                           MANUAL}}));
}

TEST_F(AmdFrameCap, ARecordComesBackExactlyWhateverTheSwitchSays) {
  set_verified_for_testing(true);
  gc::AmdAdapter a = radeon();
  a.chill = false;
  a.fps = 60;
  gc::set_amd_adapters({a});
  ASSERT_EQ(arm(141)["ok"], true);
  EXPECT_EQ(radeon().fps, 141);
  EXPECT_TRUE(radeon().frtc);
  EXPECT_EQ(as::apply()["blocked_by"], "frame_cap_record");
  set_verified_for_testing(false);
  EXPECT_EQ(fc::status()["snapshot_present"], true);
  const std::size_t before = gc::adlx_calls().writes.size();
  const Json back = fc::revert();
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["note"],
            "Restored Frame Rate Target Control, Anti-Lag and Chill to their exact prior state.");
  // Off first, then the old target: the driver never caps at a wrong target.
  const std::vector<std::string> writes = gc::adlx_calls().writes;
  EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<long>(before), writes.end()),
            (std::vector<std::string>{"frtc=0", "fps=60"}));
  EXPECT_FALSE(entries().contains(RECORD_KEY));
  expect_torn_down();
}

TEST_F(AmdFrameCap, SwitchedOnTheDriversRangeAndChillDecide) {
  set_verified_for_testing(true);
  const std::string note141 =
      "Frame Rate Target Control set to 141 FPS. This can lower input latency and smooth frame pacing at the "
      "refresh ceiling. It lowers maximum FPS by design; it does not increase FPS. AMD documents it for "
      "full-screen games.";
  struct Case {
    const char* name;
    std::int32_t min, max, step;
    bool chill;
    std::int64_t fps;
    Json answer;
  } cases[] = {
      {"in range", 30, 144, 1, false, 141, {{"ok", true}, {"cap_fps", 141}, {"note", note141}}},
      {"above",
       30,
       144,
       1,
       false,
       145,
       {{"ok", false},
        {"reason", "This Radeon's driver accepts caps from 30 to 144 FPS. Nothing was changed."}}},
      {"minimum 20",
       20,
       144,
       1,
       false,
       25,
       {{"ok", false}, {"reason", "cap must be a whole number of at least 30 FPS"}}},
      {"minimum 20 starts at 30",
       20,
       29 + 1,
       1,
       false,
       31,
       {{"ok", false},
        {"reason", "This Radeon's driver accepts caps from 30 to 30 FPS. Nothing was changed."}}},
      {"off step",
       30,
       300,
       5,
       false,
       142,
       {{"ok", false},
        {"reason", "This Radeon's driver accepts caps from 30 to 300 FPS. Nothing was changed."}}},
      {"on step",
       30,
       300,
       5,
       false,
       140,
       {{"ok", true},
        {"cap_fps", 140},
        {"note",
         "Frame Rate Target Control set to 140 FPS. This can lower input "
         "latency and smooth frame pacing at the refresh ceiling. It lowers "
         "maximum FPS by design; it does not increase FPS. AMD documents it "
         "for full-screen games."}}},
      {"chill on",
       30,
       144,
       1,
       true,
       141,
       {{"ok", false},
        {"blocked_by", "radeon_chill"},
        {"reason",
         "Radeon Chill is on, and it limits the frame rate itself. Two limiters in one driver interact "
         "unpredictably, so turn Chill off in AMD Software first. Nothing was changed."}}},
      {"29",
       30,
       144,
       1,
       false,
       29,
       {{"ok", false}, {"reason", "cap must be a whole number of at least 30 FPS"}}},
  };
  for (const Case& c : cases) {
    gc::AmdAdapter a;
    a.chill = c.chill;
    a.fps_min = c.min;
    a.fps_max = c.max;
    a.fps_step = c.step;
    gc::set_amd_adapters({a});
    EXPECT_EQ(arm(c.fps, true), c.answer) << c.name;
    if (c.answer["ok"] == true) {
      ASSERT_EQ(fc::revert()["ok"], true) << c.name;
    }
    expect_torn_down();
  }
}

TEST_F(AmdFrameCap, ADriverThatMovesAntiLagIsPutBackAndRolledBack) {
  set_verified_for_testing(true);
  gc::AmdAdapter a;
  a.chill = false;
  a.anti_lag = true;
  a.fps = 75;
  a.frtc_on_turns_off = {"anti_lag"};
  gc::set_amd_adapters({a});
  const Json r = arm(141);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["rolled_back"], true);
  EXPECT_THAT(
      r["reason"].get<std::string>(),
      HasSubstr("the driver changed Radeon Anti-Lag or Chill when the frame cap changed, so Tavrin put all "
                "three back"));
  const gc::AmdAdapter after = radeon();
  EXPECT_FALSE(after.frtc);
  EXPECT_EQ(after.fps, 75);
  EXPECT_TRUE(after.anti_lag);
  EXPECT_FALSE(entries().contains(RECORD_KEY));
  expect_torn_down();
}

TEST_F(AmdFrameCap, TheSuggestionKeepsToTheDriversRange) {
  platform::AdlxIntRange narrow{30, 40, 1};
  const Json s = suggestion(narrow);
  if (s.contains("refresh_hz") && !s["refresh_hz"].is_null()) {
    EXPECT_EQ(s["suggested_fps"], nullptr);
    EXPECT_EQ(s["note"], "The suggested cap is outside this driver's range; enter a cap manually.");
  }
  EXPECT_EQ(gpu_identity().gpu.has_value(), gpu_identity().driver.has_value());
}

}  // namespace
}  // namespace tavrin::gpu::amd_frame_cap
