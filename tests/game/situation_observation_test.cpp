// The engine's side of situational learning against a situation engine that
// records what it is asked: each tick's observation (its length, the hogs
// and the CPU coverage of the pass), the windows the collector left pending
// handed to the runtime with every observation so far (and dropped once a
// context change moved the runtime on), the pause of a session's
// observation, and the health hint of the newest eligible window.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_evidence.h"
#include "capture/presentmon.h"
#include "game/game_mode.h"
#include "support/game_session.h"

namespace tavrin::game::game_mode {
namespace {

using Json = core::Json;

// A runtime that keeps what it is handed; observing the window named
// `moves_on` moves its observation generation on, as a context change does.
class RecordingSession : public SituationSession {
 public:
  RecordingSession(std::string game, std::string sid, std::uint32_t pid)
      : game_(std::move(game)), sid_(std::move(sid)), pid_(pid) {}
  Lock& lock() const override { return lock_; }
  std::string game() const override { return game_; }
  std::string session_id() const override { return sid_; }
  std::uint32_t pid() const override { return pid_; }
  std::optional<double> created() const override { return std::nullopt; }
  // Empties the queue and reports the generation under one lock, so the caller can later compare
  // that number with observation_generation(). Windows taken here are not put back: those left
  // unobserved after the generation moves are gone.
  std::vector<Json> take_pending(std::uint64_t& generation) override {
    std::lock_guard g(lock_);
    generation = generation_;
    std::vector<Json> out(pending.begin(), pending.end());
    pending.clear();
    return out;
  }
  std::uint64_t observation_generation() const override {
    std::lock_guard g(lock_);
    return generation_;
  }
  // Keeps the ids in call order but replaces the observation list each time, so last_observations
  // belongs to the latest window. The generation rises after the id is recorded, so the window
  // named by moves_on still counts as observed and only those behind it can be dropped.
  bool observe(const Json& frame, const Json& observations, double) override {
    std::lock_guard g(lock_);
    observed.push_back(frame["capture_id"].get<std::string>());
    last_observations = observations;
    if (frame["capture_id"] == moves_on) ++generation_;
    return true;
  }
  // Keeps the latest reason only; the pending windows and the generation stay as they are.
  void invalidate(const std::string& why) override {
    std::lock_guard g(lock_);
    reason = why;
  }
  Json collector() const override {
    std::lock_guard g(lock_);
    return collector_;
  }
  void set_collector(const Json& c) override {
    std::lock_guard g(lock_);
    collector_ = c;
  }
  Json context() const override { return Json::object(); }
  bool recall_active() const override { return false; }
  Json status() const override {
    std::lock_guard g(lock_);
    return Json{{"reason", reason}, {"collector", collector_}};
  }
  Json report_snapshot() const override { return Json{{"scope", "recorded"}}; }
  void reset_evidence(const std::string& why) override { invalidate(why); }

  // The tests set and read these members without the lock, which is why SetUp waits for the
  // frame-health worker to end before a test body runs.
  std::deque<Json> pending;
  std::vector<std::string> observed;
  Json last_observations;
  std::string moves_on;
  std::string reason;

