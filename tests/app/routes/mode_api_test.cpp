// The mode routes and the mode transition against fake sentinel workers (and
// the program's own engine), the start-up's sentinel start, and the retired
// automation switches.
#include "app/routes/mode_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/launcher.h"
#include "app/running_program.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "game/watchdog.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "support/hostile_bodies.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::app {
namespace {

namespace mm = core::mode_manager;
namespace cg = core::changegate;
using core::Json;
using Calls = std::vector<std::string>;

bool not_closing() { return false; }
bool service_on() { return true; }

// One fake per worker, writing into one shared call log.
struct Workers {
  // One log for the three workers, so an expected list checks the order between them and also that
  // nothing else was called.
  Calls calls;
  // The defaults describe workers that do as they are told; a test overwrites only the answer it
  // wants to go wrong.
  StopAnswer engine_start{true, "Sentinel watching"};
  StopAnswer engine_stop{true, "Sentinel stopped"};
  StopAnswer restorer_start{true, "Auto-restore worker started"};
  StopAnswer restorer_stop{true, "Auto-restore worker stopped; backlog cleared"};
  bool engine_start_throws = false;
  bool restart_throws = false;
  bool engine_status_throws = false;
  Json engine_status = Json{{"baseline_at", 1765000000.5}};
  Json restorer_status = Json{{"enabled", true}};
  // Both stops add to this one list, so two stops give two entries. start_in does not clear it.
  std::vector<double> stop_timeouts;
};

class FakeEngine : public mode_api::SentinelEngineService {
 public:
  explicit FakeEngine(Workers& w) : w_(w) {}
  StopAnswer start() override {
    // The call is logged before the throw, so a start that failed by exception still counts as
    // attempted in the expected calls.
    w_.calls.push_back("engine.start");
    if (w_.engine_start_throws) throw std::runtime_error("capture crashed");
    return w_.engine_start;
  }
  StopAnswer stop(double timeout_s) override {
    w_.calls.push_back("engine.stop");
    w_.stop_timeouts.push_back(timeout_s);
    return w_.engine_stop;
  }
  Json status() override {
    if (w_.engine_status_throws) throw std::runtime_error("status unreadable");
    return w_.engine_status;
  }

 private:
  Workers& w_;
};

class FakeRestorer : public mode_api::AutoRestorerService {
 public:
  explicit FakeRestorer(Workers& w) : w_(w) {}
  StopAnswer start() override {
    w_.calls.push_back("restorer.start");
    return w_.restorer_start;
  }
  StopAnswer stop(double timeout_s) override {
    w_.calls.push_back("restorer.stop");
    w_.stop_timeouts.push_back(timeout_s);
    return w_.restorer_stop;
  }
  // Reading a status is not logged, so the expected call lists hold only starts and stops.
  Json status() override { return w_.restorer_status; }

 private:
  Workers& w_;
};

// start has no return value, so a throw is the one way this worker can report that scheduling
// failed.
class FakeRestartSetup : public mode_api::RestartSetupService {
 public:
  explicit FakeRestartSetup(Workers& w) : w_(w) {}
  void start() override {
    w_.calls.push_back("restart_setup.start");
    if (w_.restart_throws) throw std::runtime_error("no thread");
  }

