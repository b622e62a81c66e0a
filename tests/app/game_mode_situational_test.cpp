// Situational learning of a play session, through the application's adapter
// onto the real situation engine, session runtime and evidence store: each
// session begins its own runtime on the one store, each tick's observation
// joins the session's frame windows into situation rows (never across a slow
// tick or a tick that missed a process's CPU), the commit folds the rows and
// reports the runtime, the status tells what holds after the session or with
// recording off, and the evidence reset clears everything it names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/game_mode_hooks.h"
#include "capture/capture_evidence.h"
#include "capture/invalid_trial.h"
#include "capture/presentmon.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "game/game_mode.h"
#include "learn/learning.h"
#include "learn/situation_runtime.h"
#include "learn/situational.h"
#include "support/game_session.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace sim = platform::sim;
namespace gm = game::game_mode;
using Json = core::Json;

// The learning engine's side with an environment fingerprint whose hardware
// coverage is complete (or that cannot be read).
class CompleteLearner : public testing::RecordingLearner {
 public:
  Json environment() override {
    if (unreadable) throw std::runtime_error("the processor could not be identified");
    return Json{{"windows", "10.0.22631"}, {"cpu", "Sim CPU"}, {"hardware_coverage", "complete"}};
  }
  bool unreadable = false;
};

class SituationalSessionTest : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return "updaters-running"; }
  void SetUp() override {
    GameSessionTest::SetUp();
    complete_ = std::make_shared<CompleteLearner>();
    learner = complete_;
    learning_ = std::make_unique<learn::learning::LearningEngine>();
    situation_ = std::make_unique<learn::situational::SituationEngine>(
        learning_.get(),
        platform::winpath::join(core::paths::data_dir(), learn::situational::SITU_FILE_NAME));
    engine().attach_situational(situation_learner(*situation_, clocks()));
    engine().on_game_event([this](std::string_view kind, const Json& data) {
      if (kind == "session_committed") committed.push_back(data);
    });
  }
  void TearDown() override {
    GameSessionTest::TearDown();
    situation_.reset();
    learning_.reset();
  }
  // The collector's clocks and sources. Here the collection cannot start,
  // so no collector thread changes the runtime while a test reads it; the
  // collector's own tests run it.
  virtual CollectorClocks clocks() {
    return []() -> learn::situation_collector::CollectorRuntime {
      throw std::runtime_error("no collection in this test");
    };
  }
  void record(bool on) { (void)situation_->set_enabled(on); }
  Json collector() { return engine().situation_runtime()->collector(); }
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  std::uint32_t launch(const std::string& name = "cs2.exe", const std::string& folder = "C:\\Games\\cs2") {
    game_ = spawn(name, folder);
    engine().detection_pass();
    // The launch's frame-health worker ends at once or samples periodically.
    if (situation_->enabled()) {
      EXPECT_TRUE(eventually([&] { return !engine().frame_health_alive(); }));
    }
    return game_;
  }
  void end_game() {
    ASSERT_TRUE(sim::end_process(sim().root(), game_));
    engine().detection_pass();
  }
  static double wall_now() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }
  // One watcher tick's sample of the game, `seconds` after the previous one:
  // the game used half a processor, a chat app 40 % of one, and every other
  // process a reading unless `missing` names one without.
  void tick(double seconds, bool missing = false) {
    advance(seconds);
    game_cpu_s_ += seconds * 0.5;
    gm::PassProcesses procs{
        {game_, "cs2.exe", 50.0, game_cpu_s_, 7},
        {9001, "Discord.exe", 40.0 * logical(), 1.0, 8},
        {9002, "notepad.exe", missing ? std::nullopt : std::optional<double>(0.1), 1.0, 9},
        {4, "System", std::nullopt, 1.0, 1},
    };
    engine().sample_session(game_, procs);
  }
  static double logical() {
    return std::max<std::uint32_t>(1, platform::system().get_active_processor_count());
  }
  // A qualified passive window of this session from `start` for 30 s.
  bool publish(double start, const std::string& capture_id, double p99 = 9.0) {
    double mono = 500.0, wall = start;
    capture::CollectionWindow window(
        30.0, engine().session_target(), engine().session_id(), [&] { return mono; }, [&] { return wall; });
    mono += 30.0;
    wall += 30.0;
    if (!window.finish()) return false;
    const Json metrics{{"fps_p1", 100.0},         {"fps_avg", 140.0},   {"frametime_avg_ms", 7.0},
                       {"frametime_p99_ms", p99}, {"stutter_count", 4}, {"gpu_busy_ratio", 0.9}};
    const std::optional<Json> qualified = window.qualify(metrics, capture_id, "cs2.exe", "passive");
    return qualified && capture::publish_metrics(*qualified);
  }
  std::string evidence_path() const {
    return platform::winpath::join(core::paths::data_dir(), learn::situation_runtime::EVIDENCE_FILE_NAME);
  }

  std::vector<Json> committed;
  std::uint32_t game_ = 0;
  std::shared_ptr<CompleteLearner> complete_;

  std::unique_ptr<learn::learning::LearningEngine> learning_;
  std::unique_ptr<learn::situational::SituationEngine> situation_;
  double game_cpu_s_ = 10.0;
};

