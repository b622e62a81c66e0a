// The quit's view of the game mode engine: lowered background priorities, the
// owned pauses of the launch and the frame-health worker are the engine's own,
// so the preparation asks again while one is still held or alive; the
// learning engine as the game mode engine reaches it; and start-up's
// hand-over of the games the user added by hand.
#include "app/game_mode_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "game/game_library.h"
#include "game/game_mode.h"
#include "learn/learning.h"
#include "learn/measurement_services.h"
#include "protect/restore_everything.h"
#include "support/exclusion_files.h"
#include "support/game_library_fixture.h"
#include "support/game_session.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::app {
namespace {

namespace sim = platform::sim;

class GameModeStopTest : public testing::SimTest {};

TEST_F(GameModeStopTest, LoweredPrioritiesAreTheEnginesAndStayUntilRestored) {
  game::game_mode::GameModeEngine engine;
  GameModeStop stop(engine);
  EXPECT_FALSE(stop.has_lowered_priorities());
  EXPECT_TRUE(stop.restore_lowered_priorities());
  // An entry without a receipt can never be restored by the engine: it
  // stays until process control's recovery completes it.
  engine.hold_for_testing({}, {{4321, nlohmann::ordered_json{{"pid", 4321}}}});
  EXPECT_TRUE(stop.has_lowered_priorities());
  EXPECT_FALSE(stop.restore_lowered_priorities());
  EXPECT_TRUE(stop.has_lowered_priorities());
  engine.hold_for_testing({}, {});
  EXPECT_FALSE(stop.has_lowered_priorities());
}

class ManualGamesTest : public testing::GameLibrarySimTest {};

TEST_F(ManualGamesTest, StartUpWatchesEveryHandAddedGameThatIsStillAdmissible) {
  namespace gl = game::game_library;
  ASSERT_EQ(gl::add_selected_game("D:\\Games\\Hades\\Hades.exe").status, 200);
  ASSERT_EQ(gl::add_selected_game("D:\\Games\\Celeste\\Celeste.exe").status, 200);
  // Since added, the user's rules protect one of them.
  testing::put_exclusion_rules(
      nlohmann::ordered_json{{"celeste.exe", testing::stored_exclusion_rule("Celeste.exe", true)}});

  game::game_mode::GameModeEngine engine;
  game::game_mode::GameModeEngine* previous = game::game_mode::GAME_MODE.exchange(&engine);
  add_manual_games();
  game::game_mode::GAME_MODE.store(previous);
  const std::vector<std::string> watched = engine.game_exe_list();
  EXPECT_NE(std::find(watched.begin(), watched.end(), "Hades.exe"), watched.end());
  EXPECT_EQ(std::find(watched.begin(), watched.end(), "Celeste.exe"), watched.end());
}

class GameModeQuitTest : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return "updaters-running"; }
};

TEST_F(GameModeQuitTest, PausedAppsAndTheCaptureHelperHoldTheQuitUntilTheyAreBack) {
  constexpr std::uint32_t jusched = 7304;
  game::game_mode::GameModeEngine& engine = this->engine();
  GameModeStop stop(engine);
  EXPECT_FALSE(stop.has_suspended_apps());
  EXPECT_FALSE(stop.frame_health_alive());
  spawn("cs2.exe", "C:\\Games\\cs2");
  engine.detection_pass();
  EXPECT_TRUE(stop.has_suspended_apps());
  EXPECT_TRUE(stop.frame_health_alive());

  // The resume of one app cannot be tried: it stays held.
  sim::SimProcessFaults faults;
  faults.deny_open = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), jusched, faults));
  EXPECT_TRUE(stop.stop_watching().ok);
  EXPECT_TRUE(stop.has_suspended_apps());
  EXPECT_FALSE(stop.resume_suspended_apps());
  ASSERT_TRUE(sim::set_process_faults(sim().root(), jusched, {}));
  EXPECT_TRUE(stop.resume_suspended_apps());
  EXPECT_FALSE(stop.has_suspended_apps());

  // The worker was only signalled; it ends on its own.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stop.frame_health_alive() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stop.frame_health_alive());
}

class GameCheckTest : public testing::GameSessionTest {};

