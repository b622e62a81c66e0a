// Game mode's resource learning during a play session (the per-pass sample,
// its pauses, the save worker and the drain) and the demand panel it feeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "core/log_capture.h"
#include "game/game_mode.h"
#include "support/fake_resource_learner.h"
#include "support/game_mode_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::game::game_mode {
namespace {

using core::Json;
using testing::FakeResourceLearner;
using testing::FakeSituation;

constexpr std::uint32_t kPid = 4242;
constexpr std::int64_t kTicks = 133'000'000'000'000'000;
constexpr double kCreated = 1'700'000'000.0;

double wall_now() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

class GameResourcesTest : public testing::GameModeSimTest {
 protected:
  void SetUp() override {
    GameModeSimTest::SetUp();
    engine = std::make_unique<GameModeEngine>();
    engine->attach_situational(situ);
    engine->attach_resource_learning([this] { return learner; });
    (void)engine->resource_learning_status();  // makes the learner
  }
  void TearDown() override {
    learner->release_saves();
    engine.reset();
    GameModeSimTest::TearDown();
  }
  // A game in play: watching, one game running, the session bound to it.
  void play(int running = 1) {
    engine->set_session_for_testing(kPid, "Game.exe", "s1");
    engine->set_session_process_for_testing(kPid, kCreated, kTicks);
    engine->set_running_game_count_for_testing(running);
  }
  PassProcesses procs(std::int64_t ticks = kTicks, std::string name = "game.exe") const {
    return {PassProcess{kPid, std::move(name), 50.0, 10.0, ticks}, PassProcess{7, "other.exe", 1.0, 1.0, 5}};
  }
  Json tick(const PassProcesses& p) {
    // The watcher's own entry: the resource sample is the first step of its
    // in-game work; tests call it through the public status it leaves.
    sample(p);
    return engine->resource_learning_status();
  }
  void sample(const PassProcesses& p) { engine->sample_resource_learning_for_testing(p); }
  // A sample queues a save, and the save worker takes the resource lock for a
  // moment that the demand panel only tries: the demand tests read after it.
  void sample_and_settle(const PassProcesses& p) {
    sample(p);
    for (int i = 0; i < 5000 && engine->resource_save_alive(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(engine->resource_save_alive()) << "the save worker did not finish";
  }

  std::shared_ptr<FakeSituation> situ = std::make_shared<FakeSituation>(true);
  std::shared_ptr<FakeResourceLearner> learner = std::make_shared<FakeResourceLearner>();
  std::unique_ptr<GameModeEngine> engine;
};

TEST_F(GameResourcesTest, PausesWithTheReasonTheStatusShows) {
  struct Case {
    const char* name;
    int running;
    PassProcesses seen;
    const char* reason;
    const char* state;
  };
  const Case cases[] = {
      {"two games", 2, procs(), "More than one game is running; resource attribution is paused",
       "unavailable"},
      {"replaced instance", 1, procs(kTicks + 1), "Game session identity could not be confirmed",
       "unavailable"},
      {"another name", 1, procs(kTicks, "setup.exe"), "Game session identity could not be confirmed",
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.running);
    const Json status = tick(c.seen);
    EXPECT_EQ(status["state"], c.state);
    EXPECT_EQ(status["reason"], c.reason);
    const std::vector<std::string> calls = learner->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::string("break s1 ") + c.reason);
  }
}

TEST_F(GameResourcesTest, RecordsAConfirmedSessionAndReportsItsAge) {
  play();
  learner->set_status(Json{{"state", "monitoring"},
                           {"latest", {{"ts", wall_now() - 1.0}}},
                           {"storage_error", nullptr},
                           {"save_pending", false}});
  Json status = tick(procs());
  EXPECT_EQ(status["state"], "monitoring");
  EXPECT_EQ(status["reason"],
            "Recording system-resource pressure during this game. These readings do not measure FPS or "
            "identify match phases.");
  EXPECT_TRUE(status["age_seconds"].is_number());
  EXPECT_EQ(learner->calls().back(), "observe Game.exe s1");
  EXPECT_TRUE(engine->latest_resource_sample().has_value());

  learner->set_status(Json{{"state", "monitoring"},
                           {"latest", {{"ts", wall_now() - 25.0}}},
                           {"storage_error", "Resource observations could not be saved."},
                           {"save_pending", false}});
  status = engine->resource_learning_status();
  EXPECT_EQ(status["state"], "stale");
  EXPECT_EQ(
      status["reason"],
      "System-resource readings are stale; waiting for the game watcher. Resource history storage needs "
      "attention.");

  // A refused sample is a problem until the next accepted one.
  learner->set_accept(false);
  status = tick(procs());
  EXPECT_EQ(status["state"], "unavailable");
  EXPECT_EQ(status["reason"],
            "Waiting for valid system counter readings Resource history storage needs attention.");
}

TEST_F(GameResourcesTest, StatusWithoutRecordingOrSession) {
  situ->set(false);
  play();
  Json status = tick(procs());
  EXPECT_EQ(status["state"], "disabled");
  EXPECT_EQ(status["reason"], "Turn on situational recording to learn from system-resource pressure.");
  situ->set(true);
  EXPECT_EQ(engine->resource_learning_status("Other.exe")["reason"],
            "Saved resource history. Start this game to collect new readings.");
  engine->set_session_for_testing(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(engine->resource_learning_status()["state"], "idle");
  EXPECT_EQ(engine->resource_learning_status()["reason"],
            "Start a game to collect system-resource readings.");
}

TEST_F(GameResourcesTest, SavesAtMostOncePerMinuteOnOneWorker) {
  play();
  sample(procs());
  ASSERT_TRUE(learner->wait_flushes(1));
  // A second sample within the minute queues nothing.
  sample(procs());
  EXPECT_TRUE(engine->drain_resource_learning(5.0));  // the drain itself forces one
  const int after_drain = learner->flushes();
  EXPECT_EQ(after_drain, 2);

  // A held save: more queued saves join that one worker, which saves again.
  learner->hold_saves();
  engine->resource_recording_changed();  // a pause forces a save when a sampler was open
  sample(procs());
  ASSERT_TRUE(learner->wait_flushes(after_drain + 1));
  engine->resource_recording_changed();
  EXPECT_TRUE(engine->resource_save_alive());
  learner->release_saves();
  EXPECT_TRUE(engine->drain_resource_learning(5.0));
  EXPECT_FALSE(engine->resource_save_alive());
}

TEST_F(GameResourcesTest, SaveProblemsReachTheStatus) {
  play();
  engine->fail_resource_save_start_for_testing(true);
  sample(procs());
  EXPECT_EQ(engine->resource_learning_status()["reason"],
            "Resource history could not start its save worker.");
  EXPECT_FALSE(engine->resource_save_alive());

  engine->fail_resource_save_start_for_testing(false);
  learner->set_flush_throws(true);
  (void)engine->drain_resource_learning(5.0);
  EXPECT_EQ(engine->resource_learning_status()["reason"], "Resource history could not be saved: disk full");
}

TEST_F(GameResourcesTest, DrainOnTheWorkerDoesNotWaitAndAPendingSaveIsTold) {
  play();
  std::promise<bool> inner;
  std::atomic<bool> once{false};
  learner->on_flush([&] {
    if (!once.exchange(true)) inner.set_value(engine->drain_resource_learning(5.0));
  });
  sample(procs());
  auto answer = inner.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answer.get());  // its own request is still queued
  EXPECT_TRUE(engine->drain_resource_learning(5.0));

  testing::LogCapture logs;
  learner->hold_saves();
  const int before = learner->flushes();
  engine->resource_recording_changed();
  ASSERT_TRUE(learner->wait_flushes(before + 1));
  EXPECT_FALSE(engine->drain_resource_learning(0.05));
  const auto messages = logs.messages();
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "Resource history save is still pending at watcher stop"),
      messages.end());
  // The watcher's stop says the history has not finished saving.
  const WatchAnswer stop = engine->stop_watching();
  EXPECT_EQ(stop,
            (WatchAnswer{false, "Game mode watcher stopped; resource history has not finished saving"}));
  learner->release_saves();
  // The worker ends before the hook that refers to this test's state goes.
  EXPECT_TRUE(engine->drain_resource_learning(5.0));
  learner->on_flush({});
}

