// The passive frame-health worker on the simulated PC: SkylineRally.exe
// presents about 144 frames a second to the frame-capture tool's stand-in.
// The worker registers its loop with the governor, captures one window per
// gap (the gaps moved on the manual clock, the windows themselves on the
// capture runtime's fast clock) and publishes each as the session's passive
// evidence; a refused permission starts nothing, and one that becomes
// blocked ends the worker before its next window.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "capture/presentmon.h"
#include "core/cadence_governor.h"
#include "core/capacity.h"
#include "game/game_mode.h"
#include "support/game_session.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::game::game_mode {
namespace {

namespace sim = platform::sim;
namespace gov = core::cadence_governor;

constexpr std::uint32_t kSkyline = 8344;

// Waits in real time (the worker runs on its own thread) until `done`.
bool fh_eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class FrameHealthTest : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return sim::default_profile; }
  void SetUp() override {
    GameSessionTest::SetUp();
    consent = false;  // observation only: nothing else of the launch runs
  }
  // Launches SkylineRally.exe; answers the session id.
  std::string launch() {
    EXPECT_TRUE(engine().add_game("SkylineRally.exe"));
    engine().detection_pass();
    EXPECT_EQ(engine().active_game_pid(), kSkyline);
    return engine().session_id().value_or("");
  }
  std::optional<gov::LoopStatus> loop(const std::string& name) {
    for (const gov::LoopStatus& l : governor.status().loops)
      if (l.name == name) return l;
    return std::nullopt;
  }
  Json sample() { return engine().frame_health()["sample"]; }
};

TEST_F(FrameHealthTest, OneWindowPerGapIsPublishedAsThisSessionsPassiveEvidence) {
  const std::string sid = launch();
  ASSERT_TRUE(fh_eventually([&] { return sample().is_object(); }));
  const Json first = sample();
  EXPECT_EQ(first["evidence_kind"], "passive");
  EXPECT_EQ(first["session_id"], sid);
  EXPECT_EQ(first["target"]["pid"], kSkyline);
  EXPECT_EQ(first["requested_duration_s"], 30.0);
  EXPECT_TRUE(first["ts"].is_number());
  EXPECT_GT(first["fps_avg"].get<double>(), 100.0);

  const std::optional<gov::LoopStatus> registered = loop("frame_health:" + sid);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->kind, gov::LoopKind::declared);
  EXPECT_EQ(registered->base_s, 240.0);
  EXPECT_EQ(registered->ceiling_s, 900.0);
  EXPECT_EQ(registered->cost_source, "declared");

  const Json health = engine().frame_health();
  EXPECT_EQ(health["active"], true);
  EXPECT_EQ(health["game"], "SkylineRally.exe");
  EXPECT_EQ(health["available"], true);
  EXPECT_TRUE(health["reason"].is_null());
  EXPECT_EQ(health["capture_policy"]["allowed"], true);

  // The worker waits out its gap on the manual clock: one window until then.
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1, std::chrono::seconds(30)));
  EXPECT_EQ(sample()["capture_id"], first["capture_id"]);
  advance_past_windows(240.0);
  ASSERT_TRUE(fh_eventually([&] { return sample()["capture_id"] != first["capture_id"]; }));
  const std::vector<Json> eligible = engine().eligible_frame_metrics();
  ASSERT_FALSE(eligible.empty());
  EXPECT_EQ(eligible.front()["capture_id"], first["capture_id"]);

  // The exit stops the worker; the loop leaves the governor.
  ASSERT_TRUE(sim::end_process(sim().root(), kSkyline));
  engine().detection_pass();
  ASSERT_TRUE(fh_eventually([&] { return !engine().frame_health_alive(); }));
  EXPECT_FALSE(loop("frame_health:" + sid).has_value());
  EXPECT_TRUE(engine().frame_health()["sample"].is_null());
}

TEST_F(FrameHealthTest, APermissionThatBecomesBlockedEndsTheWorkerBeforeItsNextWindow) {
  launch();
  ASSERT_TRUE(fh_eventually([&] { return sample().is_object(); }));
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1, std::chrono::seconds(30)));
  // A kernel anti-cheat driver loads mid-session.
  sim::set_loaded_drivers(sim().root(), {"vgk.sys"});
  sim::SimProcess vgc;
  vgc.name = "vgc.exe";
  vgc.image_path = "C:\\Program Files\\Riot Vanguard\\vgc.exe";
  sim::add_process(sim().root(), vgc);
  testing::LogCapture log;
  const Json first = sample();
  advance(240.0);
  ASSERT_TRUE(fh_eventually([&] { return !engine().frame_health_alive(); }));
  bool stopped = false;
  for (const std::string& m : log.messages())
    stopped =
        stopped || m.rfind("frame-health sampler stopped \u2014 capture policy became blocked (", 0) == 0;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sample()["capture_id"], first["capture_id"]);
  EXPECT_EQ(engine().frame_health()["capture_policy"]["allowed"], false);
  // The refusal is what game mode holds now, with the permission's own reason.
  EXPECT_EQ(engine().capture_hold().first, CaptureHold::refused);
  EXPECT_EQ(engine().frame_health()["capture_state"]["state"], "refused");
}

class LowTierFrameHealth : public FrameHealthTest {
 protected:
  void SetUp() override {
    FrameHealthTest::SetUp();
    sim::set_machine_size(sim().root(), 2, 4ull << 30);
    core::capacity::forget_profile_for_testing();
  }
  void TearDown() override {
    FrameHealthTest::TearDown();
    core::capacity::forget_profile_for_testing();
  }
};

TEST_F(LowTierFrameHealth, AWeakMachineWaitsTwiceAsLongBetweenWindows) {
  const std::string sid = launch();
  ASSERT_TRUE(fh_eventually([&] { return loop("frame_health:" + sid).has_value(); }));
  EXPECT_EQ(loop("frame_health:" + sid)->base_s, 480.0);
}

class KernelAnticheatFrameHealth : public FrameHealthTest {
 protected:
  std::string profile() const override { return "vanguard-running"; }
};

TEST_F(KernelAnticheatFrameHealth, ARefusedPermissionStartsNoWorker) {
  testing::LogCapture log;
  const std::uint32_t game = spawn("cs2.exe", "C:\\Games\\cs2");
  engine().detection_pass();
  ASSERT_EQ(engine().active_game_pid(), game);
  EXPECT_FALSE(engine().frame_health_alive());
  EXPECT_EQ(engine().frame_health()["capture_policy"]["allowed"], false);
  bool suppressed = false;
  for (const std::string& m : log.messages())
    suppressed = suppressed || m.rfind("Passive frame-health capture SUPPRESSED (anti-cheat: ", 0) == 0;
  EXPECT_TRUE(suppressed);
}

}  // namespace
}  // namespace tavrin::game::game_mode
