// The situational routes: the recording switch, the status, the situations,
// the timeline and the learning reset.
#include <gtest/gtest.h>

#include <memory>

#include "app/game_mode_hooks.h"
#include "app/routes/learning_api.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "game/game_mode.h"
#include "learn/learning.h"
#include "learn/situational.h"
#include "support/fake_resource_learner.h"
#include "support/game_mode_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"
#include "update/session_report.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace fc = platform::sim::files_control;

// Fixture that wires the real learning, situational and game mode engines to the situational
// routes, with a fake resource learner whose recorded calls show what a request passed on. SetUp()
// builds the engines and opens a play session; a test then calls install() before its first
// call(), because the reset callback differs between tests.
class SituationalRoutesTest : public testing::GameModeSimTest {
 protected:
  void SetUp() override {
    GameModeSimTest::SetUp();
    app = std::make_unique<Application>();
    learning = std::make_unique<learn::learning::LearningEngine>();
    // This engine is handed a raw pointer to the learning engine, so learning has to be built
    // before it and destroyed after it.
    situational = std::make_unique<learn::situational::SituationEngine>(
        learning.get(), platform::winpath::join(core::paths::data_dir(), learn::situational::SITU_FILE_NAME));
    engine = std::make_unique<game::game_mode::GameModeEngine>();
    engine->attach_situational(situation_learner(*situational));
    // The provider hands out the fixture's own fake, so a test can read in resources->calls() what
    // game mode told the learner.
    engine->attach_resource_learning([this] { return resources; });
    // A play session, so a recording change breaks the learner's session.
    engine->set_session_for_testing(4242, "Game.exe", "s1");
    (void)engine->resource_learning_status();  // makes the learner
  }
  void TearDown() override {
    // Teardown runs against the build order: the routes in app hold raw pointers to the engines,
    // and the situational engine was given one to learning.
    app.reset();
    engine.reset();
    situational.reset();
    learning.reset();
    GameModeSimTest::TearDown();
  }
  // Without an argument the routes get an empty reset_evidence, which is enough for the tests that
  // never post a reset.
  void install(std::function<bool()> reset = {}) {
    learning_api::SituationalRoutes routes;
    // The routes only borrow these three pointers; the fixture keeps ownership.
    routes.situational = situational.get();
    routes.learning = learning.get();
    routes.game_mode = engine.get();
    routes.normalize_game = [](std::string_view text) { return Json("key:" + std::string(text)); };
    // The status test looks for this exact reason under runtime, which shows that the callback's
    // record reaches the answer.
    routes.runtime_status = [] { return Json{{"reason", "Start a game to collect workload evidence"}}; };
    routes.reset_evidence = std::move(reset);
    learning_api::install_situational_routes(*app, std::move(routes));
  }
  Json call(const std::string& method, const std::string& path, const std::string& body, int expect) {
    Request request;
    request.method = method;
    request.target = path;
    // The target keeps the query while path and query are split at the question mark:
    // "/api/situational/timeline?limit=5" gives the path "/api/situational/timeline" and the query
    // "limit=5". Without a question mark, find() returns npos and substr() keeps the whole text.
    const std::size_t q = path.find('?');
    request.path = path.substr(0, q);
    if (q != std::string::npos) request.query = path.substr(q + 1);
    request.body = body;
    // A request without a body, such as the learning reset, carries no Content-Type.
    if (!body.empty()) request.headers.add("Content-Type", "application/json");
    Response r = app->handle(request);
    EXPECT_EQ(r.status, expect) << method << " " << path << " " << body << ": " << r.body;
    return Json::parse(r.body);
  }

  // Members are destroyed in reverse order of declaration, so this order agrees with TearDown():
  // app goes before the engines its routes point to, and learning goes last.
  std::unique_ptr<learn::learning::LearningEngine> learning;
  std::unique_ptr<learn::situational::SituationEngine> situational;
  std::unique_ptr<game::game_mode::GameModeEngine> engine;
  std::shared_ptr<testing::FakeResourceLearner> resources = std::make_shared<testing::FakeResourceLearner>();
  std::unique_ptr<Application> app;
};

