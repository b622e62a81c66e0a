// The situational tick's recall: observation only behind the closed gates of
// this system, and, with the gates opened by the test, a measured adjustment
// paused through the owned pause and ended by regression, time-out, a failed
// gate, a failed resume or the exit.
#include <gtest/gtest.h>

#include <limits>

#include "game/game_mode.h"
#include "support/fake_recall_runtime.h"
#include "support/fake_resource_learner.h"
#include "support/game_session.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::game::game_mode {
namespace {

using core::Json;
namespace sim = platform::sim;

using testing::FakeRecallRuntime;

class SituationalRecallTest : public testing::GameSessionTest {
 protected:
  void SetUp() override {
    GameSessionTest::SetUp();
    GameModeEngine& e = engine();
    e.attach_situational(std::make_shared<testing::FakeSituation>(true));
    game_pid = spawn("cs2.exe", "C:\\Games\\cs2");
    app_pid = spawn("jusched.exe", "C:\\Program Files\\Java");
    // The session is set directly instead of through a detection pass. Together with one running
    // game and a suspend list naming only jusched.exe, this leaves a single possible candidate.
    e.set_session_for_testing(game_pid, "cs2.exe", "s1");
    e.set_running_game_count_for_testing(1);
    e.set_raw_suspend_list_for_testing({"jusched.exe"});
    runtime->pid = game_pid;
    runtime->created = 1.0;
    // The source looks up the member at each call, so changes a test makes to the runtime are seen
    // by the next tick.
    e.set_recall_runtime_source([this] { return runtime; });
  }
  void TearDown() override {
    // The source captures this fixture, so it is removed before the base class tears the rest
    // down.
    engine().set_recall_runtime_source({});
    GameSessionTest::TearDown();
  }
  // Builds the pass from the simulated processes, with their real creation ticks, so that pid and
  // creation time agree with the process the engine will pause. Both processes must exist, since
  // their state is read without a check.
  PassProcesses procs() {
    PassProcesses out;
    for (std::uint32_t pid : {game_pid, app_pid}) {
      const auto st = sim::process_state(sim().root(), pid);
      out.push_back(PassProcess{pid, pid == game_pid ? "cs2.exe" : "jusched.exe", 1.0, 1.0,
                                static_cast<std::int64_t>(st->creation_ticks)});
    }
    return out;
  }
  // Reads the simulated process rather than the engine's bookkeeping: 1 means really paused, 0
  // really resumed.
  std::uint32_t paused_count() { return sim::process_state(sim().root(), app_pid)->suspend_count; }
  // Gates opened, and a measured improvement for the app.
  void open_gates() {
    // Consults gates_open at each call, so a test can close the gates while a recall is running.
    engine().set_situational_gates_for_testing([this](bool) { return gates_open; });
    // A null recall_blocked_until means that no hold stands against the app.
    runtime->verdicts["jusched.exe"] =
        Json{{"verdict", "measured_improvement"}, {"recall_blocked_until", nullptr}};
  }
  // A new judged window `seconds` after the recall started.
  void window(const std::string& id, double fps_p1) {
    // Needs an active recall, as the start time comes from it. Placing the window 6 s after that
    // start makes it one measured wholly during the recall, and the new capture id tells it from
    // the last.
    const double started = runtime->recall_["started_at"].get<double>();
    runtime->window = Json{{"capture_id", id}, {"start_ts", started + 6.0}, {"fps_p1", fps_p1}};
  }

  std::shared_ptr<FakeRecallRuntime> runtime = std::make_shared<FakeRecallRuntime>();
  std::uint32_t game_pid = 0, app_pid = 0;
  bool gates_open = true;
};

TEST_F(SituationalRecallTest, TheGatesOfThisSystemKeepObservationOnly) {
  GameModeEngine& e = engine();
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::observing);
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::observing);
  EXPECT_FALSE(e.situational_gates());
  EXPECT_EQ(runtime->reason_, "Observation only: current permissions or context do not allow changes");
  // Two ticks were skipped for the same reason, yet only one event is kept.
  ASSERT_EQ(runtime->events.size(), 1u);
  EXPECT_EQ(runtime->events[0]["kind"], "skipped");
  EXPECT_EQ(e.situational_applied(), 0);
  EXPECT_EQ(paused_count(), 0u);
  // The retired slots stay empty.
  EXPECT_EQ(e.apply_situational_mitigations("cs2.exe", game_pid), 0);
  EXPECT_FALSE(e.record_probe_pair(Json::object()));
}