 private:
  Workers& w_;
};

// The fixture owns the fakes and hands their addresses to mode_api only when a test calls
// use_fakes.
class ModeApiTest : public testing::SimTest {
 protected:
  // Earlier state is cleared before the routes and the transition are installed. The closing and
  // service answers are registered here with fixed values, so auto_mutations_allowed in these
  // tests changes with the mode and its transition errors alone.
  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::is_closing, &not_closing);
    cg::register_answer(cg::Answer::service_active, &service_on);
    mm::register_answer();
    mm::reset_for_testing();
    game::reset_watchdog_for_testing();
    protect::sentinel_restore::reset_restorer_for_testing();
    protect::sentinel::reset_engine_for_testing();
    mode_api::RetiredAutomation retired;
    retired.watchdog = &game::build_watchdog();
    // Stands in for the launch batch switch. It keeps each value and the change generation current
    // at the moment of the call, so a test can tell whether the generation had already moved on.
    retired.set_auto_optimize = [this](bool enabled) {
      launch_batch_calls.push_back(enabled);
      generation_in_setter = cg::generation();
    };
    app = std::make_unique<Application>();
    mode_api::install_routes(*app, retired);
    mode_api::register_mode_transition();
  }
  // The service pointers are cleared first because they may point at this fixture's fakes. The
  // answers are unregistered for the same reason of lifetime: none set for one test may reach into
  // the next.
  void TearDown() override {
    mode_api::set_protection_services({});
    mm::reset_for_testing();
    game::reset_watchdog_for_testing();
    protect::sentinel_restore::reset_restorer_for_testing();
    protect::sentinel::reset_engine_for_testing();
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }

  void use_fakes() { mode_api::set_protection_services({&engine, &restorer, &restart}); }

  // Hands the request straight to the Application, with no session or CSRF header; the running
  // program's test covers those.
  Response send(const std::string& method, const std::string& path, const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = r.target = path;
    r.body = body;
    return app->handle(r);
  }
  Response post_mode(const std::string& body) { return send("POST", "/api/mode", body); }
  Json get_mode() { return Json::parse(send("GET", "/api/mode").body); }
  static Json body_of(const Response& r) { return Json::parse(r.body); }

  // Stores a mode as the starting point, with no worker watching.
  void start_in(const std::string& mode) {
    // value_or(false) treats a missing "saved" answer as a failure too. The ASSERT leaves only
    // this helper, so the calling test goes on after reporting it.
    ASSERT_TRUE(mm::set_mode(mode).saved.value_or(false));
    // Emptied so that the expected calls of a test begin with its own request and not with this
    // preparation.
    workers.calls.clear();
  }

  std::unique_ptr<Application> app;  // its session key comes from the sim's random source
  Workers workers;
  // The fakes keep a reference to workers, so workers has to stay declared above them: members are
  // built in the order of declaration.
  FakeEngine engine{workers};
  FakeRestorer restorer{workers};
  FakeRestartSetup restart{workers};
  std::vector<bool> launch_batch_calls;
  cg::Generation generation_in_setter = 0;
};

constexpr const char* kSentinelLine =
    "Sentinel: optimizations are paused; Tavrin watches your settings, puts drift back to your baseline and "
    "notifies you.";

TEST_F(ModeApiTest, RefusesEverythingButAnExactModeAndNamesWhatItGot) {
  use_fakes();
  start_in("active");
  struct Case {
    std::string body, shown, logged;
  };
  // The answer and the log differ on purpose. A string is shown quoted in both, but for other
  // types the answer names only the JSON type while the log gives the value, so 1 is 'number' in
  // the answer and 1 in the log. A body that is no object, or lacks the exact key "mode", counts
  // as null.
  const Case cases[] = {
      {R"({"mode": "Active"})", "'Active'", "mode refused: 'Active'"},
      {R"({"mode": " sentinel"})", "' sentinel'", "mode refused: ' sentinel'"},
      {R"({"mode": 1})", "'number'", "mode refused: 1"},
      {R"({"mode": true})", "'boolean'", "mode refused: True"},
      {R"({"mode": null})", "'null'", "mode refused: None"},
      {R"({"mode": ["active"]})", "'array'", "mode refused: [\"active\"]"},
      {R"({"mode": {}})", "'object'", "mode refused: {}"},
      {"", "'null'", "mode refused: None"},
      {"not json", "'null'", "mode refused: None"},
      {R"(["active"])", "'null'", "mode refused: None"},
      {R"({"Mode": "sentinel"})", "'null'", "mode refused: None"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a record left by an earlier case cannot satisfy this one.
    testing::LogCapture logs;
    Response r = post_mode(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false},
                                {"message",
                                 "`mode` must be exactly 'active', 'sentinel' or 'competitive' \u2014 "
                                 "Tavrin will not guess what " +
                                     c.shown + " means."}}))
        << c.body;
    bool logged = false;
    for (const auto& rec : logs.records())
      logged = logged || (rec.level == core::log_hook::Level::info && rec.message == c.logged);
    EXPECT_TRUE(logged) << c.body;
  }
  // After all the refusals the stored mode is the one the test began with, and no worker was
  // touched.
  EXPECT_EQ(mm::mode(), "active");
  EXPECT_TRUE(workers.calls.empty());
}

// This holds only while no transition error is pending; with one pending, the same choice runs the
// transition again, as a later test shows.
TEST_F(ModeApiTest, ChoosingTheStoredModeAgainStartsAndStopsNothing) {
  use_fakes();
  for (const char* mode : {"active", "sentinel", "competitive"}) {
    start_in(mode);
    Response r = post_mode(std::string(R"({"mode": ")") + mode + "\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r),
              (Json{{"ok", true}, {"mode", mode}, {"changed", false}, {"effects", Json::array()}}));
    EXPECT_TRUE(workers.calls.empty()) << mode;
  }
}