TEST_F(SituationalRoutesTest, TheSwitchTakesOnlyARealBoolean) {
  install();
  struct Case {
    const char* body;
    const char* kind;
  };
  // Each row pairs a body with the word the refusal must use for it. An absent key, a null, an
  // array as the whole body and text that is not JSON all count as a missing value. The integer 0
  // is refused too and not read as false.
  const Case refused[] = {
      {R"({"enabled": "false"})", "string"},
      {"{}", "missing value"},
      {R"({"enabled": null})", "missing value"},
      {R"({"enabled": 0})", "integer"},
      {R"({"enabled": 1.5})", "number"},
      {R"({"enabled": []})", "array"},
      {R"({"enabled": {}})", "object"},
      {"[true]", "missing value"},
      {"not json", "missing value"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    // A new capture for each body, so the log line found below was written for this case and not
    // for an earlier one.
    testing::LogCapture logs;
    const Json answer = call("POST", "/api/situational/enable", c.body, 400);
    EXPECT_EQ(
        answer,
        (Json{{"ok", false},
              {"message", std::string("`enabled` must be true or false. Tavrin will not guess what a ") +
                              c.kind + " means for a privacy setting."}}));
    // The log names the same kind of value as the message sent to the caller.
    const auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        std::string("situational/enable refused: enabled was ") + c.kind),
              messages.end());
  }
  // The switch starts off, and none of the refused bodies turned it on.
  EXPECT_FALSE(situational->enabled());

  EXPECT_EQ(call("POST", "/api/situational/enable", R"({"enabled": true})", 200),
            (Json{{"ok", true}, {"enabled", true}}));
  EXPECT_TRUE(situational->enabled());
  // The change reached resource learning, which paused.
  EXPECT_EQ(resources->calls().back(), "break s1 Recording preference changed");
  EXPECT_EQ(call("POST", "/api/situational/enable", R"({"enabled": false})", 200),
            (Json{{"ok", true}, {"enabled", false}}));
}

TEST_F(SituationalRoutesTest, AFailedSaveAnswers500WithTheStateInForce) {
  install();
  // One flush is made to fail, so the preference cannot be written to disk.
  fc::fail_flushes(1);
  const Json answer = call("POST", "/api/situational/enable", R"({"enabled": true})", 500);
  EXPECT_EQ(answer["ok"], false);
  // The answer tells the state in force and not the one asked for: true was requested, the save
  // failed, and the switch is still off.
  EXPECT_EQ(answer["enabled"], false);
  // rfind() with position 0 returns 0 only when the message starts with this text, so what follows
  // it is left open.
  EXPECT_EQ(answer["message"].get<std::string>().rfind("Recording preference could not be saved. ", 0), 0u);
  // No recording change was signalled: resource learning never paused.
  EXPECT_TRUE(resources->calls().empty());
}