TEST_F(SituationalRecallTest, AMeasuredAdjustmentIsRecalledAndHeldAfterTwoSlowerWindows) {
  open_gates();
  GameModeEngine& e = engine();
  // Asking for the candidates changes nothing yet; the pause comes with the tick below.
  const std::vector<Json> candidates = e.situational_candidates(procs());
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]["name"], "jusched.exe");
  EXPECT_EQ(candidates[0]["situational"], true);

  EXPECT_EQ(e.situational_tick(procs()), RecallStep::applied);
  EXPECT_EQ(paused_count(), 1u);
  EXPECT_EQ(runtime->reason_, "Applied a previously measured adjustment for this workload");
  EXPECT_EQ(runtime->events.back()["kind"], "applied");
  EXPECT_EQ(runtime->evidence[0]["name"], "jusched.exe");
  // The reference for the later windows: at a factor of 0.85, anything under 85 counts as slower.
  EXPECT_EQ(runtime->recall_["baseline_fps"], 100.0);
  EXPECT_EQ(e.situational_applied(), 1);

  window("w2", 80.0);  // below 0.85 of 100
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::kept);
  EXPECT_EQ(runtime->recall_["regressed_windows"], 1);
  window("w3", 90.0);  // not slower: the count starts again
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::kept);
  EXPECT_EQ(runtime->recall_["regressed_windows"], 0);
  // With the count back at 0, this window is only the first slow one. Had w3 not reset it, the
  // recall would have ended here instead of at w5.
  window("w4", 70.0);
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::kept);
  window("w5", 60.0);
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::held);
  // The hold is kept per game and app, so it names both.
  EXPECT_EQ(runtime->holds, (std::vector<std::string>{"cs2.exe/jusched.exe"}));
  EXPECT_EQ(runtime->reason_, "Stopped recall after two slower windows; held this adjustment for 24 hours");
  EXPECT_EQ(runtime->events.back()["kind"], "restored");
  EXPECT_EQ(runtime->events.back()["details"]["verified"], true);
  // Ending by regression also clears the recall and resumes the app, just as a plain return does.
  EXPECT_TRUE(runtime->recall_.is_null());
  EXPECT_EQ(paused_count(), 0u);

  // No new recall within 180 s of the last, even in a new window.
  runtime->current = 2.0;
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::waiting);
  advance(181.0);
  // The runtime still reports window 2.0, for which no recall was applied earlier, so once the
  // interval is over it may be used.
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::applied);
  // One decision per window.
  (void)e.release_situational_recall("test");
  // The interval has passed again, but the current window is still 2.0 and has had its decision,
  // so the tick waits.
  advance(181.0);
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::waiting);
}

TEST_F(SituationalRecallTest, ARecallEndsOnTimeOutAFailedGateAndTheExit) {
  open_gates();
  GameModeEngine& e = engine();
  ASSERT_EQ(e.situational_tick(procs()), RecallStep::applied);
  // One second past two minutes is enough for the time-out; no window or gate has changed
  // meanwhile.
  advance(121.0);
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::returned);
  EXPECT_EQ(runtime->reason_, "Returned background app to its original state");
  EXPECT_EQ(paused_count(), 0u);

  // Each new recall in this test needs both steps: more than 180 s since the last one and a
  // current window not yet decided on.
  advance(181.0);
  runtime->current = 2.0;
  ASSERT_EQ(e.situational_tick(procs()), RecallStep::applied);
  // Closing the gates ends a running recall as well, not just the start of a new one.
  gates_open = false;
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::returned);
  EXPECT_EQ(paused_count(), 0u);

  gates_open = true;
  advance(181.0);
  runtime->current = 3.0;
  ASSERT_EQ(e.situational_tick(procs()), RecallStep::applied);
  // The gates are open here, so the changed scenario alone ends the recall.
  runtime->binding_["scenario"] = Json{{"cpu_band", "low"}};  // the workload changed
  EXPECT_EQ(e.situational_tick(procs()), RecallStep::returned);

  // Puts the scenario back, so that the next recall can be applied and the exit tested on it.
  runtime->binding_["scenario"] = Json{{"cpu_band", "high"}};
  advance(181.0);
  runtime->current = 4.0;
  ASSERT_EQ(e.situational_tick(procs()), RecallStep::applied);
  // The exit calls the release directly, without a tick. True means the app was resumed, and the
  // given text becomes the runtime's reason.
  EXPECT_TRUE(e.release_situational_recall("game ended"));
  EXPECT_EQ(runtime->reason_, "game ended");
  EXPECT_EQ(paused_count(), 0u);
}

TEST_F(SituationalRecallTest, AFailedResumeKeepsTheRecallPending) {
  open_gates();
  GameModeEngine& e = engine();
  ASSERT_EQ(e.situational_tick(procs()), RecallStep::applied);
  // Set only after the recall was applied: the pause itself has to succeed, and the fault must
  // meet the resume.
  sim::SimProcessFaults faults;
  faults.fail_changes = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), app_pid, faults));
  EXPECT_FALSE(e.release_situational_recall("game ended"));
  EXPECT_EQ(runtime->reason_, "Recovery pending: background app could not be resumed");
  EXPECT_EQ(runtime->events.back()["kind"], "recovery_pending");
  EXPECT_EQ(runtime->events.back()["details"]["verified"], false);
  // The recall is the record of what still has to be resumed, so it must outlast the failure;
  // clearing it would leave the app paused with nothing to retry from.
  EXPECT_TRUE(runtime->recall_.is_object());
  // A later end tries the resume again and, while it still fails, keeps the recall.
  EXPECT_FALSE(e.release_situational_recall("game ended"));
  EXPECT_TRUE(runtime->recall_.is_object());
  // Lifts the fault, so that the teardown finds a process that can be changed again.
  ASSERT_TRUE(sim::set_process_faults(sim().root(), app_pid, sim::SimProcessFaults{}));
}

}  // namespace
}  // namespace tavrin::game::game_mode
