// The exit sequence and the live-session release on the simulated PC: the
// exit is announced and the session committed while everything the play
// changed is still in place, then each owner puts its change back; the
// timer and MMCSS restores run only after a launch that was allowed to
// change them. A pause whose resume stays pending keeps its receipt for the
// six-hour backstop, and the release answers whether every change is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game/game_mode.h"
#include "game/launch_smoothness.h"
#include "support/game_session.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/timer_control.h"

namespace tavrin::game::game_mode {
namespace {

namespace sim = platform::sim;
using Strings = std::vector<std::string>;

// Runs a game launch in the simulated machine, ends it by a manual stop, a process exit, a restart
// or a release, and compares process, timer and MMCSS state with what the engine reports. launch()
// and end_game() change the process table and then run one detection pass, which is when the
// engine notices. Event handlers read state in the middle of a pass, which shows the order of
// commit and restore. Whether the launch was allowed decides if the exit runs the timer and MMCSS
// restores or logs kExitSkipLine.
constexpr std::uint32_t kExitNormal = 0x20, kExitHigh = 0x80;
// Process ids of two background apps that the simulated profile already runs and that a launch
// pauses.
constexpr std::uint32_t kExitJusched = 7304, kExitAcroTray = 7340;
// position() compares whole lines, so this text has to match the logged message exactly, dash
// included.
constexpr const char* kExitSkipLine =
    "mode gate: exit-time timer/MMCSS restores skipped \u2014 launch applied nothing, so there is nothing to "
    "restore";

class GameExitTest : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return "updaters-running"; }
  std::uint32_t launch() {
    game_ = spawn("cs2.exe", "C:\\Games\\cs2");
    engine().detection_pass();
    return game_;
  }
  // Returns void because a fatal ASSERT can only be used in such a function; on failure it leaves
  // this helper, not the calling test.
  void end_game() {
    ASSERT_TRUE(sim::end_process(sim().root(), game_));
    engine().detection_pass();
  }
  // Dereferences the optional state without a check, so the process must still exist.
  std::uint32_t suspended(std::uint32_t pid) { return state(pid)->suspend_count; }
  static bool at_game_profile() { return mmcss_observed()["SystemResponsiveness"]["at_game_value"] == true; }
  // Where `line` stands in the log (the end when absent).
  static std::size_t position(const Strings& log, const std::string& line) {
    // An absent line gives log.size(), which is how a test can assert that something was not
    // logged.
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), line) - log.begin());
  }

  // Set by launch() and read by end_game(), so launch() has to come first.
  std::uint32_t game_ = 0;
};

