// Live pushes: who may connect and what that changes, the statistics payload,
// the monitor loop parking and waking with the dashboard, and the measuring push.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/server/control_plane.h"
#include "app/server/live_pushes.h"
#include "core/cadence_governor.h"
#include "core/measure_state.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

namespace cadence = core::cadence_governor;
using namespace std::chrono_literals;

// One entry stands for one call on the sink, not for one client reached: a broadcast with two
// dashboards attached is a single entry with "*".
struct Pushed {
  std::string to;  // "*" for every client
  std::string event;
  core::Json data;
};

// Records what is pushed; waits for it on real time with a short limit.
class RecordingSink {
 public:
  // The callbacks hold this recorder's address and may run on the monitor loop's thread, so the
  // recorder must outlive the LivePushes built with them.
  PushSink sink() {
    PushSink s;
    s.emit_all = [this](const std::string& e, const core::Json& d) { add({"*", e, d}); };
    s.emit_to = [this](const std::string& sid, const std::string& e, const core::Json& d) {
      add({sid, e, d});
    };
    return s;
  }
  // Returns a copy made under the lock, so a test can index it while another thread is still
  // adding.
  std::vector<Pushed> all() {
    std::lock_guard l(mu_);
    return pushed_;
  }
  std::size_t count(const std::string& to, const std::string& event) {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const Pushed& p : pushed_) n += p.to == to && p.event == event;
    return n;
  }
  // Counts from the start of the test, not from the call, so a push that came earlier satisfies it
  // at once. To wait for a new one, callers pass the count they read before plus one. False means
  // ten real seconds went by; the manual clock has no effect here.
  bool wait_count(const std::string& to, const std::string& event, std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] {
      std::size_t c = 0;
      for (const Pushed& p : pushed_) c += p.to == to && p.event == event;
      return c >= n;
    });
  }

 private:
  void add(Pushed p) {
    {
      std::lock_guard l(mu_);
      pushed_.push_back(std::move(p));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // still held here.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pushed> pushed_;
};

constexpr const char* kSessionCsrf = "session-csrf-token";

class LivePushesTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "", ""}, gate_);
    governor_ = std::make_unique<cadence::CadenceGovernor>(0.5, 0.4);
    // The fakes read the fixture's members at call time, so a test may change snapshot_, demand_
    // or engine_fails_ at any point while no loop runs. A test that swaps a whole source function
    // builds pushes_ again from sources_.
    sources_.monitor_snapshot = [this] { return snapshot_; };
    sources_.demand_status = [this] { return demand_; };
    sources_.is_game_active = [this] {
      if (engine_fails_) throw std::runtime_error("engine busy");
      return true;
    };
    sources_.normalize_game = [](std::string_view t) {
      return core::Json(std::string("key:") + std::string(t));
    };
    pushes_ = std::make_unique<LivePushes>(sink_.sink(), *plane_, sources_, measuring_, *governor_);
  }
  void TearDown() override {
    // pushes_ goes first, while the simulated platform and the objects it was built with still
    // exist.
    pushes_.reset();
    SimTest::TearDown();
  }
  Request dashboard_handshake() {
    Request r;
    r.session.mutable_data()["tavrin_ui"] = true;
    r.session.mutable_data()["tavrin_csrf"] = kSessionCsrf;
    return r;
  }
  // The default auth repeats the token that dashboard_handshake puts in the session, so a plain
  // connect(sid) is admitted; a refusal test passes a different auth.
  bool connect(const std::string& sid, const core::Json& auth = core::Json{{"csrf", kSessionCsrf}}) {
    return pushes_->handle_connect(sid, auth, dashboard_handshake());
  }
  // The governor's list is the test's only view of the loop's state: listed means it is pacing
  // itself, not listed means it is parked.
  bool loop_registered() {
    for (const cadence::LoopStatus& l : governor_->status().loops) {
      if (l.name == kMonitorPushLoop) return true;
    }
    return false;
  }
  // Waits (real time, bounded) until the loop has parked or is pacing itself.
  bool wait_registered(bool registered) {
    // At least five real seconds in all (1000 polls, 5 ms apart), which also pass when the
    // simulated clock stands still.
    for (int i = 0; i < 1000; ++i) {
      if (loop_registered() == registered) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ShutdownGate gate_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::unique_ptr<cadence::CadenceGovernor> governor_;
  core::measure_state::MeasureState measuring_;
  RecordingSink sink_;
  StatsSources sources_;
  core::Json snapshot_ = core::Json{{"cpu", {{"percent", 12.5}}}};
  core::Json demand_ = core::Json{{"game", "Cyber Game.exe"}, {"label", "Playing"}};
  bool engine_fails_ = false;
  // Declared last and so destroyed first, because it is built with references or callbacks into
  // the members above.
  std::unique_ptr<LivePushes> pushes_;
};

TEST_F(LivePushesTest, ConnectionsNeedTheSessionCsrfAndCountOnlyWhenAdmitted) {
  struct Case {
    const char* name;
    core::Json auth;
  };
  // The array case holds the right token, but not under the "csrf" key, so the value alone is not
  // enough.
  const Case refused[] = {
      {"no data", nullptr},
      {"no csrf", core::Json::object()},
      {"wrong csrf", core::Json{{"csrf", "other"}}},
      {"csrf not text", core::Json{{"csrf", 1}}},
      {"data not an object", core::Json::array({kSessionCsrf})},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(connect("r", c.auth)) << c.name;
  }
  // The reverse of the cases above: the client sends the right token, but the session has none to
  // compare it with.
  Request no_session;
  EXPECT_FALSE(pushes_->handle_connect("r", core::Json{{"csrf", kSessionCsrf}}, no_session));
  EXPECT_EQ(pushes_->ui_clients(), 0);
  EXPECT_FALSE(pushes_->ui_active());
  EXPECT_TRUE(sink_.all().empty());

  ASSERT_TRUE(connect("a"));
  EXPECT_EQ(pushes_->ui_clients(), 1);
  EXPECT_TRUE(pushes_->ui_active());
  std::vector<Pushed> got = sink_.all();
  // Exactly two, in this order and addressed to the newcomer alone. The monitor loop was not
  // started, so no broadcast can mix in.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, "a");
  EXPECT_EQ(got[0].event, "connected");
  EXPECT_EQ(got[0].data, (core::Json{{"status", "ok"}}));
  EXPECT_EQ(got[1].to, "a");
  EXPECT_EQ(got[1].event, "stats");

  // More disconnects than connects never go below zero.
  pushes_->handle_disconnect("a");
  pushes_->handle_disconnect("a");
  EXPECT_EQ(pushes_->ui_clients(), 0);
  // The count went 1, 0, 0. Had the second disconnect taken it to -1, this connect would give 0
  // and the dashboard would look absent.
  ASSERT_TRUE(connect("b"));
  EXPECT_EQ(pushes_->ui_clients(), 1);
}

TEST_F(LivePushesTest, FirstStatsFailureStillAdmitsTheConnection) {
  sources_.monitor_snapshot = []() -> core::Json { throw std::runtime_error("monitor down"); };
  pushes_ = std::make_unique<LivePushes>(sink_.sink(), *plane_, sources_, measuring_, *governor_);
  EXPECT_TRUE(connect("a"));
  EXPECT_EQ(sink_.count("a", "connected"), 1u);
  EXPECT_EQ(sink_.count("a", "stats"), 0u);
  EXPECT_EQ(pushes_->ui_clients(), 1);
}

TEST_F(LivePushesTest, StatsPayloadAddsDemandGameAndMeasuringState) {
  core::Json p = pushes_->stats_payload();
  EXPECT_EQ(p["cpu"]["percent"], 12.5);
  EXPECT_EQ(p["demand"]["label"], "Playing");
  // The fake normalize_game only adds the "key:" prefix, which shows that the key was derived from
  // the demand's game name.
  EXPECT_EQ(p["demand"]["game_key"], "key:Cyber Game.exe");
  EXPECT_EQ(p["game_active"], true);
  EXPECT_EQ(p["measuring"], false);
  EXPECT_EQ(p["measuring_seq"], 0);

  {
    core::measure_state::Measurement m = measuring_.measuring("bench");
    core::Json during = pushes_->stats_payload();
    EXPECT_EQ(during["measuring"], true);
    // Compared while m is alive, since its end changes the state again.
    EXPECT_EQ(during["measuring_seq"], measuring_.snapshot().seq);
    EXPECT_GT(during["measuring_seq"].get<std::uint64_t>(), 0u);
  }

  // No game in the demand display: no key. A failing engine: unknown, not false.
  demand_ = core::Json{{"game", nullptr}};
  engine_fails_ = true;
  p = pushes_->stats_payload();
  EXPECT_TRUE(p["demand"]["game_key"].is_null());
  // Checked apart from the null test below, because operator[] on a non-const JSON object inserts
  // a null for a missing key, and is_null alone would pass without the field.
  EXPECT_TRUE(p.contains("game_active"));
  EXPECT_TRUE(p["game_active"].is_null());
  // Before the game watcher's first completed pass the engine cannot know
  // either: unknown again.
  StatsSources not_yet = sources_;
  not_yet.is_game_active = []() -> std::optional<bool> { return std::nullopt; };
  LivePushes before_first_pass(sink_.sink(), *plane_, not_yet, measuring_, *governor_);
  EXPECT_TRUE(before_first_pass.stats_payload()["game_active"].is_null());

  // A snapshot that is not an object goes out unchanged.
  snapshot_ = core::Json::array({1, 2});
  EXPECT_EQ(pushes_->stats_payload(), core::Json::array({1, 2}));
}

TEST_F(LivePushesTest, MonitorLoopPushesOnlyWhileAVisibleDashboardIsAttached) {
  auto& clock = platform::sim::clock_control();
  // Set before the loop starts, so that even its first pause runs on simulated time.
  clock.set_manual(true);
  pushes_->start_monitor_loop();
  ASSERT_TRUE(wait_registered(false));  // nobody attached: parked, out of the governor

  ASSERT_TRUE(connect("a"));
  ASSERT_TRUE(connect("b"));
  // The wake pushes at once, without any time passing.
  ASSERT_TRUE(sink_.wait_count("*", "stats", 1));
  ASSERT_TRUE(wait_registered(true));

  // One of two leaves: the loop keeps pushing on its cadence.
  pushes_->handle_disconnect("a");
  // The loop must be asleep before time moves. An advance made earlier would be missed: the pause
  // would begin at the new time and nothing would end it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  std::size_t before = sink_.count("*", "stats");
  clock.advance(std::chrono::seconds(11));
  ASSERT_TRUE(sink_.wait_count("*", "stats", before + 1));

  // The window is minimised: parked; restored: a push at once.
  pushes_->set_ui_window_visible(false);
  // Hiding the window may find the loop in the middle of a pause; the advance ends that pause so
  // it can see the change and park.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(11));
  ASSERT_TRUE(wait_registered(false));
  // Read only once the loop has parked, so a last push made on the way there is already counted.
  before = sink_.count("*", "stats");
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(sink_.count("*", "stats"), before);
  pushes_->set_ui_window_visible(true);
  ASSERT_TRUE(sink_.wait_count("*", "stats", before + 1));

  // The last one leaves: parked again.
  pushes_->handle_disconnect("b");
  // Two connected and "a" left earlier, so this takes the count from 1 to 0.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(11));
  ASSERT_TRUE(wait_registered(false));
  before = sink_.count("*", "stats");
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(sink_.count("*", "stats"), before);
}

TEST_F(LivePushesTest, MonitorLoopLogsAFailingTickAndGoesOn) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  core::log_hook::Sink previous = core::log_hook::set_sink([&](const core::log_hook::Record& r) {
    std::lock_guard l(lines_mu);
    if (r.level == core::log_hook::Level::error) lines.push_back(r.message);
  });
  // Guarded by a mutex because the loop's thread reads it in the source while the test changes it.
  bool fail = true;
  std::mutex fail_mu;
  sources_.monitor_snapshot = [&]() -> core::Json {
    std::lock_guard l(fail_mu);
    if (fail) throw std::runtime_error("counters unreadable");
    return core::Json{{"cpu", nullptr}};
  };
  pushes_ = std::make_unique<LivePushes>(sink_.sink(), *plane_, sources_, measuring_, *governor_);
  auto& clock = platform::sim::clock_control();
  clock.set_manual(true);
  // Connected before the loop starts, so the loop has a reason to tick. The first stats for "a"
  // fail on the same source.
  ASSERT_TRUE(connect("a"));
  pushes_->start_monitor_loop();
  // A sleeper here means the failing tick is over and the loop went on to its pause instead of
  // ending.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  {
    std::lock_guard l(fail_mu);
    fail = false;
  }
  clock.advance(std::chrono::seconds(11));
  ASSERT_TRUE(sink_.wait_count("*", "stats", 1));
  // Destroyed before the log sink is put back and lines is read without its lock; both the sink
  // and the source refer to locals of this test.
  pushes_.reset();
  core::log_hook::set_sink(previous);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Monitor loop error: counters unreadable");
}