TEST_F(GameCheckTest, AGameLeftRunningAfterGameModeStopsStillHoldsRestoreAndTheMeasurements) {
  namespace restore = protect::restore_everything;
  game::game_mode::GameModeEngine& engine = this->engine();
  EXPECT_EQ(engine.game_running_now(), false);
  const std::uint32_t pid = spawn("cs2.exe", "C:\\Games\\cs2");
  // The game counts before the watcher has looked, and after a stop ended its session.
  EXPECT_EQ(engine.game_running_now(), true);
  engine.detection_pass();
  ASSERT_TRUE(engine.is_game_active());
  ASSERT_TRUE(engine.stop_watching().ok);
  EXPECT_FALSE(engine.is_game_active());
  EXPECT_EQ(engine.game_running_now(), true);

  restore::Collaborators check;
  check.game = [&engine] { return restore_game_activity(engine); };
  const restore::Collaborators previous = restore::set_collaborators(check);
  game::game_mode::GameModeEngine* was = game::game_mode::GAME_MODE.exchange(&engine);
  auto refused = [](bool dry_run, const char* message) {
    restore::RunOptions options;
    options.dry_run = dry_run;
    const restore::RestoreResult r = restore::run(options);
    EXPECT_EQ(r.state, "waiting");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.message, message);
    for (const auto& [state, n] : r.counts.items()) EXPECT_EQ(n, 0) << state;
  };
  refused(false, "A game is running. Close it, then restore.");
  refused(true, "A game is running. Close it, then restore.");
  // The A/B test, Smart Optimize and the learning phase ask the same question.
  EXPECT_EQ(learn::measurement::game_active(nullptr), true);

  // Closed: nothing holds them any more.
  ASSERT_TRUE(sim::end_process(sim().root(), pid));
  EXPECT_EQ(engine.game_running_now(), false);
  EXPECT_EQ(restore::busy_reason(std::nullopt), "");
  EXPECT_EQ(learn::measurement::game_active(nullptr), false);
  game::game_mode::GAME_MODE.store(was);
  restore::set_collaborators(previous);
}

TEST_F(GameModeQuitTest, RestoreEverythingResumesWhatGameModePausedOnceTheGameHasClosed) {
  namespace restore = protect::restore_everything;
  constexpr std::uint32_t jusched = 7304;
  game::game_mode::GameModeEngine& engine = this->engine();
  GameModeStop stop(engine);
  const std::uint32_t game = spawn("cs2.exe", "C:\\Games\\cs2");
  engine.detection_pass();
  ASSERT_TRUE(stop.has_suspended_apps());
  // The session's end could not resume the app; then the game closes.
  sim::SimProcessFaults faults;
  faults.deny_open = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), jusched, faults));
  EXPECT_TRUE(stop.stop_watching().ok);
  ASSERT_TRUE(stop.has_suspended_apps());
  ASSERT_TRUE(sim::set_process_faults(sim().root(), jusched, {}));
  ASSERT_TRUE(sim::end_process(sim().root(), game));
  ASSERT_GT(state(jusched)->suspend_count, 0u);

  restore::Collaborators check;
  check.game = [&engine] { return restore_game_activity(engine); };
  const restore::Collaborators previous = restore::set_collaborators(check);
  game::game_mode::GameModeEngine* was = game::game_mode::GAME_MODE.exchange(&engine);
  auto row_of = [](const restore::RestoreResult& r) -> core::Json {
    for (const core::Json& item : r.items)
      if (item["id"] == "runtime:game_paused_apps") return item;
    return core::Json();
  };
  restore::RunOptions options;
  options.dry_run = true;
  EXPECT_EQ(row_of(restore::run(options))["state"], "would_restore");
  EXPECT_TRUE(stop.has_suspended_apps());  // a preview resumes nothing

  options.dry_run = false;
  const restore::RestoreResult done = restore::run(options);
  EXPECT_EQ(row_of(done)["state"], "restored") << done.message;
  EXPECT_EQ(state(jusched)->suspend_count, 0u);
  // Game mode's own record agrees: nothing of its session is held.
  EXPECT_FALSE(stop.has_suspended_apps());
  EXPECT_TRUE(row_of(restore::run(options)).is_null());
  game::game_mode::GAME_MODE.store(was);
  restore::set_collaborators(previous);
}

class SessionLearnerTest : public testing::SimTest {};

TEST_F(SessionLearnerTest, ThePerGameCallsReachTheLearningEngine) {
  learn::learning::LearningEngine learning;
  const std::shared_ptr<game::game_mode::SessionLearner> link = session_learner(learning);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link->observe_game_session("cs2.exe", 60.0, 40.0, 30.0));
  const core::Json entry = learning.model()["games"]["cs2.exe"];
  EXPECT_EQ(entry["sessions"], 3) << entry.dump();
  EXPECT_EQ(link->learned_bias("cs2.exe"), learning.get_learned_bias("cs2.exe"));
  EXPECT_TRUE(link->environment().is_object());
}

}  // namespace
}  // namespace tavrin::app