 private:
  std::string game_, sid_;
  std::uint32_t pid_;
  // Raised only by observe(), and compared by the caller with the value that take_pending() gave
  // it.
  std::uint64_t generation_ = 0;
  Json collector_ = Json{{"state", "starting"}};
  // Mutable because const getters take it too, and handed out through lock() so that a test can
  // copy several values consistently.
  mutable Lock lock_{"situation_runtime"};
};

class RecordingSituation : public SituationLearner {
 public:
  bool enabled() const override { return on; }
  // Answers from the metrics themselves, so a test picks a window's health by writing a "health"
  // entry; without one the window counts as healthy.
  std::optional<std::string> frame_health(const Json& metrics) const override {
    return metrics.value("health", std::string("healthy"));
  }
  // The engine and the test share the returned object, so what the engine hands to the session can
  // be read here. A further session would replace the pointer.
  std::shared_ptr<SituationSession> begin_session(const std::string& game, const std::string& sid,
                                                  std::uint32_t pid, std::optional<double>,
                                                  const Json&) override {
    session = std::make_shared<RecordingSession>(game, sid, pid);
    return session;
  }
  // Read anew at each enabled() call, so recording can be switched off in the middle of a session.
  bool on = true;
  std::shared_ptr<RecordingSession> session;
};

class SituationObservationTest : public testing::GameSessionTest {
 protected:
  void SetUp() override {
    GameSessionTest::SetUp();
    consent = false;  // observation only: nothing else of the launch runs
    // Attached before the detection pass, because that pass begins the session and fills
    // situation->session, which the assertion below needs.
    engine().attach_situational(situation);
    game_ = spawn("cs2.exe", "C:\\Games\\cs2");
    engine().detection_pass();
    ASSERT_NE(situation->session, nullptr);
    // With no collector to hand over to, the launch's frame-health worker
    // ends at once; the tests start from the runtime's first state.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline runs on real time, not on the test's own clock: a worker that never ends fails
    // the assertion below after 30 s instead of hanging the run.
    while (engine().frame_health_alive() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(engine().frame_health_alive());
    situation->session->set_collector(Json{{"state", "starting"}});
  }
  // One tick `seconds` after the previous one; `others` join the game.
  void tick(double seconds, PassProcesses others = {}) {
    advance(seconds);
    // Keeps the accumulated CPU seconds in step with the 25.0 reading below: a tick of 5 s adds
    // 1.25 s.
    cpu_s_ += seconds * 0.25;
    // The last field is the creation time. It stays at 7 so that the pid stands for the same
    // process on each tick.
    PassProcesses procs{{game_, "cs2.exe", 25.0, cpu_s_, 7}};
    for (PassProcess& p : others) procs.push_back(std::move(p));
    engine().sample_session(game_, procs);
  }
  // Turns a share of the whole machine into the per-process scale, where one processor is 100:
  // with 8 processors, 3 % of the machine is a reading of 24.0. The floor of 1 keeps the threshold
  // above zero.
  static double logical() {
    return std::max<std::uint32_t>(1, platform::system().get_active_processor_count());
  }
  // Returns a copy taken under the session's lock, so a later tick cannot change what the test
  // holds.
  Json observations() {
    std::lock_guard g(situation->session->lock());
    return situation->session->last_observations;
  }

  std::shared_ptr<RecordingSituation> situation = std::make_shared<RecordingSituation>();
  std::uint32_t game_ = 0;
  double cpu_s_ = 5.0;
};

TEST_F(SituationObservationTest, PendingWindowsAreObservedWithEveryObservationUntilTheRuntimeMovesOn) {
  tick(1.0);  // warm-up
  // All three are taken with generation 0. Observing "b" raises it to 1, so "c" no longer matches
  // and is dropped, although it has already left the queue.
  situation->session->pending = {Json{{"capture_id", "a"}}, Json{{"capture_id", "b"}},
                                 Json{{"capture_id", "c"}}};
  situation->session->moves_on = "b";
  tick(5.0);
  EXPECT_EQ(situation->session->observed, (std::vector<std::string>{"a", "b"})) << "c was begun before";
  EXPECT_TRUE(situation->session->pending.empty());
  // This window is taken together with generation 1, so the earlier change does not hold it back.
  situation->session->pending = {Json{{"capture_id", "d"}}};
  tick(5.0);
  EXPECT_EQ(situation->session->observed, (std::vector<std::string>{"a", "b", "d"}));
  const Json o = observations();
  // Three ticks give two observations, because the warm-up adds none.
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0]["start_ts"], o[0]["end_ts"]) << "the first observation has no length";
  EXPECT_EQ(o[1]["start_ts"], o[0]["end_ts"]) << "each starts where the previous ended";
  EXPECT_NEAR(o[1]["end_ts"].get<double>() - o[1]["start_ts"].get<double>(), 5.0, 1e-6);
  EXPECT_EQ(o[1]["game"], "cs2.exe");
  // Readings that are not available stay in the observation as null, so the keys can be relied on.
  for (const char* key : {"cpu_temp", "gpu_temp", "health"}) EXPECT_TRUE(o[1][key].is_null()) << key;
}

TEST_F(SituationObservationTest, HogsAndCoverageComeFromThePassesSnapshot) {
  tick(1.0);
  // Exactly on the threshold, which counts as a hog; the row 0.01 below it does not.
  const double busy = 3.0 * logical();
  situation->session->pending = {Json{{"capture_id", "h"}}};
  // Each row tests one rule. The two Discord.exe rows differ in pid and both appear, so hogs are
  // listed per process and not per name. csrss.exe is far above the threshold yet left out.
  tick(5.0, {{9001, "Discord.exe", busy, 1.0, 8},
             {9002, "Discord.exe", busy, 1.0, 9},
             {9003, "idle.exe", busy - 0.01, 1.0, 10},
             {9004, "csrss.exe", 90.0, 1.0, 11},
             {9005, "noreading.exe", std::nullopt, 1.0, 12},
             {4, "System", std::nullopt, 1.0, 1}});
  Json o = observations();
  EXPECT_EQ(o.back()["hogs"], Json::array({"Discord.exe", "Discord.exe"}))
      << "at 3 % of the machine, protected names never, a process without a reading counts idle";
  EXPECT_EQ(o.back()["coverage_complete"], false) << "a relevant process had no reading";
  situation->session->pending = {Json{{"capture_id", "i"}}};
  // Only the System row still lacks a reading here, so complete coverage shows that it is the pid
  // that exempts it. The other process now reads 0.5, too little for a hog.
  tick(5.0, {{9005, "noreading.exe", 0.5, 1.0, 12}, {4, "System", std::nullopt, 1.0, 1}});
  o = observations();
  EXPECT_EQ(o.back()["coverage_complete"], true) << "the system's pids are not relevant";
  EXPECT_EQ(o.back()["hogs"], Json::array());
}

TEST_F(SituationObservationTest, WithRecordingOffNothingIsObserved) {
  tick(1.0);
  // Switched off after the warm-up, so the session itself exists and only the switch can explain
  // the missing observation.
  situation->on = false;
  situation->session->pending = {Json{{"capture_id", "off"}}};
  tick(5.0);
  EXPECT_TRUE(situation->session->observed.empty());
  EXPECT_EQ(situation->session->pending.size(), 1u) << "left for a tick that observes";
}

TEST_F(SituationObservationTest, PausingTheObservationStopsTheSessionsCollection) {
  tick(1.0);
  tick(5.0);
  engine().pause_learning_observation("Paused for a test", std::string(32, '0'));
  EXPECT_EQ(situation->session->collector()["state"], "starting") << "another session's pause does nothing";
  // Without a session id the pause applies to the current session. It changes both the collector's
  // state and the runtime's reason, and clears the frame-health sample.
  engine().pause_learning_observation("Paused for a test");
  EXPECT_EQ(situation->session->collector(), (Json{{"state", "paused"}, {"reason", "Paused for a test"}}));
  EXPECT_EQ(situation->session->reason, "Paused for a test");
  EXPECT_TRUE(engine().frame_health()["sample"].is_null());
  // The sampled process is primed again and the observations start afresh.
  situation->session->pending = {Json{{"capture_id", "p"}}};
  tick(5.0);
  EXPECT_EQ(situation->session->pending.size(), 1u) << "a warm-up observes nothing";
  tick(5.0);
  // One observation had been collected before the pause; a list that survived it would now hold
  // two.
  EXPECT_EQ(observations().size(), 1u);

  // A collector already paused for its CPU budget keeps that state, so the later pause does not
  // hide the cause; only the runtime's reason is replaced.
  situation->session->set_collector(Json{{"state", "paused for CPU budget"}, {"reason", "budget"}});
  engine().pause_learning_observation("Again");
  EXPECT_EQ(situation->session->collector()["state"], "paused for CPU budget");
  EXPECT_EQ(situation->session->reason, "Again");
}

TEST_F(SituationObservationTest, TheHealthHintIsTheNewestEligibleWindows) {
  EXPECT_EQ(engine().frame_health_hint(), std::nullopt);
  const double start = static_cast<double>(platform::clock().wall_ns()) / 1e9 + 1.0;
  for (const auto& [id, health] :
       {std::pair<const char*, const char*>{"e1", "healthy"}, {"e2", "degraded"}}) {
    // The second window starts 31 s after the first. With 30 s each they cover 0 to 30 and 31 to
    // 61 from the start, so they do not overlap and "e2" is clearly the newer.
    double mono = 500.0, wall = start + (id[1] == '2' ? 31.0 : 0.0);
    // The window reads these local clocks by reference, so adding 30 to both completes its 30 s
    // without waiting.
    capture::CollectionWindow window(
        30.0, engine().session_target(), engine().session_id(), [&] { return mono; }, [&] { return wall; });
    mono += 30.0;
    wall += 30.0;
    ASSERT_TRUE(window.finish());
    const Json metrics{{"fps_p1", 90.0}, {"fps_avg", 120.0}, {"health", health}};
    const std::optional<Json> q = window.qualify(metrics, id, "cs2.exe", "passive");
    ASSERT_TRUE(q && capture::publish_metrics(*q));
  }
  // The second window ends 62 s after the time read at the top (1 + 31 + 30); moving on by 90 s
  // puts both windows in the past.
  advance(90.0);
  EXPECT_EQ(engine().frame_health_hint(), "degraded");
}

}  // namespace
}  // namespace tavrin::game::game_mode