TEST_F(LivePushesTest, MeasuringChangesAndOtherEventsGoToEveryDashboard) {
  pushes_->subscribe_measuring();
  { core::measure_state::Measurement m = measuring_.measuring("bench"); }
  std::vector<Pushed> got = sink_.all();
  // One push for the start of the measurement and one for its end. No dashboard is connected, so
  // these broadcasts do not depend on the client count.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, "*");
  EXPECT_EQ(got[0].event, "measuring");
  EXPECT_EQ(got[0].data["measuring"], true);
  EXPECT_EQ(got[1].data["measuring"], false);
  // The sequence number grows from start to end, so the two can be put in order.
  EXPECT_GT(got[1].data["measuring_seq"].get<std::uint64_t>(),
            got[0].data["measuring_seq"].get<std::uint64_t>());

  pushes_->push_game_event("launch", "Cyber Game");
  pushes_->push_game_art_updated(1765792800.5);
  got = sink_.all();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].data, (core::Json{{"type", "launch"}, {"data", "Cyber Game"}}));
  EXPECT_EQ(got[3].event, "game_art_updated");
  EXPECT_EQ(got[3].data, (core::Json{{"at", 1765792800.5}}));

  // The flag outlives the pushes: a change after they are gone reaches nobody.
  pushes_.reset();
  { core::measure_state::Measurement m = measuring_.measuring("late"); }
  EXPECT_EQ(sink_.all().size(), 4u);
}

}  // namespace
}  // namespace tavrin::app