TEST_F(GameResourcesTest, DemandWithoutAGameIsIdle) {
  const Json first = engine->demand_status();
  EXPECT_EQ(first["resource_availability"], "idle");
  EXPECT_EQ(first["label"], "");
  EXPECT_EQ(first["action_state"], "unavailable");
  EXPECT_TRUE(first["valid_for_seconds"].is_null());
  const Json second = engine->demand_status();
  EXPECT_EQ(second["revision"], first["revision"]);
  EXPECT_GT(second["sequence"].get<int>(), first["sequence"].get<int>());
}

TEST_F(GameResourcesTest, DemandFollowsTheSession) {
  play();
  situ->set(false);
  EXPECT_EQ(engine->demand_status()["resource_availability"], "disabled");
  situ->set(true);
  engine->set_running_game_count_for_testing(2);
  EXPECT_EQ(engine->demand_status()["label"], "Workload readings unavailable");
  engine->set_running_game_count_for_testing(1);
  const double now = wall_now();
  learner->set_live(Json{{"resource_revision", 3},
                         {"resource_game", "game.exe"},
                         {"resource_session", "s1"},
                         {"resource_state", "resource_pressure"},
                         {"observed_at", now - 1.0},
                         {"window_start", now - 10.0},
                         {"coverage", {"cpu", "memory"}},
                         {"pressure", {"memory", "cpu"}}});
  sample_and_settle(procs());  // makes the learner
  Json d = engine->demand_status();
  EXPECT_EQ(d["resource_availability"], "partial");
  EXPECT_EQ(d["coverage"], Json::array({"cpu", "memory"}));
  EXPECT_EQ(d["label"], "Sustained CPU + memory usage");
  EXPECT_EQ(d["pid"], kPid);

  // The learner's lock busy (a save): unavailable, and the next read recovers.
  const Json live = learner->live_snapshot();
  learner->set_live(nullptr);
  EXPECT_EQ(engine->demand_status()["resource_availability"], "unavailable");
  learner->set_live(live);
  EXPECT_EQ(engine->demand_status()["resource_availability"], "partial");
}