TEST_F(SituationalSessionTest, EachSessionBeginsItsOwnRuntimeOnTheOneStore) {
  EXPECT_EQ(engine().situation_runtime(), nullptr);
  EXPECT_EQ(engine().situational_runtime_status(),
            (Json{{"reason", "Start a game to collect workload evidence"}}));
  record(true);
  launch();
  const std::shared_ptr<gm::SituationSession> first = engine().situation_runtime();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->game(), "cs2.exe");
  EXPECT_EQ(first->session_id(), *engine().session_id());
  EXPECT_EQ(first->pid(), game_);
  EXPECT_EQ(first->created(), engine().session_target()["created"].get<double>());
  // The launch's pass runs the situational tick behind closed gates while the
  // frame-health worker tries to start the collection: the live runtime's
  // reason is whichever of the two wrote last.
  const auto reason = engine().situational_runtime_status()["reason"];
  EXPECT_TRUE(reason == "Observation only: current permissions or context do not allow changes" ||
              reason == "Frame collection could not start: no collection in this test")
      << reason.dump();
  end_game();
  // The last session's runtime stays until the next session replaces it.
  EXPECT_EQ(engine().situation_runtime(), first);
  launch();
  const std::shared_ptr<gm::SituationSession> second = engine().situation_runtime();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->session_id(), *engine().session_id());
}

TEST_F(SituationalSessionTest, ACoveredWindowBecomesOneSituationRowAndTheCommitFoldsIt) {
  record(true);
  launch();
  tick(1.0);   // warm-up: no sample, no observation
  tick(10.0);  // the first observation, of no length
  const double t0 = wall_now();
  ASSERT_TRUE(publish(t0 + 2.0, "w1", 20.0));  // degraded: p99 above twice the mean, 4 stutters
  for (int i = 0; i < 4; ++i) tick(10.0);
  std::vector<Json> rows = engine().session_situations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["capture_id"], "w1");
  EXPECT_EQ(rows[0]["health"], "degraded");
  EXPECT_EQ(rows[0]["session_id"], *engine().session_id());
  EXPECT_EQ(rows[0]["hogs"], Json::array({"Discord.exe"}));
  // A later tick joins the same window no second time.
  tick(10.0);
  EXPECT_EQ(engine().session_situations().size(), 1u);

  end_game();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_GE(committed[0]["episodes"].get<int>(), 1);
  const Json& report = committed[0]["situational_runtime"];
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["scope"], "saved configuration and observed workloads");
  EXPECT_TRUE(engine().session_situations().empty());
}

TEST_F(SituationalSessionTest, ASlowTickOrAMissedReadingYieldsNoRow) {
  struct Case {
    const char* what;
    double gap;
    bool missing;
  };
  for (const Case& c :
       {Case{"an observation of 36 s", 36.0, false}, Case{"a process without a CPU reading", 10.0, true}}) {
    SCOPED_TRACE(c.what);
    record(true);
    launch();
    tick(1.0);
    tick(10.0);
    const double t0 = wall_now();
    ASSERT_TRUE(publish(t0 + 2.0, std::string("x") + (c.missing ? "m" : "s")));
    tick(c.gap, c.missing);
    for (int i = 0; i < 4; ++i) tick(10.0);
    EXPECT_TRUE(engine().session_situations().empty());
    end_game();
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(committed.back()["episodes"], 0);
  }
}

TEST_F(SituationalSessionTest, WithRecordingOffNothingIsObservedAndTheStatusSaysSo) {
  record(false);
  launch();
  tick(1.0);
  tick(10.0);  // the first observation, of no length
  const double t0 = wall_now();
  ASSERT_TRUE(publish(t0 + 2.0, "off1"));
  for (int i = 0; i < 4; ++i) tick(10.0);
  EXPECT_TRUE(engine().session_situations().empty());
  const Json status = engine().situational_runtime_status();
  EXPECT_EQ(status["reason"], "Situational recording is off.");
  EXPECT_EQ(status["collector"], (Json{{"state", "disabled"}, {"reason", "Situational recording is off."}}));
  EXPECT_TRUE(status["current"].is_null());
  EXPECT_EQ(status["stable_windows"], 0);
  EXPECT_EQ(status["evidence"], Json::array());
  end_game();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0]["episodes"], 0);
}