TEST_F(GameExitTest, TheSessionIsCommittedBeforeAnythingIsPutBack) {
  GameModeEngine& e = engine();
  launch();
  ASSERT_EQ(state(game_)->priority, kExitHigh);
  ASSERT_TRUE(at_game_profile());
  Strings events;
  Json summary;
  std::uint32_t priority_at_commit = 0, paused_at_commit = 0;
  // Registered after launch(), so the launch event is not among the recorded kinds. The handler
  // samples priority and suspend count during the commit itself; read after stop_watching()
  // returns, they would show only the restored values.
  e.on_game_event([&](std::string_view kind, const Json& data) {
    events.emplace_back(kind);
    if (kind != "session_committed") return;
    summary = data;
    priority_at_commit = state(game_)->priority;
    paused_at_commit = suspended(kExitJusched);
  });
  testing::LogCapture log;
  // With the process left running, state(game_) still has a value, so its priority can be compared
  // before and after.
  EXPECT_TRUE(e.stop_watching().ok);  // the game runs on: its own settings are seen going back

  EXPECT_EQ(events, (Strings{"exit", "session_committed"}));
  EXPECT_EQ(priority_at_commit, kExitHigh);
  EXPECT_EQ(paused_at_commit, 1u);
  // acrotray.exe appears twice: the list has an entry for each paused process, not for each
  // distinct name.
  EXPECT_EQ(summary["actions"]["suspended"],
            Json::array({"jusched.exe", "acrotray.exe", "acrotray.exe", "ituneshelper.exe"}));
  EXPECT_EQ(state(game_)->priority, kExitNormal);

  EXPECT_EQ(suspended(kExitJusched), 0u);
  EXPECT_EQ(suspended(kExitAcroTray), 0u);
  EXPECT_EQ(e.held_suspended(), 0u);
  // The start time is cleared along with the last held pause, so no pause is left for the six-hour
  // limit to measure.
  EXPECT_FALSE(e.suspend_started_at().has_value());
  EXPECT_FALSE(at_game_profile());
  EXPECT_EQ(sim::timer_request(sim().root()), std::nullopt);
  EXPECT_FALSE(launch_smoothness::is_active());
  // After the exit these steps hold the results of the restores, as the action text below shows,
  // and no longer those of the launch.
  const Json steps = e.privileged_results()["steps"];
  EXPECT_EQ(steps["mmcss"]["ok"], true) << steps.dump();
  EXPECT_EQ(steps["mmcss"]["action"], "MMCSS restore to captured originals");
  EXPECT_EQ(steps["timer_resolution_global"]["ok"], true);
  const Json health = e.frame_health();
  EXPECT_EQ(health["active"], false);
  EXPECT_TRUE(health["sample"].is_null());
  EXPECT_TRUE(health["capture_policy"].is_null());

  const Strings lines = log.messages();
  EXPECT_LT(position(lines, "Game exited: Manual stop"),
            position(lines, "Launch smoothness reverted to pre-game values"));
  // A position equal to the size means the line is absent: this launch was allowed, so its
  // restores were not skipped.
  EXPECT_EQ(position(lines, kExitSkipLine), lines.size());
}

TEST_F(GameExitTest, AfterALaunchThatWasNotAllowedTheTimerAndMmcssRestoresAreSkipped) {
  // Has to be set before launch(), since the permission is taken at launch and the exit acts on
  // that answer.
  consent = false;
  GameModeEngine& e = engine();
  launch();
  // Empty rather than failed: without permission no privileged step is even recorded, and the exit
  // adds none.
  EXPECT_TRUE(e.privileged_results()["steps"].empty());
  testing::LogCapture log;
  end_game();
  EXPECT_TRUE(logged(log, kExitSkipLine));
  EXPECT_TRUE(e.privileged_results()["steps"].empty());
  EXPECT_EQ(state(game_), std::nullopt);
  EXPECT_FALSE(e.is_game_active());
}

TEST_F(GameExitTest, AllowedButRefusedStepsAreStillRestoredWithNothingToDo) {
  GameModeEngine& e = engine();
  // Registered before launch() so that it runs inside the launch, after the mode was allowed but
  // before the privileged steps have been applied.
  e.on_game_event([&](std::string_view kind, const Json&) {
    if (kind == "launch") (void)e.set_suspend_enabled(true, false);  // a policy change mid-launch
  });
  launch();
  // Confirms that the MMCSS step was not applied, although the launch as such was allowed.
  ASSERT_EQ(e.privileged_results()["steps"]["mmcss"]["state"], "unknown");
  testing::LogCapture log;
  end_game();
  // The exit goes by the permission at launch, not by which steps succeeded, so the restores run
  // and report ok even with nothing to undo.
  EXPECT_FALSE(logged(log, kExitSkipLine));
  const Json steps = e.privileged_results()["steps"];
  EXPECT_EQ(steps["mmcss"]["ok"], true) << steps.dump();
  EXPECT_EQ(steps["timer_resolution_global"]["ok"], true);
}