TEST_F(GameResourcesTest, AnUnchangedLiveStampKeepsTheSnapshotTakenBefore) {
  play();
  const double now = wall_now();
  Json live{{"resource_revision", 3},        {"resource_game", "game.exe"},
            {"resource_session", "s1"},      {"resource_state", "resource_pressure"},
            {"observed_at", now - 1.0},      {"window_start", now - 10.0},
            {"coverage", {"cpu", "memory"}}, {"pressure", {"cpu"}}};
  learner->set_live(live);
  sample_and_settle(procs());  // makes the learner
  const Json first = engine->demand_status();
  const int taken = learner->snapshots();
  const Json again = engine->demand_status();
  EXPECT_EQ(learner->snapshots(), taken) << "the stamp stood: no new snapshot";
  EXPECT_EQ(again["revision"], first["revision"]);
  EXPECT_EQ(again["label"], "Sustained CPU usage");
  // The same resource revision but a new stamp: the snapshot is read again.
  live["pressure"] = Json::array({"memory", "cpu"});
  learner->set_live(live);
  const Json changed = engine->demand_status();
  EXPECT_EQ(learner->snapshots(), taken + 1);
  EXPECT_EQ(changed["label"], "Sustained CPU + memory usage");
  EXPECT_GT(changed["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>());
}

TEST_F(GameResourcesTest, DemandNeverWaitsForTheResourceLock) {
  play();
  sample(procs());
  std::promise<void> entered, leave;
  auto left = leave.get_future().share();
  learner->on_break([&] {
    entered.set_value();
    left.wait();
  });
  // A pause holds the engine's resource lock while it breaks the session.
  std::thread pauser([&] { engine->resource_recording_changed(); });
  entered.get_future().wait();
  const Json d = engine->demand_status();
  EXPECT_EQ(d["resource_availability"], "unavailable");
  EXPECT_EQ(d["game"], "Game.exe");
  leave.set_value();
  pauser.join();
  learner->on_break({});
}

TEST_F(GameResourcesTest, DemandReadsTheRuntime) {
  play();
  sample_and_settle(procs());
  RuntimeDemandView view;
  view.game = "game.exe";
  view.session_id = "s1";
  view.pid = kPid;
  view.created = kCreated;
  view.has_recall = true;
  view.reason = "Applied a previously measured adjustment for this workload";
  engine->set_runtime_demand_source([&] { return std::optional<RuntimeDemandView>(view); });
  Json d = engine->demand_status();
  EXPECT_EQ(d["action_state"], "applied");
  EXPECT_EQ(d["label"], "Adjustment active");

  // After the exit, with the recall not yet put back: the runtime's game.
  engine->set_session_for_testing(std::nullopt, std::nullopt, std::nullopt);
  d = engine->demand_status();
  EXPECT_EQ(d["action_state"], "recovery_pending");
  EXPECT_EQ(d["game"], "game.exe");
  EXPECT_EQ(d["session_id"], "s1");
  EXPECT_EQ(d["label"], "Background-app recovery pending");

  // A busy runtime lock is a problem, never a wait.
  play();
  view.busy = true;
  EXPECT_EQ(engine->demand_status()["resource_availability"], "unavailable");
}

}  // namespace
}  // namespace tavrin::game::game_mode

namespace tavrin::game::game_mode {
namespace {

TEST_F(GameResourcesTest, TheEvidenceResetClearsTheResourceHistory) {
  play();
  sample(procs());
  EXPECT_TRUE(engine->reset_situational_evidence());
  std::vector<std::string> calls = learner->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "break s1 Learning evidence was reset"), calls.end());
  EXPECT_EQ(calls.back(), "clear");
  // A history that could not be saved makes the answer false; it is still
  // cleared in memory.
  learner->set_clear_ok(false);
  EXPECT_FALSE(engine->reset_situational_evidence());
  EXPECT_EQ(learner->calls().back(), "clear");
}

}  // namespace
}  // namespace tavrin::game::game_mode
