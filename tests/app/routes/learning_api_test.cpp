// GET /api/learning/status answers the learning engine's status document;
// the learned-profile routes answer 200 with the profile store's records.
#include "app/routes/learning_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "learn/learning.h"
#include "learn/optimize_preview.h"
#include "learn/profiles.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

// Installs the learning routes on a bare Application over a simulated platform and calls them
// through call_route. The status route reads the engine whose pointer install_routes was given, so
// an outcome recorded on the test's local engine shows up in the next answer. The preview test
// passes null instead and swaps the action catalog the preview is built from. The profile test is
// one sequence whose steps depend on each other: empty store, refused imports, an accepted import,
// then apply and revert.
TEST(LearningStatusRoute, AnswersTheSummaryWithTheSuiteHistory) {
  testing::ScopedSim sim;
  learn::learning::LearningEngine engine;
  Application app;
  learning_api::install_routes(app, &engine);
  Response empty = testing::call_route(app, "GET", "/api/learning/status");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(core::Json::parse(empty.body)["history_stats"]["n"], 0);

  // What the benchmark route records after a run.
  ASSERT_TRUE(engine.record_tweak_outcome("optimization_suite", 4.256));
  Response after = testing::call_route(app, "GET", "/api/learning/status");
  EXPECT_EQ(after.status, 200);
  const core::Json answer = core::Json::parse(after.body);
  ASSERT_EQ(answer["history"].size(), 1u);
  // The outcome goes in as 4.256 and is answered as 4.26, two decimals. With a single entry the
  // mean below must be that same 4.26.
  EXPECT_EQ(answer["history"][0]["gain"], 4.26);
  EXPECT_TRUE(answer["history"][0]["t"].is_number_integer());
  EXPECT_EQ(answer["history_stats"]["n"], 1);
  EXPECT_EQ(answer["history_stats"]["mean"], 4.26);
  EXPECT_EQ(answer["history_stats"]["verdict"], "learning");
  EXPECT_EQ(answer["tweaks"][0]["tweak"], "optimization_suite");
}

// Installing the routes without an engine is allowed; the missing engine shows only when the
// status is asked for, as a 500.
TEST(LearningStatusRoute, WithoutAnEngineTheRouteFails) {
  testing::ScopedSim sim;
  Application app;
  learning_api::install_routes(app, nullptr);
  EXPECT_EQ(testing::call_route(app, "GET", "/api/learning/status").status, 500);
}

TEST(SmartOptimizePreviewRoute, AnswersThePreviewAndFailsOnAnUnnamedSetting) {
  testing::ScopedSim sim;
  Application app;
  learning_api::install_routes(app, nullptr);
  const Response ok = testing::call_route(app, "GET", "/api/optimize/smart/preview");
  ASSERT_EQ(ok.status, 200);
  const core::Json doc = core::Json::parse(ok.body);
  EXPECT_EQ(doc["title"], "Optimize this PC?");
  EXPECT_EQ(doc["groups"].size(), 5u);

  // One job whose settings hold a key the preview has no name for. That must fail the whole
  // preview, not leave the setting out of the answer.
  const std::vector<learn::action_catalog::AbJob> catalog = {
      {"power_plan", "power", core::Json{{"plan", "ultimate"}, {"unnamed", true}}}};
  const auto* previous = learn::optimize_preview::set_catalog(&catalog);
  const Response failed = testing::call_route(app, "GET", "/api/optimize/smart/preview");
  // The earlier catalog goes back before the checks, because set_catalog was given the address of
  // a vector that dies with this test.
  learn::optimize_preview::set_catalog(previous);
  EXPECT_EQ(failed.status, 500);
  // The error answer must not carry the name of the offending setting to the client.
  EXPECT_EQ(failed.body.find("unnamed"), std::string::npos);
}

TEST(LearnedProfileRoutes, AnswerTheStoresRecordsWithTwoHundred) {
  testing::ScopedSim sim;
  learn::learning::LearningEngine engine;
  Application app;
  learning_api::install_routes(app, &engine);
  struct Read {
    const char* path;
    const char* key;
    core::Json want;
  };
  // On an empty store each read answers 200 with its own "nothing here" value, an empty array for
  // the history and false for the others, not a 404.
  for (const Read& r :
       {Read{"/api/learn/baseline", "exists", false}, Read{"/api/learn/explain", "exists", false},
        Read{"/api/learn/profile/export", "exists", false}, Read{"/api/learn/profile/saved", "saved", false},
        Read{"/api/learn/history", "runs", core::Json::array()}}) {
    const Response answer = testing::call_route(app, "GET", r.path);
    EXPECT_EQ(answer.status, 200) << r.path;
    EXPECT_EQ(core::Json::parse(answer.body)[r.key], r.want) << r.path;
  }
  // A body that is not JSON, or a document the import refuses: 400, nothing stored.
  Response refused = testing::call_route(app, "POST", "/api/learn/profile/import", "not json");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(core::Json::parse(refused.body)["message"], "The request body is not valid JSON.");
  refused = testing::call_route(app, "POST", "/api/learn/profile/import", R"({"zzz": 1})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(core::Json::parse(refused.body)["message"], "Import refused: Unsupported profile schema");
  EXPECT_EQ(core::Json::parse(testing::call_route(app, "GET", "/api/learn/profile/saved").body)["saved"],
            false);
  Response accepted = testing::call_route(
      app, "POST", "/api/learn/profile/import",
      R"({"schema_version": 1, "profile_id": "abcdef012345", "kept": [], "operation_id": "x"})");
  EXPECT_EQ(core::Json::parse(accepted.body)["ok"], true);
  // The import accepts a document carrying operation_id, but the stored profile must not keep that
  // key.
  EXPECT_FALSE(learn::profiles::load().contains("operation_id"));
  // The imported profile has an empty "kept" list, so there is nothing to apply. That is an
  // ordinary 200 with an explanation, and the revert below has nothing to undo for the same
  // reason.
  Response applied = testing::call_route(app, "POST", "/api/learn/profile/apply");
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(core::Json::parse(applied.body)["message"],
            "No current measured winners to apply. Run learning again to refresh the evidence.");
  Response reverted = testing::call_route(app, "POST", "/api/learn/revert");
  EXPECT_EQ(reverted.status, 200);
  EXPECT_EQ(core::Json::parse(reverted.body)["message"], "No profile changes to restore.");
}

}  // namespace
}  // namespace tavrin::app