TEST_F(GameExitTest, ARestartCommitsTheOldSessionAndBeginsANewOneInOnePass) {
  GameModeEngine& e = engine();
  launch();
  const std::optional<std::string> first = e.session_id();
  ASSERT_TRUE(first.has_value());
  std::vector<Json> committed;
  std::optional<std::string> launched;
  e.on_game_event([&](std::string_view kind, const Json& data) {
    if (kind == "session_committed") committed.push_back(data);
    // Reads the id inside the event, which shows that the new session already exists when the
    // launch is announced.
    if (kind == "launch") launched = e.session_id();
  });
  // No detection pass runs between this end and the new start, so the engine never sees the game
  // absent and must handle both in the single pass below.
  ASSERT_TRUE(sim::end_process(sim().root(), game_));
  sim::SimProcess again;
  // The new process takes the old pid, so the pid alone cannot reveal the restart.
  again.pid = game_;
  again.name = "cs2.exe";
  again.image_path = "C:\\Games\\cs2\\cs2.exe";
  ASSERT_EQ(sim::add_process(sim().root(), again), game_);
  e.detection_pass();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0]["session_id"], Json(*first));
  ASSERT_TRUE(launched.has_value());
  EXPECT_NE(*launched, *first);
  // The id is the same after the pass as during the launch event, so the pass began just one new
  // session.
  EXPECT_EQ(e.session_id(), launched);
  EXPECT_EQ(e.active_game_pid(), game_);
}

TEST_F(GameExitTest, APauseWhoseResumeStaysPendingIsRetriedByTheSixHourBackstop) {
  GameModeEngine& e = engine();
  launch();
  // The app cannot be opened for the resume: nothing was tried, so the
  // receipt stays applied and a later resume may try again.
  sim::SimProcessFaults faults;
  // Affects this one process; the other paused apps resume normally, which leaves exactly one held
  // pause after the exit.
  faults.deny_open = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), kExitJusched, faults));
  end_game();
  ASSERT_EQ(e.held_suspended(), 1u);
  EXPECT_EQ(suspended(kExitJusched), 1u);
  EXPECT_EQ(suspended(kExitAcroTray), 0u);

  ASSERT_TRUE(sim::set_process_faults(sim().root(), kExitJusched, {}));
  testing::LogCapture log;
  // The app can be opened again by now, but an ordinary pass does not retry the resume; the pause
  // is kept until the time limit.
  e.detection_pass();  // not yet six hours
  EXPECT_EQ(e.held_suspended(), 1u);
  // One second past the limit, so the check does not depend on how exact equality is treated.
  advance(MAX_SUSPEND_SECONDS + 1);
  e.detection_pass();
  EXPECT_TRUE(logged(log, "Suspend timeout reached -- auto-resuming background apps (safety backstop)"));
  EXPECT_EQ(e.held_suspended(), 0u);
  EXPECT_EQ(suspended(kExitJusched), 0u);
}

TEST_F(GameExitTest, AReleaseAnswersWhetherEveryLiveChangeIsBack) {
  GameModeEngine& e = engine();
  launch();
  // The timer's release fails once: ownership stays, and the exit restores.
  sim::inject_timer_status(sim().root(), sim::TimerCall::release, 0xC0000022u, 1);
  testing::LogCapture log;
  // False because of the timer alone: the checks below show that the pauses and the priority have
  // already been put back.
  EXPECT_FALSE(e.release_live_session("Situational probe"));
  EXPECT_TRUE(logged(log,
                     "Live session release: the timer or MMCSS restore is not verified; Tavrin keeps "
                     "ownership and tries again"));
  // The permission stays true while a restore is outstanding, so a later exit would still attempt
  // it.
  EXPECT_EQ(e.mode_allowed_at_launch(), std::optional<bool>(true));
  EXPECT_EQ(suspended(kExitJusched), 0u);
  EXPECT_EQ(state(game_)->priority, kExitNormal);
  EXPECT_TRUE(e.is_game_active());

  // The injected failure was for one call only, so the same request now succeeds and finishes what
  // was left.
  EXPECT_TRUE(e.release_live_session("Situational probe"));
  // Once everything is back the permission is withdrawn, and the exit below therefore finds
  // nothing to restore and logs the skip line.
  EXPECT_EQ(e.mode_allowed_at_launch(), std::optional<bool>(false));
  EXPECT_EQ(sim::timer_request(sim().root()), std::nullopt);
  end_game();
  EXPECT_TRUE(logged(log, kExitSkipLine));
}

}  // namespace
}  // namespace tavrin::game::game_mode