TEST_F(SituationalSessionTest, AfterTheSessionTheStatusTellsTheSessionEnded) {
  record(true);
  launch();
  end_game();
  const Json status = engine().situational_runtime_status();
  const std::string ended = "The game session ended. Saved workload history is available below.";
  EXPECT_EQ(status["reason"], ended);
  EXPECT_EQ(status["collector"], (Json{{"state", "stopped"}, {"reason", ended}}));
  EXPECT_TRUE(status.contains("recent_windows")) << "the rest of the runtime's status stays";
}

TEST_F(SituationalSessionTest, TheEvidenceResetClearsTheRowsAndTheRuntimeAndSaves) {
  record(true);
  launch();
  tick(1.0);
  tick(10.0);  // the first observation, of no length
  const double t0 = wall_now();
  ASSERT_TRUE(publish(t0 + 2.0, "r1"));
  for (int i = 0; i < 4; ++i) tick(10.0);
  ASSERT_EQ(engine().session_situations().size(), 1u);
  const std::uint64_t generation = engine().intervention_generation();

  EXPECT_TRUE(engine().reset_situational_evidence());
  EXPECT_TRUE(engine().session_situations().empty());
  EXPECT_EQ(engine().intervention_generation(), generation + 1);
  EXPECT_EQ(engine().situation_runtime()->status()["reason"], "Learning evidence was reset");
  EXPECT_TRUE(testing::exists(evidence_path())) << "the cleared store was saved";
  // A window joined before the reset never comes back as a row.
  tick(10.0);
  EXPECT_TRUE(engine().session_situations().empty());
}

TEST_F(SituationalSessionTest, AResetWhoseSaveFailsStillClearsEverythingInMemory) {
  record(true);
  launch();
  tick(1.0);
  tick(10.0);
  const double t0 = wall_now();
  ASSERT_TRUE(publish(t0 + 2.0, "f1"));
  for (int i = 0; i < 4; ++i) tick(10.0);
  ASSERT_EQ(engine().session_situations().size(), 1u);
  platform::sim::files_control::fail_flushes(1);
  EXPECT_FALSE(engine().reset_situational_evidence());
  EXPECT_TRUE(engine().session_situations().empty());
  EXPECT_EQ(engine().situation_runtime()->status()["reason"], "Learning evidence was reset");
  EXPECT_EQ(engine().status()["situational_runtime"]["reason"], "Learning evidence was reset")
      << "the module's status shows the runtime's";
}

// A game whose one catalog settings file exists, on a machine whose hardware
// is fully known: its configuration context is ready.
class SituationalContextTest : public SituationalSessionTest {
 protected:
  static constexpr const char* kGame = "FortniteClient-Win64-Shipping.exe";
  static constexpr const char* kFolder = "C:\\Games\\Fortnite";
  void SetUp() override {
    SituationalSessionTest::SetUp();
    core::safe_write::write_bytes(settings_file(), "[ScalabilityGroups]\r\nsg.ResolutionQuality=100\r\n",
                                  core::safe_write::Fsync::off, true);
  }
  void TearDown() override {
    (void)core::mode_manager::set_mode("active");
    SituationalSessionTest::TearDown();
  }
  static std::string settings_file() {
    return core::winexec::local_appdata_dir() +
           "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
  }
  static std::string exe() { return std::string(kFolder) + "\\" + kGame; }
  std::string key() { return engine().situational_context(exe()).value("key", std::string()); }
};