TEST_F(ModeApiTest, LeavingSentinelStopsTheRestorerThenTheEngineAndSchedulesTheSetup) {
  use_fakes();
  start_in("sentinel");
  Response r = post_mode(R"({"mode": "competitive"})");
  EXPECT_EQ(r.status, 200);
  Json body = body_of(r);
  EXPECT_EQ(body["changed"], true);
  EXPECT_EQ(body["effects"],
            Json::array({"Competitive \u2014 everything Active does, plus a per-session evidence report."}));
  // The restorer is asked before the engine, and the setup is scheduled only after both stops have
  // succeeded.
  EXPECT_EQ(workers.calls, (Calls{"restorer.stop", "engine.stop", "restart_setup.start"}));
  // Each stop is given two seconds, one entry per worker.
  EXPECT_EQ(workers.stop_timeouts, (std::vector<double>{2.0, 2.0}));

  // From active the same stops run (on stopped workers they succeed).
  workers.calls.clear();
  start_in("active");
  EXPECT_EQ(post_mode(R"({"mode": "competitive"})").status, 200);
  EXPECT_EQ(workers.calls, (Calls{"restorer.stop", "engine.stop", "restart_setup.start"}));

  // Entering sentinel never schedules the setup.
  workers.calls.clear();
  EXPECT_EQ(post_mode(R"({"mode": "sentinel"})").status, 200);
  EXPECT_EQ(workers.calls, (Calls{"engine.start", "restorer.start"}));
}

// A refusal by the restorer must not keep the engine from being asked. The two messages are joined
// with "; " into a single entry of transition_errors, under the name of the one transition that
// failed.
TEST_F(ModeApiTest, BothStopsAreAskedAndTheirErrorsJoined) {
  use_fakes();
  start_in("sentinel");
  workers.restorer_stop = {false, "The restore worker is finishing its current operation."};
  workers.engine_stop = {false, "Sentinel is finishing its current scan."};
  Response r = post_mode(R"({"mode": "active"})");
  EXPECT_EQ(r.status, 500);
  Json body = body_of(r);
  EXPECT_EQ(body["ok"], false);
  // The answer is 500 but the mode is stored, so a client has to read "saved" and must not assume
  // that the old mode still applies.
  EXPECT_EQ(body["saved"], true);
  EXPECT_EQ(body["transition_errors"],
            Json::array({"_apply_mode_transition: The restore worker is finishing its current operation.; "
                         "Sentinel is finishing its current scan."}));
  EXPECT_EQ(
      body["message"],
      "Your mode choice was saved, but some workers did not finish the transition. Select the mode again "
      "to retry.");
  EXPECT_EQ(workers.calls, (Calls{"restorer.stop", "engine.stop"}));  // a failed change schedules nothing
  EXPECT_EQ(get_mode()["transition_errors"], body["transition_errors"]);
  // A mode that normally admits automatic changes does not admit them while its transition has an
  // error.
  EXPECT_EQ(get_mode()["auto_mutations_allowed"], false);

  // Selecting the mode again retries the transition and clears the error.
  workers.restorer_stop = {true, "Auto-restore worker stopped; backlog cleared"};
  workers.engine_stop = {true, "Sentinel stopped"};
  workers.calls.clear();
  r = post_mode(R"({"mode": "active"})");
  EXPECT_EQ(r.status, 200);
  // The mode was already stored by the failed attempt, so "changed" is false although the stops
  // are run again. The restart setup is not scheduled on such a retry.
  EXPECT_EQ(body_of(r)["changed"], false);
  EXPECT_EQ(workers.calls, (Calls{"restorer.stop", "engine.stop"}));
  EXPECT_EQ(get_mode()["transition_errors"], Json::array());
  EXPECT_EQ(get_mode()["auto_mutations_allowed"], true);
}