TEST_F(SituationalRoutesTest, StatusSituationsAndTimeline) {
  install();
  const Json status = call("GET", "/api/situational/status", "", 200);
  // Only the presence of these keys is checked, so the status may carry more of them.
  for (const char* key :
       {"enabled", "has_learning", "games", "runtime", "resource_learning", "demand", "gates"})
    EXPECT_TRUE(status.contains(key)) << key;
  EXPECT_EQ(status["runtime"]["reason"], "Start a game to collect workload evidence");
  EXPECT_EQ(status["demand"]["resource_availability"], "idle");
  EXPECT_TRUE(status["demand"].contains("game_key"));
  // The whole gates object is compared, so a changed threshold or an added gate has to be changed
  // here as well.
  EXPECT_EQ(status["gates"],
            (Json{{"min_samples", 20}, {"min_hog_obs", 8}, {"min_hog_sessions", 3}, {"lift_margin", 0.2}}));
  EXPECT_EQ(status["resource_learning"]["state"], "disabled");

  const Json situations = call("GET", "/api/situational/situations", "", 200);
  EXPECT_EQ(situations.size(), 1u);
  EXPECT_TRUE(situations.contains("games"));

  // No reports have been stored at this point. That gives an empty list with a null store_problem,
  // not an error.
  EXPECT_EQ(call("GET", "/api/situational/timeline", "", 200),
            (Json{{"ok", true}, {"rows", Json::array()}, {"store_problem", nullptr}}));

  // The timeline reads the session report store with the limit as read.
  Json reports = Json::array();
  // There are 25 reports, more than the default limit of 20, so the row count shows whether the
  // default or the query's own limit was used.
  for (int i = 0; i < 25; ++i) reports.push_back(Json{{"id", "s" + std::to_string(i)}, {"game", "G.exe"}});
  core::safe_write::write_json(
      platform::winpath::join(core::paths::data_dir(), std::string(update::session_report::STORE_NAME)),
      Json{{"schema", 1}, {"reports", reports}}, true);
  // Text that is not a whole number falls back to 20 and is not refused: abc, 2.5 and an empty
  // value all do. A negative limit is read as a number, so -3 gives no rows.
  for (const auto& [query, rows] : std::vector<std::pair<std::string, std::size_t>>{{"", 20},
                                                                                    {"?limit=5", 5},
                                                                                    {"?limit=abc", 20},
                                                                                    {"?limit=2.5", 20},
                                                                                    {"?limit=-3", 0},
                                                                                    {"?limit=", 20}}) {
    SCOPED_TRACE(query);
    const Json timeline = call("GET", "/api/situational/timeline" + query, "", 200);
    EXPECT_EQ(timeline["rows"].size(), rows);
    EXPECT_TRUE(timeline["store_problem"].is_null());
    // The -3 case has no first row to index.
    if (rows > 0) {
      // Rows keep the order of the store, and the limit cuts from its end: a limit of 5 leaves s0
      // to s4.
      EXPECT_EQ(timeline["rows"][0]["id"], "s0");
    }
  }
}

TEST(SituationalTimelineLimit, ReadsAWholeNumber) {
  EXPECT_EQ(learning_api::timeline_limit(std::nullopt), 20);
  EXPECT_EQ(learning_api::timeline_limit("7"), 7);
  EXPECT_EQ(learning_api::timeline_limit("+7"), 7);
  // A sign without digits is no number, and 1e3 below is not read as 1000: the whole text has to
  // be an optional sign and digits.
  EXPECT_EQ(learning_api::timeline_limit("-"), 20);
  EXPECT_EQ(learning_api::timeline_limit("1e3"), 20);
  // Twenty nines are more than even a 64-bit integer holds. Such a value is held at the largest
  // int and does not fall back to 20.
  EXPECT_EQ(learning_api::timeline_limit("99999999999999999999"), std::numeric_limits<int>::max());
}

TEST_F(SituationalRoutesTest, TheResetAnswersWhetherTheEvidenceWasSaved) {
  bool saved = true;
  int resets = 0;
  // The callback refers to the locals above, so setting saved to false later changes the next
  // answer without installing the routes again. Both locals have to outlive the last call().
  install([&] {
    ++resets;
    return saved;
  });
  EXPECT_EQ(call("POST", "/api/learning/reset", "", 200),
            (Json{{"ok", true}, {"message", "Learning model reset."}}));
  saved = false;
  // A failed save is a 500, yet the message says that the evidence in memory is gone: the reset is
  // not undone.
  EXPECT_EQ(
      call("POST", "/api/learning/reset", "", 500),
      (Json{{"ok", false},
            {"message", "Evidence was cleared in memory, but the situational file could not be saved."}}));
  // Each request ran the callback once, the one answered with 500 included.
  EXPECT_EQ(resets, 2);
}

}  // namespace
}  // namespace tavrin::app