TEST_F(SituationalContextTest, EverySwitchTheSuspendListAndTheModeAreInTheKey) {
  launch(kGame, kFolder);
  const Json resolved = learn::situation_runtime::resolve_context(kGame, exe(), complete_->environment());
  ASSERT_EQ(resolved["ready"], true) << resolved.dump();
  const Json context = engine().situational_context(exe());
  ASSERT_EQ(context["ready"], true);
  const std::string base = context["key"].get<std::string>();
  EXPECT_TRUE(std::regex_match(base, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(base, resolved["key"]) << "the engine's settings are folded in";

  struct Flip {
    const char* what;
    std::function<void()> change, undo;
  };
  const std::vector<std::string> list = engine().suspend_list();
  const std::vector<Flip> flips{
      {"pinning", [&] { engine().set_pin_affinity(true, false); },
       [&] { engine().set_pin_affinity(false, false); }},
      {"ProBalance", [&] { engine().set_probalance(false, false); },
       [&] { engine().set_probalance(true, false); }},
      {"pausing apps", [&] { engine().set_suspend_enabled(false, false); },
       [&] { engine().set_suspend_enabled(true, false); }},
      {"smoothness", [&] { engine().set_smoothness(false, false); },
       [&] { engine().set_smoothness(true, false); }},
      {"the suspend list", [&] { engine().set_raw_suspend_list_for_testing({"discord.exe"}); },
       [&] { engine().set_raw_suspend_list_for_testing(list); }},
      {"the mode", [] { (void)core::mode_manager::set_mode("competitive"); },
       [] { (void)core::mode_manager::set_mode("active"); }},
  };
  std::set<std::string> keys{base};
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.what);
    f.change();
    EXPECT_TRUE(keys.insert(key()).second) << "a new context";
    f.undo();
    EXPECT_EQ(key(), base);
  }
}

TEST_F(SituationalContextTest, TheEvidenceContextOfTheRunningGame) {
  EXPECT_EQ(engine().active_evidence_context(),
            (Json{{"key", nullptr}, {"partial", true}, {"reason", "No active game"}, {"game", nullptr}}));
  launch(kGame, kFolder);
  const std::string sid = *engine().session_id();
  Json ready = engine().active_evidence_context();
  EXPECT_EQ(ready["key"], key());
  EXPECT_EQ(ready["partial"], false);
  EXPECT_TRUE(ready["reason"].is_null());
  EXPECT_EQ(ready["game"], kGame);
  EXPECT_EQ(ready["target"], engine().session_target());
  EXPECT_EQ(ready["session_id"], sid);

  // Without its settings file the context is partial, keyed on the game,
  // the machine and the executable.
  ASSERT_EQ(platform::files().delete_file(settings_file()), 0u);
  const Json partial = engine().active_evidence_context();
  EXPECT_TRUE(std::regex_match(partial["key"].get<std::string>(), std::regex("partial:[0-9a-f]{64}")));
  EXPECT_EQ(partial["partial"], true);
  EXPECT_EQ(partial["reason"], "Game configuration is unavailable");
  EXPECT_EQ(partial["target"], engine().session_target());

  // A fingerprint that cannot be read leaves the reading without a scope.
  complete_->unreadable = true;
  try {
    (void)engine().active_evidence_context();
    ADD_FAILURE() << "no ContextChanged";
  } catch (const capture::ContextChanged& e) {
    EXPECT_STREQ(
        e.what(),
        "The machine configuration could not be read, so this reading has no evidence scope; the pair "
        "was discarded: the processor could not be identified");
  }
  complete_->unreadable = false;

  // Another instance of the game under the session's name.
  const std::uint32_t other = spawn(kGame, "C:\\Games\\Fortnite2");
  engine().set_session_for_testing(other, std::string(kGame), sid);
  EXPECT_EQ(engine().active_evidence_context(),
            (Json{{"key", nullptr},
                  {"partial", true},
                  {"reason", "The active game instance changed; start a new measurement run."},
                  {"game", kGame},
                  {"target", nullptr},
                  {"session_id", sid}}));
}

class SituationCollectorHandOver : public SituationalSessionTest {
 protected:
  CollectorClocks clocks() override { return {}; }
  std::uint32_t start_game() {
    game_ = spawn("cs2.exe", "C:\\Games\\cs2");
    engine().detection_pass();
    return game_;
  }
};

TEST_F(SituationCollectorHandOver, WithRecordingOnTheFrameHealthWorkerBecomesTheCollector) {
  record(true);
  start_game();
  ASSERT_TRUE(eventually([&] {
    const Json state = collector()["state"];
    return state != "starting" && state != "opening";
  })) << collector().dump();
  // Collecting, or the collector's own refusal of the stream: either way the
  // worker ran the collector, not the periodic sampler.
  const Json state = collector()["state"];
  EXPECT_TRUE(state == "collecting" || state == "blocked") << collector().dump();
  bool periodic = false;
  for (const auto& l : governor.status().loops) periodic = periodic || l.name.rfind("frame_health:", 0) == 0;
  EXPECT_FALSE(periodic) << "no periodic sampling beside it";
  // The game's exit stops the worker; the collection ends and says so.
  const std::shared_ptr<gm::SituationSession> runtime = engine().situation_runtime();
  end_game();
  ASSERT_TRUE(eventually([&] { return !engine().frame_health_alive(); }));
  EXPECT_EQ(runtime->status()["reason"], "Continuous collector stopped");
}

