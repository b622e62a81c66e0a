// The start-up's sentinel step over a real game mode engine on a simulated
// PC: a committed session reaches the sentinel's frame-rate history through
// the engine's game events, and a refresh of the sentinel's baseline clears
// the auto-restorer's flap memory.
#include "app/sentinel_hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/changegate.h"
#include "core/mode_manager.h"
#include "game/game_mode.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

namespace cg = core::changegate;
namespace mm = core::mode_manager;
namespace sentinel = protect::sentinel;
namespace sr = protect::sentinel_restore;
using core::Json;

// These two fixed answers let the change gate see a program that is not closing and whose service
// is active.
bool hooks_not_closing() { return false; }
bool hooks_service_on() { return true; }

// The gate's answers, the mode manager, the sentinel engine and the restorer outlive a single
// case, so the fixture resets them both before and after each one.
class SentinelHooksTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::is_closing, &hooks_not_closing);
    cg::register_answer(cg::Answer::service_active, &hooks_service_on);
    mm::register_answer();
    mm::reset_for_testing();
    sentinel::reset_engine_for_testing();
    sr::reset_restorer_for_testing();
  }
  void TearDown() override {
    sentinel::reset_engine_for_testing();
    sr::reset_restorer_for_testing();
    mm::reset_for_testing();
    for (auto which : {cg::Answer::is_closing, cg::Answer::service_active})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }
};

TEST_F(SentinelHooksTest, SessionsReachTheHistoryAndARefreshClearsTheFlapMemory) {
  game::game_mode::GameModeEngine engine;
  // The global engine pointer is emptied first, because registering without a game mode engine
  // must throw instead of leaving the hooks unattached.
  game::game_mode::GameModeEngine* previous = game::game_mode::GAME_MODE.exchange(nullptr);
  EXPECT_THROW(sentinel_hooks::register_runtime_hooks(), std::runtime_error);
  game::game_mode::GAME_MODE.store(&engine);
  sentinel_hooks::register_runtime_hooks();
  // The global pointer goes back before the notification, so the session below reaches the hooks
  // through the engine object they were registered on.
  game::game_mode::GAME_MODE.store(previous);

  ASSERT_TRUE(mm::set_mode("sentinel").ok);
  engine.notify("session_committed",
                Json{{"game", "Skyline Rally"},
                     {"session_id", "one"},
                     {"frame", {{"captures", 2}, {"fps_p1_mean", 88.5}, {"fps_avg_mean", 140.0}}},
                     {"context", {{"comparison_quality", "partial"}}}});
  sentinel::SentinelEngine& sentinel_engine = sentinel::build_engine();
  // Workers write the history, so reading it before they finish could find no entry.
  ASSERT_TRUE(sentinel_engine.wait_for_perf_workers(60.0));
  const Json history = sentinel_engine.perf_history();
  ASSERT_EQ(history["Skyline Rally"].size(), 1u) << history;
  EXPECT_EQ(history["Skyline Rally"][0]["fps_p1_mean"], 88.5);

  sr::SentinelRestorer& restorer = sr::build_restorer();
  // The flap time is seeded by hand for the pair "tdr_delay" and "8". After the rebaseline, the
  // same pair must have no flap_at.
  restorer.set_flap_time("tdr_delay", "8", 100.0);
  ASSERT_EQ(sentinel_engine.rebaseline()["ok"], true);
  EXPECT_FALSE(restorer.policy("tdr_delay", "8").flap_at);
}

}  // namespace
}  // namespace tavrin::app
