// The guided frame-cap test's routes over the simulated NVIDIA PC: the start
// body read strictly, the running game taken from the game mode engine, the
// benchmark slot held for the whole test and freed at once by a start that did
// not start, the status with its preflight, cancel, and the landed admission
// in front of the POSTs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/flows/bench_slot.h"
#include "app/routes/gpu_driver_api.h"
#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "core/feature_journal.h"
#include "core/measure_state.h"
#include "game/game_mode.h"
#include "gpu/frame_cap.h"
#include "gpu/frame_cap_test.h"
#include "gpu/nvidia_settings.h"
#include "support/frame_cap_evidence.h"
#include "support/game_mode_fixture.h"
#include "support/route_calls.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::app::frame_cap_test_routes {
namespace {

namespace fct = gpu::frame_cap_test;
namespace nv = gpu::nvidia_settings;
using core::Json;
using game::game_mode::GameModeEngine;

// The tests send start, cancel and status requests through one application on a simulated PC, then
// check the answers together with the benchmark slot behind them. The fixture starts a game
// process, publishes its own engine in the global game mode pointer and installs the control plane
// before the driver routes. A test calls game_is_active() when the routes are to see a running
// game, and then uses answer() or call(). Slot, driver settings and engine pointer belong to the
// whole process, so the fixture resets or restores them around the test.
constexpr const char* kGame = "Skyline.exe";
// The same object is expected as the answer to a start and as the status's preflight, so the two
// routes have to agree on it word for word.
const Json kNoGame = {
    {"ok", false}, {"reason", "no_game"}, {"message", "Start the game you want to test first."}};

class FrameCapTestRoutes : public testing::GameModeSimTest {
 protected:
  std::string profile() const override { return "base"; }
  void SetUp() override {
    GameModeSimTest::SetUp();
    nv::reset_for_testing();
    gpu::frame_cap::register_feature_owner();
    bench_slot::reset_for_tests();
    app_ = std::make_unique<Application>();
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce", "token"}, gate_);
    plane_->install(*app_);
    gpu_driver_api::install_routes(*app_);
    engine_ = std::make_unique<GameModeEngine>();
    // exchange() hands back the pointer that was there, and TearDown puts it back.
    previous_ = game::game_mode::GAME_MODE.exchange(engine_.get());
    pid_ = testing::run_capturable_game(sim().root(), kGame);
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so the
    // global pointer is restored in that case too.
    ASSERT_NE(pid_, 0u);
  }
  void TearDown() override {
    fct::hold_for_testing(nullptr);
    // The pointer is restored before the engine is destroyed; in the other order GAME_MODE would
    // point at a dead object.
    game::game_mode::GAME_MODE.store(previous_);
    engine_.reset();
    bench_slot::reset_for_tests();
    nv::reset_for_testing();
    // Undoes register_feature_owner() from SetUp, as the journal's registration outlives the
    // fixture.
    core::feature_journal::unregister_owner(gpu::frame_cap::RECORD_OWNER);
    GameModeSimTest::TearDown();
  }
  // Gives the engine a session for the process that SetUp started; it starts nothing itself. The
  // name can be replaced to try a session whose game name is unusable.
  void game_is_active(const std::string& name = kGame) {
    engine_->set_session_for_testing(pid_, name, std::string(32, 'a'));
  }
  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                bool admitted = true) {
    return testing::dashboard_call(*app_, method, path, body, admitted);
  }
  // The status is checked without stopping the test, and a wrong one prints the raw body. Parsing
  // runs with exceptions off, so a body that is not JSON comes back as a discarded value.
  Json answer(const std::string& method, const std::string& path, const std::string& body = "",
              int status = 200) {
    const Response r = call(method, path, body);
    EXPECT_EQ(r.status, status) << path << " " << body << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // Waits (in real time, bounded) until the test has released the slot.
  static bool slot_freed() {
    // 3000 rounds of 10 ms bound the wait to roughly 30 seconds. The slot is read once more after
    // the loop, so a release during the last sleep still counts.
    for (int i = 0; i < 3000 && bench_slot::slot_active(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !bench_slot::slot_active();
  }

  NoGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::unique_ptr<GameModeEngine> engine_;
  GameModeEngine* previous_ = nullptr;
  std::uint32_t pid_ = 0;
};

TEST_F(FrameCapTestRoutes, TheStartBodyIsReadStrictly) {
  // With a game active, a refusal below can only be about the body and not about a missing game.
  game_is_active();
  const Json bad = {{"ok", false}, {"reason", "bad_request"}, {"message", "fps must be a whole number"}};
  for (const std::string body : {R"({"fps": 60.5})", R"({"fps": true})", R"({"fps": "141"})",
                                 R"({"fps": 141, "x": 1})", "", "not json"})
    EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/start", body, 400), bad) << body;
  // A refused body must leave the slot free, or the next start would be answered 409.
  EXPECT_FALSE(bench_slot::slot_active());
  EXPECT_EQ(fct::status()["state"], "idle");
}

TEST_F(FrameCapTestRoutes, WithoutARunningGameNothingIsClaimed) {
  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/start", R"({"fps": 141})"), kNoGame);
  // A session exists now, but its name is only blanks, which counts as no game: start and status
  // answer as they did without a session.
  game_is_active("   ");
  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/start", R"({"fps": 141})"), kNoGame);
  EXPECT_FALSE(bench_slot::slot_active());
  const Json st = answer("GET", "/api/gpu/frame-cap/test/status");
  EXPECT_EQ(st["running_game"], nullptr);
  EXPECT_EQ(st["preflight"], kNoGame);
}

TEST_F(FrameCapTestRoutes, ABusySlotAndARefusedStart) {
  game_is_active();
  const bench_slot::Claim other = bench_slot::claim_benchmark_slot_exclusive("other");
  ASSERT_TRUE(other.claimed);
  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/start", R"({"fps": 141})", 409),
            (Json{{"ok", false},
                  {"reason", "benchmark_active"},
                  {"active_session_id", nullptr},
                  {"message", "Another measurement is running. Try again when it finishes."}}));
  // The slot has to be free again here, or the next start would be refused as busy and not get as
  // far as the preflight.
  bench_slot::release_benchmark_slot(other.token);

  // The driver already caps: the preflight's refusal, and the slot free at once.
  platform::sim::gpu_control::set_drs_setting(nv::FRL_FPS_ID,
                                              platform::sim::gpu_control::DrsSetting{0, 120, 0});
  // A preflight refusal is a 200 with ok false, unlike the 409 of a busy slot.
  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/start", R"({"fps": 141})"),
            (Json{{"ok", false},
                  {"reason", "cap_already_on"},
                  {"message", *fct::preflight_sentence("cap_already_on")}}));
  EXPECT_FALSE(bench_slot::slot_active());
  // A fresh exclusive claim under another label shows that the slot can really be taken again.
  const bench_slot::Claim after = bench_slot::claim_benchmark_slot_exclusive("benchmark");
  EXPECT_TRUE(after.claimed);
  bench_slot::release_benchmark_slot(after.token);
  const Json st = answer("GET", "/api/gpu/frame-cap/test/status");
  EXPECT_EQ(st["running_game"], kGame);
  EXPECT_EQ(st["preflight"]["reason"], "cap_already_on");
}

TEST_F(FrameCapTestRoutes, AStartedTestHoldsTheSlotUntilItEnds) {
  game_is_active();
  EXPECT_EQ(answer("GET", "/api/gpu/frame-cap/test/status")["preflight"], (Json{{"ok", true}}));
  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/start", R"({"fps": 141})"), (Json{{"ok", true}}));
  EXPECT_TRUE(bench_slot::slot_active());
  const std::vector<std::string> labels = core::measure_state::snapshot().labels;
  EXPECT_NE(std::find(labels.begin(), labels.end(), "benchmark:frame_cap_test"), labels.end());
  const Json running = answer("GET", "/api/gpu/frame-cap/test/status");
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["game"], kGame);
  EXPECT_EQ(running["interrupted"], false);
  EXPECT_FALSE(running.contains("preflight"));
  // The running test itself holds the slot, so a second start gets the same 409 as with a foreign
  // measurement.
  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/start", R"({"fps": 141})", 409)["reason"],
            "benchmark_active");

  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/cancel"), (Json{{"ok", true}}));
  // Cancel answers before the test has necessarily ended, so the final status is read only once
  // the slot is free.
  ASSERT_TRUE(slot_freed());
  const Json ended = answer("GET", "/api/gpu/frame-cap/test/status");
  EXPECT_EQ(ended["state"], "finished");
  EXPECT_EQ(ended["result"]["cancelled"], true);
  // A second cancel finds nothing to stop and says so in a 200 answer.
  EXPECT_EQ(answer("POST", "/api/gpu/frame-cap/test/cancel"),
            (Json{{"ok", false}, {"reason", "No frame-cap test is running."}}));
}

TEST_F(FrameCapTestRoutes, TheAdmissionGuardsStartAndCancel) {
  // An active game and a valid fps leave the missing admission as the reason for the 403; the free
  // slot afterwards shows that nothing was claimed.
  game_is_active();
  for (const char* path : {"/api/gpu/frame-cap/test/start", "/api/gpu/frame-cap/test/cancel"})
    EXPECT_EQ(call("POST", path, R"({"fps": 141})", false).status, 403) << path;
  EXPECT_FALSE(bench_slot::slot_active());
}

}  // namespace
}  // namespace tavrin::app::frame_cap_test_routes
