// The sentinel routes over an engine on a simulated PC: what they relay, how
// the acknowledgement reads its body, the status of each refusal, and the
// retry, which starts the watcher only in sentinel mode.
#include "app/routes/sentinel_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/changegate.h"
#include "core/mode_manager.h"
#include "core/safe_write.h"
#include "protect/sentinel.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

namespace mm = core::mode_manager;
namespace cg = core::changegate;
namespace sentinel = protect::sentinel;
using core::Json;

bool sentinel_routes_not_closing() { return false; }
bool sentinel_routes_service_on() { return true; }

Json row(const std::string& id, const Json& current, const std::string& state = "stock") {
  return Json{{"id", id},     {"state", state},     {"current", current}, {"label", id},
              {"cat", "GPU"}, {"sensitive", false}, {"reg_type", 4},      {"read_state", "value"}};
}

class SentinelApiTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::is_closing, &sentinel_routes_not_closing);
    cg::register_answer(cg::Answer::service_active, &sentinel_routes_service_on);
    mm::register_answer();
    mm::reset_for_testing();
    serve_new_engine();
  }
  // A new engine over this test's rows (loading the stores as they are now), serving the routes.
  void serve_new_engine() {
    app.reset();
    engine.reset();
    sentinel::EngineOptions options;
    options.scan = [this] {
      if (scan_fails) throw std::runtime_error("registry gone");
      return rows;
    };
    engine = std::make_unique<sentinel::SentinelEngine>(options);
    app = std::make_unique<Application>();
    sentinel_api::install_routes(*app, *engine);
  }
  void TearDown() override {
    app.reset();
    engine.reset();
    mm::reset_for_testing();
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }
  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::call_route(*app, method, path, body);
  }
  static Json body_of(const Response& r) { return Json::parse(r.body); }

  std::vector<Json> rows = {row("tdr_delay", 2)};
  bool scan_fails = false;
  std::unique_ptr<sentinel::SentinelEngine> engine;
  std::unique_ptr<Application> app;
};

TEST_F(SentinelApiTest, TheReadsRelayTheEngine) {
  Json baseline = body_of(call("GET", "/api/sentinel/baseline"));
  EXPECT_EQ(baseline["ok"], true);
  EXPECT_TRUE(baseline["captured_at"].is_null());
  EXPECT_EQ(baseline["settings"], Json::object());

  Response r = call("POST", "/api/sentinel/rebaseline");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["message"], "Baseline refreshed \u2014 the current state is the new reference.");
  baseline = body_of(call("GET", "/api/sentinel/baseline"));
  EXPECT_EQ(baseline["settings"]["tdr_delay"],
            (Json{{"label", "tdr_delay"}, {"cat", "GPU"}, {"state", "stock"}, {"sensitive", false}}));
  rows = {row("tdr_delay", 8, "modified")};
  engine->check_drift(rows);
  engine->check_drift({row("tdr_delay", 9, "modified")});
  const Json alerts = body_of(call("GET", "/api/sentinel/alerts"));
  EXPECT_EQ(alerts["ok"], true);
  EXPECT_EQ(alerts["unacked"], 2);
  ASSERT_EQ(alerts["alerts"].size(), 2u);
  EXPECT_EQ(alerts["alerts"][0]["now"], "9 (modified)");  // newest first
  const Json status = body_of(call("GET", "/api/sentinel/status"));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["baseline_count"], 1);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["tick_budget_ms"], 100.0);
}

TEST_F(SentinelApiTest, TheAcknowledgementReadsItsBodyLenientlyAndAnswersEachRefusal) {
  const Json bad{{"ok", false}, {"message", sentinel_api::kBadAckId}};
  for (const char* body : {R"({"id": true})", R"({"id": "3"})", "{}", "[1]", "not json", R"({"id": 1.5})"}) {
    Response r = call("POST", "/api/sentinel/alerts/ack", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r), bad) << body;
  }
  Response r = call("POST", "/api/sentinel/alerts/ack", R"({"id": 3, "other": 1})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"reason", "not_found"}, {"message", "no alert with id 3."}}));
  r = call("POST", "/api/sentinel/alerts/ack", R"({"id": "all"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"acked", 0}, {"unacked", 0}}));
}

TEST_F(SentinelApiTest, StoreAndReadRefusalsAnswer503) {
  // A feed that cannot be read refuses the acknowledgement.
  core::safe_write::write_text(sentinel::alerts_path(), "{\"schema\": 1, \"x\": \"\xff\"}", "utf-8", true);
  serve_new_engine();
  Response r = call("POST", "/api/sentinel/alerts/ack", R"({"id": "all"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r)["reason"], "store_unreadable");
  // A refresh whose scan fails.
  scan_fails = true;
  r = call("POST", "/api/sentinel/rebaseline");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r)["reason"], "scan_failed");
}

TEST_F(SentinelApiTest, ARetryStartsTheWatcherOnlyInSentinelMode) {
  ASSERT_TRUE(mm::set_mode("active").ok);
  Response r = call("POST", "/api/sentinel/retry");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", sentinel_api::kSelectSentinelFirst}}));
  EXPECT_EQ(engine->status()["baseline_count"], 0);  // the watcher was not touched

  ASSERT_TRUE(mm::set_mode("sentinel").ok);
  // An engine that cannot capture a first baseline did not start.
  sentinel::EngineOptions options;
  options.scan = [] { return std::vector<Json>{}; };
  sentinel::SentinelEngine empty(options);
  Application other;
  sentinel_api::install_routes(other, empty);
  r = testing::call_route(other, "POST", "/api/sentinel/retry");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      body_of(r),
      (Json{{"ok", false}, {"message", "No usable settings were read; your previous baseline was kept."}}));
  r = call("POST", "/api/sentinel/retry");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", sentinel::kWatching}}));
  r = call("POST", "/api/sentinel/retry");
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", sentinel::kAlreadyWatching}}));
  EXPECT_TRUE(engine->stop(30.0).ok);
}

}  // namespace
}  // namespace tavrin::app
