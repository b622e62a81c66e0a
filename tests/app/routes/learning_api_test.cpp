// GET /api/learning/status answers the learning engine's status document.
#include "app/routes/learning_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "learn/learning.h"
#include "learn/optimize_preview.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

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
  EXPECT_EQ(answer["history"][0]["gain"], 4.26);
  EXPECT_TRUE(answer["history"][0]["t"].is_number_integer());
  EXPECT_EQ(answer["history_stats"]["n"], 1);
  EXPECT_EQ(answer["history_stats"]["mean"], 4.26);
  EXPECT_EQ(answer["history_stats"]["verdict"], "learning");
  EXPECT_EQ(answer["tweaks"][0]["tweak"], "optimization_suite");
}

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

  const std::vector<learn::action_catalog::AbJob> catalog = {
      {"power_plan", "power", core::Json{{"plan", "ultimate"}, {"unnamed", true}}}};
  const auto* previous = learn::optimize_preview::set_catalog(&catalog);
  const Response failed = testing::call_route(app, "GET", "/api/optimize/smart/preview");
  learn::optimize_preview::set_catalog(previous);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("unnamed"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::app