TEST_F(SituationalSessionTest, WithRecordingOffTheWorkerSamplesPeriodically) {
  record(false);
  launch();
  const std::string loop = "frame_health:" + *engine().session_id();
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : governor.status().loops)
      if (l.name == loop) return true;
    return false;
  }));
  EXPECT_EQ(collector()["state"], "starting");
}

class CollectorStartFailure : public SituationalSessionTest {
 protected:
  CollectorClocks clocks() override {
    return []() -> learn::situation_collector::CollectorRuntime {
      throw std::runtime_error("the game process could not be opened");
    };
  }
};

TEST_F(CollectorStartFailure, ACollectorThatCannotStartLeavesTheRuntimeUnavailable) {
  testing::LogCapture log;
  record(true);
  launch();
  ASSERT_TRUE(eventually([&] { return collector()["state"] == "unavailable"; })) << collector().dump();
  const std::string why = "Frame collection could not start: the game process could not be opened";
  EXPECT_EQ(collector()["reason"], why);
  // The runtime's own reason is the situational tick's from the next pass on
  // (observation only behind the closed gates), so only the collector's is
  // checked here.
  ASSERT_TRUE(eventually([&] { return !engine().frame_health_alive(); }));
  EXPECT_TRUE(logged(log, "Situational collector could not start: the game process could not be opened"));
}

// The situational tick's upkeep of the session's frame-health worker, on the
// manual clock: each collection the worker runs is counted and fails at once,
// so the worker ends by itself and the tick decides whether to start another.
class CollectorUpkeep : public SituationalSessionTest {
 protected:
  CollectorClocks clocks() override {
    return [this]() -> learn::situation_collector::CollectorRuntime {
      ++runs_;
      throw std::runtime_error("no collection in this test");
    };
  }
  int runs() const { return runs_.load(); }
  // Marks the collector state, so that a start (which says "opening" before
  // its worker runs) shows once the watcher's pass has returned.
  void mark(const std::string& state) {
    engine().situation_runtime()->set_collector(Json{{"state", state}, {"reason", "marked by the test"}});
  }
  bool marked() { return collector()["reason"] == "marked by the test"; }
  std::atomic<int> runs_{0};
};

TEST_F(CollectorUpkeep, AStoppedCollectorStartsAgainThirtySecondsAfterItEnded) {
  record(true);
  launch();
  ASSERT_EQ(runs(), 1);
  ASSERT_FALSE(engine().frame_health_alive());
  mark("unavailable");
  advance(29.0);
  engine().detection_pass();
  EXPECT_TRUE(marked()) << "no start within 30 s: " << collector().dump();
  EXPECT_EQ(runs(), 1);
  advance(1.0);
  engine().detection_pass();
  EXPECT_FALSE(marked()) << collector().dump();
  ASSERT_TRUE(eventually([&] { return runs() == 2 && !engine().frame_health_alive(); }));
  EXPECT_EQ(collector()["state"], "unavailable");
}

TEST_F(CollectorUpkeep, NoRestartInASessionPausedForItsCpuBudget) {
  record(true);
  launch();
  ASSERT_EQ(runs(), 1);
  mark("paused for CPU budget");
  for (int i = 0; i < 3; ++i) {
    advance(60.0);
    engine().detection_pass();
  }
  EXPECT_TRUE(marked()) << collector().dump();
  EXPECT_EQ(collector()["state"], "paused for CPU budget");
  EXPECT_FALSE(engine().frame_health_alive());
  EXPECT_EQ(runs(), 1);
}

TEST_F(CollectorUpkeep, RecordingOnStopsTheSleepingPeriodicWorkerAndTheNextStartCollects) {
  record(false);
  launch();
  const std::string loop = "frame_health:" + *engine().session_id();
  auto periodic = [&] {
    for (const auto& l : governor.status().loops)
      if (l.name == loop) return true;
    return false;
  };
  ASSERT_TRUE(eventually(periodic));
  // Recording off: the tick leaves the periodic worker alone.
  engine().detection_pass();
  EXPECT_TRUE(engine().frame_health_alive());
  record(true);
  engine().detection_pass();
  ASSERT_TRUE(eventually([&] { return !engine().frame_health_alive(); }));
  EXPECT_EQ(runs(), 0) << "the stopped periodic worker never became the collector";
  advance(30.0);
  engine().detection_pass();
  ASSERT_TRUE(eventually([&] { return runs() == 1 && !engine().frame_health_alive(); }));
  EXPECT_EQ(collector()["state"], "unavailable");
}

}  // namespace
}  // namespace tavrin::app
