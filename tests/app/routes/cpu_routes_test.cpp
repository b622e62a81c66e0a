// The processor's routes of the GPU and hardware family: the V-cache advisory,
// and the legacy priority records' status, set and clear with their strict
// JSON bodies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/routes/gpu_api.h"
#include "core/safe_write.h"
#include "process/ifeo_priority.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using core::Json;

// Each test gets a fresh simulated machine and an Application holding the routes that gpu_api
// installs, and requests are handed straight to that Application. The priority record store is
// also reached directly through process::ifeo_priority, so a test can seed a record or compare the
// store before and after a request.
class CpuRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app = std::make_unique<Application>();
    gpu_api::install_routes(*app);
  }
  void TearDown() override {
    // The Application goes before the simulated machine it was built on, the reverse of the order
    // in SetUp.
    app.reset();
    SimTest::TearDown();
  }
  // The request is built by hand because one header has to be optional: with typed set to false no
  // Content-Type is sent, which both POST routes must answer with 415.
  Response post(const std::string& path, const std::string& body, bool typed = true) {
    Request r;
    r.method = "POST";
    r.path = r.target = path;
    r.body = body;
    if (typed) r.headers.add("Content-Type", "application/json");
    return app->handle(r);
  }
  std::unique_ptr<Application> app;
};

TEST_F(CpuRoutes, TheAdvisoryAndTheStatusAnswer200) {
  const Response advice = testing::call_route(*app, "GET", "/api/cpu/x3d-affinity");
  EXPECT_EQ(advice.status, 200);
  EXPECT_EQ(Json::parse(advice.body)["applicable"], false);
  const Response status = testing::call_route(*app, "GET", "/api/cpu/ifeo-priority");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(Json::parse(status.body)["available"], false);
  EXPECT_EQ(Json::parse(status.body)["managed"], Json::array());
}

TEST_F(CpuRoutes, SettingIsStrictJsonAndAlwaysWithheld) {
  const std::string set = "/api/cpu/ifeo-priority/set";
  // The body itself is valid, so the missing content type alone causes the 415.
  EXPECT_EQ(post(set, R"({"exe": "game.exe"})", false).status, 415);
  EXPECT_EQ(post(set, "{oops").status, 400);
  // An array, a string and a number all parse as JSON and are still refused. null is not in this
  // list: it counts as an empty object and appears in the table below.
  for (const char* not_object : {"[]", R"("game.exe")", "3"}) {
    SCOPED_TRACE(not_object);
    const Response r = post(set, not_object);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["message"], "The request body must be a JSON object.");
    EXPECT_EQ(post("/api/cpu/ifeo-priority/clear", not_object).status, 400);
  }
  // The rows show the order of the checks. The third has both a backslash in the name and the
  // level "realtime" and answers invalid_exe, so the name is checked first; with a good name the
  // same level gives invalid_level. A missing level passes, and even a fully valid request ends in
  // compatibility_review_required.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid_exe"},
      {"{}", "invalid_exe"},
      {R"({"exe": "bad\\name.exe", "level": "realtime"})", "invalid_exe"},
      {R"({"exe": "game.exe", "level": "realtime"})", "invalid_level"},
      {R"({"exe": "game.exe"})", "compatibility_review_required"},
      {R"({"exe": "game.exe", "level": "normal"})", "compatibility_review_required"},
  };
  for (const auto& [body, reason] : cases) {
    SCOPED_TRACE(body);
    const Response r = post(set, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["ok"], false);
    EXPECT_EQ(Json::parse(r.body)["reason"], reason);
  }
}

TEST_F(CpuRoutes, ClearingTakesOneRecordOrEveryRecord) {
  const std::string clear = "/api/cpu/ifeo-priority/clear";
  EXPECT_EQ(post(clear, "{}", false).status, 415);
  // A null body asks to clear every record, as {} does; with no record stored that succeeds and
  // counts zero.
  EXPECT_EQ(Json::parse(post(clear, "null").body),
            Json::parse(R"({"ok": true, "cleared": 0, "results": []})"));
  // The seeded record says what was applied but not what was there before, which is why both
  // clears below end in original_value_unknown.
  core::safe_write::write_bytes(
      process::ifeo_priority::managed_path(),
      R"({"cs2.exe": {"version": 1, "level": "high", "applied": {"exists": true, "value": 3, "type": 4}}})",
      core::safe_write::Fsync::off, true);
  // Keys the route does not know, or an exe that is no name, are no request
  // to clear every record: refused before any record is read.
  const std::string before = process::ifeo_priority::status().dump();
  // The third body names a stored exe but adds level, a key that belongs to the set route; the
  // whole body is refused, not just the extra key.
  for (const char* body : {R"({"zzz": 1})", R"({"exe": 5})", R"({"exe": "cs2.exe", "level": "high"})"}) {
    const Response refused = post(clear, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_FALSE(Json::parse(refused.body)["message"].get<std::string>().empty()) << body;
  }
  EXPECT_EQ(process::ifeo_priority::status().dump(), before);
  EXPECT_EQ(post("/api/cpu/ifeo-priority/set", R"({"exe": "game.exe", "zzz": 1})").status, 400);
  // With one exe named, the reason stands at the top of the answer; when all records are cleared,
  // each record's reason is in results.
  const Response one = post(clear, R"({"exe": "cs2.exe"})");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Json::parse(one.body)["reason"], "original_value_unknown");
  const Json all = Json::parse(post(clear, "{}").body);
  EXPECT_EQ(all["ok"], false);
  EXPECT_EQ(all["cleared"], 0);
  EXPECT_EQ(all["results"][0]["reason"], "original_value_unknown");
}

}  // namespace
}  // namespace tavrin::app