TEST_F(ModeApiTest, TheSentinelEffectLineSaysWhatHappensToDrift) {
  use_fakes();
  struct Case {
    Json engine_status, restorer_status;
    std::string line;
  };
  // The line depends on three facts. A null or missing baseline_at means no usable baseline; a
  // number or a text value both count as one. With a baseline, writes_allowed false gives "only
  // reported", and a missing writes_allowed is taken as allowed. Last, enabled false gives the
  // "auto-restore is off" line.
  const Case cases[] = {
      {{{"baseline_at", 1765000000.5}},
       {{"enabled", true}},
       "Sentinel is watching. Supported drifted settings go back to your baseline; security-sensitive "
       "settings are only reported."},
      {{{"baseline_at", "2026-12-16T03:00:00"}},
       {{"enabled", true}, {"writes_allowed", true}},
       "Sentinel is watching. Supported drifted settings go back to your baseline; security-sensitive "
       "settings are only reported."},
      {{{"baseline_at", 1765000000.5}},
       {{"enabled", true}, {"writes_allowed", false}},
       "Sentinel is watching. Automatic changes are not admitted right now, so drift is only reported and "
       "nothing is put back."},
      {{{"baseline_at", 1765000000.5}},
       {{"enabled", false}, {"writes_allowed", true}},
       "Sentinel is watching. Drift is reported only because auto-restore is off."},
      {{{"baseline_at", nullptr}},
       {{"enabled", true}},
       "Sentinel has no usable baseline. Refresh it on the Sentinel panel."},
      {Json::object(),
       {{"enabled", true}},
       "Sentinel has no usable baseline. Refresh it on the Sentinel panel."},
  };
  for (const Case& c : cases) {
    // The previous case ended in sentinel. Without going back to active the next POST would be an
    // unchanged choice and would answer with no effects.
    start_in("active");
    workers.engine_status = c.engine_status;
    workers.restorer_status = c.restorer_status;
    Response r = post_mode(R"({"mode": "sentinel"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r)["effects"], Json::array({kSentinelLine, c.line})) << c.engine_status;
  }
  // A status that cannot be read claims nothing: the transition fails.
  start_in("active");
  workers.engine_status_throws = true;
  Response r = post_mode(R"({"mode": "sentinel"})");
  EXPECT_EQ(r.status, 500);
  // The workers did start here; only the status for the effect line could not be read. That alone
  // makes the transition fail, with the exception's text as the error.
  EXPECT_EQ(body_of(r)["transition_errors"], Json::array({"_apply_mode_transition: status unreadable"}));
}

TEST_F(ModeApiTest, TheRestorerStartsOnlyAfterTheEngineStarted) {
  use_fakes();
  struct Case {
    StopAnswer engine, restorer;
    bool engine_throws;
    Calls calls;
    std::string error;
  };
  // The first case has the engine refuse and the last has it throw, and in both the restorer is
  // not called. In the middle case the engine runs and the restorer refuses, which fails the
  // transition as well.
  const Case cases[] = {
      {{false, "The previous Sentinel scan is still finishing."},
       {true, "started"},
       false,
       {"engine.start"},
       "_apply_mode_transition: The previous Sentinel scan is still finishing."},
      {{true, "Sentinel watching"},
       {false, "The previous restore worker is still finishing."},
       false,
       {"engine.start", "restorer.start"},
       "_apply_mode_transition: The previous restore worker is still finishing."},
      {{true, "Sentinel watching"},
       {true, "started"},
       true,
       {"engine.start"},
       "_apply_mode_transition: capture crashed"},
  };
  for (const Case& c : cases) {
    start_in("active");
    workers.engine_start = c.engine;
    workers.restorer_start = c.restorer;
    workers.engine_start_throws = c.engine_throws;
    Response r = post_mode(R"({"mode": "sentinel"})");
    EXPECT_EQ(r.status, 500) << c.error;
    // A failed transition lists no effects, so the answer does not say that Sentinel is watching
    // when it may not be.
    EXPECT_EQ(body_of(r)["effects"], Json::array()) << c.error;
    EXPECT_EQ(body_of(r)["transition_errors"], Json::array({c.error}));
    EXPECT_EQ(workers.calls, c.calls) << c.error;
    EXPECT_EQ(mm::mode(), "sentinel");  // the choice is saved all the same
  }
}

// Scheduling the setup comes after the mode change has succeeded, so its exception becomes a
// warning in the log and neither the status nor "ok" changes.
TEST_F(ModeApiTest, AFailureToScheduleTheSetupIsLoggedAndTheAnswerStands) {
  use_fakes();
  start_in("sentinel");
  workers.restart_throws = true;
  testing::LogCapture logs;
  Response r = post_mode(R"({"mode": "active"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["ok"], true);
  bool logged = false;
  for (const auto& rec : logs.records())
    logged = logged || (rec.level == core::log_hook::Level::warning &&
                        rec.message == "Automatic setup could not be scheduled after the mode change.");
  EXPECT_TRUE(logged);
}

// The program's own workers: the sentinel engine and its auto-restorer.
TEST_F(ModeApiTest, EnteringSentinelWatchesWithTheEngineAndLeavingItStopsIt) {
  // use_fakes is not called in this test, so the transition falls back to the real engine and
  // restorer.
  start_in("active");
  Response r = post_mode(R"({"mode": "sentinel"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = body_of(r);
  EXPECT_EQ(body["effects"],
            Json::array({kSentinelLine,
                         "Sentinel is watching. Supported drifted settings go back to your baseline; "
                         "security-sensitive settings are only reported."}));
  EXPECT_TRUE(protect::sentinel_restore::build_restorer().running());
  Json status = get_mode();
  EXPECT_EQ(status["mode"], "sentinel");
  EXPECT_EQ(status["transition_errors"], Json::array());
  // Entering sentinel worked without errors and still turns automatic changes off: the mode itself
  // does not admit them.
  EXPECT_EQ(status["auto_mutations_allowed"], false);
  // This local hides the fixture's fake of the same name. The reference stays good across the next
  // POST, so the same engine can be asked again after it was stopped.
  protect::sentinel::SentinelEngine& engine = protect::sentinel::build_engine();
  EXPECT_EQ(engine.status()["running"], true);
  // The number of settings in the captured baseline. The running program's test expects the same
  // 27 in its status and in the stored document, so all three change together.
  EXPECT_EQ(engine.status()["baseline_count"], 27);

  r = post_mode(R"({"mode": "active"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["changed"], true);
  status = get_mode();
  EXPECT_EQ(status["transition_errors"], Json::array());
  EXPECT_EQ(status["auto_mutations_allowed"], true);
  EXPECT_EQ(engine.status()["running"], false);
  EXPECT_FALSE(protect::sentinel_restore::build_restorer().running());
}

TEST_F(ModeApiTest, StartUpInStoredSentinelStartsTheEngineAndShowsARefusalLikeAPost) {
  start_in("sentinel");
  mm::reset_for_testing();  // a new process: it reads the store
  mode_api::register_mode_transition();
  // The engine comes before the restorer, as in a POST. The second call depends on how the first
  // ended, which the refusing case further down shows.
  mode_api::start_sentinel_engine_at_boot();
  mode_api::start_auto_restorer_at_boot();
  Json status = get_mode();
  EXPECT_EQ(status["transition_errors"], Json::array());
  EXPECT_EQ(status["auto_mutations_allowed"], false);
  EXPECT_EQ(protect::sentinel::build_engine().status()["running"], true);
  // The real engine is stopped, with a generous limit, before the fakes take over, so its thread
  // is not left running beside them.
  EXPECT_TRUE(protect::sentinel::build_engine().stop(30.0).ok);

  // With workers that start, both start and nothing is recorded.
  mm::reset_for_testing();
  mode_api::register_mode_transition();
  use_fakes();
  // Only the mode manager was reset; sentinel is still the stored mode, which is why these calls
  // start anything.
  mode_api::start_sentinel_engine_at_boot();
  mode_api::start_auto_restorer_at_boot();
  EXPECT_EQ(workers.calls, (Calls{"engine.start", "restorer.start"}));
  EXPECT_EQ(get_mode()["transition_errors"], Json::array());

  // A refusing engine leaves the restorer alone; choosing the mode again retries.
  mm::reset_for_testing();
  mode_api::register_mode_transition();
  workers.calls.clear();
  workers.engine_start = {false, "The previous Sentinel scan is still finishing."};
  mode_api::start_sentinel_engine_at_boot();
  mode_api::start_auto_restorer_at_boot();
  // start_auto_restorer_at_boot was called as well but left no entry, because the engine had not
  // started.
  EXPECT_EQ(workers.calls, (Calls{"engine.start"}));
  EXPECT_EQ(get_mode()["transition_errors"],
            Json::array({"_apply_mode_transition: The previous Sentinel scan is still finishing."}));
  // The retry goes through the ordinary route: the stored mode is chosen again, and the pending
  // error makes the transition run.
  workers.engine_start = {true, "Sentinel watching"};
  EXPECT_EQ(post_mode(R"({"mode": "sentinel"})").status, 200);
  EXPECT_EQ(get_mode()["transition_errors"], Json::array());

  // An engine start that throws is recorded and reaches the start-up's guard.
  mm::reset_for_testing();
  workers.engine_start_throws = true;
  // Unlike a refusal, an exception is passed on to the caller after it has been recorded, so the
  // next line still finds it under the transition's name.
  EXPECT_THROW(mode_api::start_sentinel_engine_at_boot(), std::runtime_error);
  EXPECT_EQ(get_mode()["transition_errors"], Json::array({"_apply_mode_transition: capture crashed"}));
}

TEST_F(ModeApiTest, TheTransitionIsRegisteredOnce) {
  use_fakes();
  // SetUp has registered the transition already. If a second registration added another copy, each
  // worker would appear twice in the calls below.
  mode_api::register_mode_transition();
  start_in("active");
  EXPECT_EQ(post_mode(R"({"mode": "competitive"})").status, 200);
  EXPECT_EQ(workers.calls, (Calls{"restorer.stop", "engine.stop", "restart_setup.start"}));
}

TEST_F(ModeApiTest, RetiredSwitchesCanOnlyBeTurnedOff) {
  struct Case {
    std::string path, body;
    int status;
    Json expected;  // without `status`
    std::vector<bool> launch_batch;
  };
  const Json retired_watchdog = {{"ok", false},
                                 {"always_optimized", false},
                                 {"reason", "legacy_automation_retired"},
                                 {"message", "Automatic maintenance is unavailable in this build."}};
  const Json retired_batch = {
      {"ok", false},
      {"auto_optimize", false},
      {"reason", "legacy_automation_retired"},
      {"message",
       "Automatic launch changes are unavailable in this build. Explicit controls remain available."}};
  const Json refused = {{"ok", false}, {"message", "enabled must be true or false"}};
  // Only a JSON false turns a switch off: "false", 0, null and a missing value give 400, and true
  // gives 409 with the reason. An extra key is ignored here, while the watchdog's config route
  // refuses one. The last column is what the batch setter must have received; the 400 and 409
  // cases must not reach it.
  const Case cases[] = {
      {"/api/watchdog/always-optimized", R"({"enabled": true})", 409, retired_watchdog, {}},
      {"/api/watchdog/always-optimized",
       R"({"enabled": false, "extra": 1})",
       200,
       {{"ok", true}, {"always_optimized", false}},
       {false}},
      {"/api/watchdog/always-optimized", R"({"enabled": "false"})", 400, refused, {}},
      {"/api/watchdog/always-optimized", R"({"enabled": 0})", 400, refused, {}},
      {"/api/watchdog/always-optimized", "", 400, refused, {}},
      {"/api/watchdog/always-optimized", "[false]", 400, refused, {}},
      {"/api/optimize/auto", R"({"enabled": true})", 409, retired_batch, {}},
      {"/api/optimize/auto", R"({"enabled": false})", 200, {{"ok", true}, {"auto_optimize", false}}, {false}},
      {"/api/optimize/auto", R"({"enabled": "false"})", 400, refused, {}},
      {"/api/optimize/auto", R"({"enabled": null})", 400, refused, {}},
  };
  for (const Case& c : cases) {
    launch_batch_calls.clear();
    // Taken before the request, so it can be compared with the generation the setter saw during
    // it.
    const cg::Generation before = cg::generation();
    Response r = send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    Json body = body_of(r);
    if (c.path == "/api/watchdog/always-optimized" && c.status != 400) {
      // The watchdog's part of the answer is compared with the live object and then removed, so
      // the table needs to hold only the fixed fields.
      EXPECT_EQ(body["status"], game::watchdog()->status());
      body.erase("status");
    }
    EXPECT_EQ(body, c.expected) << c.path << " " << c.body;
    EXPECT_EQ(launch_batch_calls, c.launch_batch) << c.path << " " << c.body;
    // Turning the batch off is a policy change: the setter runs in a new generation.
    if (!c.launch_batch.empty()) {
      EXPECT_GT(generation_in_setter, before);
    }
  }
  EXPECT_EQ(game::watchdog()->status()["always_optimized"], false);
}

TEST_F(ModeApiTest, WatchdogStatusAndConfigRoutes) {
  Json status = body_of(send("GET", "/api/watchdog/status"));
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["reason"], "legacy_automation_retired");

  // Values out of range are pulled to the nearest limit and not refused: an interval of 2 becomes
  // 5 and a threshold of 100 becomes 99. The request calls the second one ram_threshold, the
  // status ram_trim_threshold.
  Response r = send("POST", "/api/watchdog/config", R"({"interval_s": 2, "ram_threshold": 100})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["ok"], true);
  EXPECT_EQ(body_of(r)["status"]["interval_s"], 5);
  EXPECT_EQ(body_of(r)["status"]["ram_trim_threshold"], 99);
  EXPECT_EQ(body_of(r)["status"]["running"], false);

  const std::string file = core::paths::data_dir() + "\\watchdog_config.json";
  // The file is compared as exact text, so indentation and key order matter too. The cooldown was
  // not sent and is written with its current value, 300.
  const std::string saved =
      "{\n  \"interval_s\": 5,\n  \"ram_threshold\": 99,\n  \"purge_cooldown_s\": 300\n}";
  EXPECT_EQ(core::safe_delete::read_file_within(file, core::paths::data_dir()), saved);

  // Values that are not numbers, keys it does not take, and bodies that are
  // not objects are refused with their reason and change nothing.
  std::vector<std::pair<std::string, Json>> bad = {
      {R"({"interval_s": 60, "purge_cooldown_s": "45"})", "purge_cooldown_s must be a number"},
      {R"({"ram_threshold": true})", "ram_threshold must be a number"},
      {R"({"interval_s": 60, "enabled": true})", "unknown fields: ['enabled']"},
      {"[1]", "The request body must be a JSON object."},
      {"not json", "The request body is not valid JSON."},
  };
  // These come with a null reason: only the 400, ok false and the unchanged state are checked for
  // them, not the wording.
  for (const std::string& hostile : testing::hostile_bodies()) bad.emplace_back(hostile, nullptr);
  for (const auto& [body, reason] : bad) {
    Response r = send("POST", "/api/watchdog/config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r)["ok"], false) << body;
    if (!reason.is_null()) {
      EXPECT_EQ(body_of(r)["message"], reason) << body;
    }
    // Two of the bodies hold a valid interval of 60 beside a bad field. The interval staying 5
    // shows that a request is applied as a whole or not at all.
    EXPECT_EQ(game::watchdog()->thresholds().interval_s, 5) << body;
    EXPECT_EQ(core::safe_delete::read_file_within(file, core::paths::data_dir()), saved) << body;
  }
  // Nothing given: the file is rewritten with the current values.
  ASSERT_EQ(core::safe_delete::remove_file_within(file, core::paths::data_dir()).done, true);
  // The first round finds the file removed and has to create it; the second finds it there. Both
  // must end with the same text as before.
  for (const char* empty : {"", "{}"}) {
    EXPECT_EQ(send("POST", "/api/watchdog/config", empty).status, 200) << empty;
    EXPECT_EQ(core::safe_delete::read_file_within(file, core::paths::data_dir()), saved) << empty;
  }
  EXPECT_EQ(body_of(send("GET", "/api/watchdog/status"))["running"], false);
}

TEST_F(ModeApiTest, TheQuitStopsTheWatchdog) {
  mode_api::WatchdogShutdown stop(*game::watchdog());
  // stop is called here, again on the next line, and the gate gets the same object afterwards, so
  // stopping a stopped watchdog must succeed each time.
  EXPECT_TRUE(stop.stop().ok);
  EXPECT_EQ(stop.stop().message, "Watchdog stopped");
  ShutdownGate gate;
  // The gate is put into its closing state before prepare asks the running parts to stop.
  gate.begin();
  RunningApplication running;
  running.watchdog_ = &stop;
  ShutdownAnswer answer = gate.prepare(&running, ShutdownServices{});
  EXPECT_TRUE(answer.ready) << answer.reason;
}

// The running program, whose sentinel is the stand-in: choosing "sentinel" is
// saved and fails, choosing "active" again clears it; the retired switches
// answer with the watchdog the engine table built.
// The sentinel's answers of the running program, waited for without a time
// limit of their own: the program's watcher runs its first pass at once.
Json sentinel_status(testing::RunningProgram& program) {
  // Parsing without exceptions gives a discarded value for a bad answer, so a polling caller can
  // simply try again.
  return Json::parse(program.get("/api/sentinel/status").body, nullptr, false);
}
// Waits until a pass after `since` (a last_tick, or null) has been counted.
Json status_after_pass(testing::RunningProgram& program, const Json& since) {
  Json s;
  // At most 2000 tries with 10 ms between them, so about 20 seconds of sleeping plus the time of
  // the requests.
  for (int i = 0; i < 2000; ++i) {
    s = sentinel_status(program);
    // With no earlier tick any number will do. Otherwise the tick must be strictly later, so a
    // pass counted before the caller's action is not taken for a new one.
    if (s["last_tick"].is_number() &&
        (!since.is_number() || s["last_tick"].get<double>() > since.get<double>()))
      return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On running out of tries the last status is returned without an error; the caller's own checks
  // have to notice it.
  return s;
}

TEST(ModeProgramTest, TheProgramWatchesInSentinelMode) {
  testing::ScopedSim sim;
  // The program works on the same simulated machine as this test, which is how a registry value
  // poked from here reaches its watcher.
  testing::RunningProgram program(TAVRIN_PROGRAM, sim.root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  const std::string csrf = program.csrf_token();
  ASSERT_FALSE(csrf.empty());

  ClientResponse r = program.post("/api/mode", R"({"mode": "sentinel"})", csrf);
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = Json::parse(r.body, nullptr, false);
  EXPECT_EQ(body["effects"].back(),
            "Sentinel is watching. Supported drifted settings go back to your baseline; security-sensitive "
            "settings are only reported.");
  // Nothing had been watched before, so null is passed and the first counted pass is enough.
  Json status = status_after_pass(program, nullptr);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["running"], true) << status;
  EXPECT_EQ(status["mode_ok"], true);
  EXPECT_EQ(status["restore_authorized"], true);
  EXPECT_EQ(status["baseline_count"], 27);
  EXPECT_EQ(status["baseline_schema"], 2);
  EXPECT_EQ(status["tick_budget_ms"], 100.0);
  EXPECT_EQ(status["held"], Json::array());
  EXPECT_TRUE(status["store_problem"].is_null());
  // With no drift found yet, the interval in use is still the base interval.
  EXPECT_EQ(status["interval_s"], status["base_interval_s"]);
  EXPECT_TRUE(status["interval_s"].is_number_integer());

  // A drift of TdrDelay, seen by the first pass of the next start.
  platform::sim::RegistryControl(sim.root())
      .poke(platform::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers",
            "TdrDelay", platform::reg::dword_value(8));
  // The value was changed from the baseline's 2 to 8. The first round must raise one alert for it,
  // and the second must leave that one alert as it is.
  for (int round = 0; round < 2; ++round) {
    // Read before leaving sentinel, so the wait below ends only with a pass that ran after the
    // mode was entered again.
    const Json before = sentinel_status(program)["last_tick"];
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "active"})", csrf).status, 200);
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "sentinel"})", csrf).status, 200);
    status_after_pass(program, before);
    const Json alerts = Json::parse(program.get("/api/sentinel/alerts").body, nullptr, false);
    EXPECT_EQ(alerts["unacked"], 1) << alerts;  // entering again raises nothing more
    ASSERT_EQ(alerts["alerts"].size(), 1u) << alerts;
    const Json& a = alerts["alerts"][0];
    EXPECT_EQ(a["kind"], "drift");
    EXPECT_EQ(a["setting_id"], "tdr_delay");
    EXPECT_EQ(a["cat"], "GPU");
    EXPECT_EQ(a["was"], "2 (stock)");
    EXPECT_EQ(a["now"], "8 (modified)");
    EXPECT_EQ(a["acked"], false);
    EXPECT_EQ(
        a["message"],
        "GPU timeout (TdrDelay) changed since your baseline: was 2 (stock), now 8 (modified). Tavrin didn't "
        "change it; if auto-restore is on it will be put back to your baseline and the result noted here.");
  }
  // Every POST is admitted only with the session's CSRF header.
  EXPECT_EQ(program.post("/api/sentinel/alerts/ack", R"({"id": "all"})", "wrong").status, 403);
  EXPECT_EQ(program.post("/api/sentinel/rebaseline", "{}", "wrong").status, 403);
  r = program.post("/api/sentinel/alerts/ack", R"({"id": "all"})", csrf);
  EXPECT_EQ(r.status, 200) << r.body;
  // Exactly the one alert from the rounds above is acknowledged. The refused "wrong" request
  // before it had no effect, or there would be none left to count.
  EXPECT_EQ(Json::parse(r.body, nullptr, false)["acked"], 1);

  r = program.post("/api/mode", R"({"mode": "active"})", csrf);
  EXPECT_EQ(r.status, 200) << r.body;
  status = Json::parse(program.get("/api/mode").body, nullptr, false);
  EXPECT_EQ(status["transition_errors"], Json::array());
  EXPECT_EQ(status["auto_mutations_allowed"], true);
  EXPECT_EQ(sentinel_status(program)["running"], false);
  // A retry belongs to sentinel mode; once the program is back in active it is answered as a
  // conflict.
  EXPECT_EQ(program.post("/api/sentinel/retry", "{}", csrf).status, 409);

  EXPECT_EQ(program.post("/api/watchdog/always-optimized", R"({"enabled": true})", csrf).status, 409);
  r = program.post("/api/watchdog/config", R"({"interval_s": 2})", csrf);
  EXPECT_EQ(r.status, 200) << r.body;
  // The limit on the interval holds in the running program too: 2 is stored as 5.
  EXPECT_EQ(Json::parse(r.body, nullptr, false)["status"]["interval_s"], 5);
  // Without the CSRF header a change is refused before any route runs.
  EXPECT_EQ(program.post("/api/mode", R"({"mode": "competitive"})", "wrong").status, 403);
  // A clean exit code is part of the test. Stopping here also means the baseline document below is
  // read when the program can no longer write to it.
  EXPECT_EQ(program.stop(), 0);

  // The protected baseline the program wrote.
  const protect::sentinel::DocRead doc =
      protect::sentinel::read_doc(protect::sentinel::baseline_path(), true);
  // An ASSERT, because the lines below dereference the document.
  ASSERT_TRUE(doc.doc);
  EXPECT_EQ((*doc.doc)["schema"], 2);
  EXPECT_EQ((*doc.doc)["reason"], "entered sentinel mode");
  EXPECT_TRUE((*doc.doc)["captured_at"].is_number());
  EXPECT_EQ((*doc.doc)["settings"].size(), 27u);
}

}  // namespace
}  // namespace tavrin::app
