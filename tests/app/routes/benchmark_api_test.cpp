// GET /api/benchmark/compare answers the stored comparison as it stands.
#include "app/routes/benchmark_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/benchmark_results.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

TEST(BenchmarkCompareRoute, AnswersTheStoredComparison) {
  testing::ScopedSim sim;
  Application app;
  benchmark_api::install_routes(app);
  Response empty = testing::call_route(app, "GET", "/api/benchmark/compare");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(
      core::Json::parse(empty.body),
      (core::Json{{"ready", false}, {"baseline", nullptr}, {"after", nullptr}, {"vs_original", nullptr}}));

  const core::Json run = {
      {"timer_240", {{"jitter_ms", 0.2}, {"p99_ms", 5.0}}}, {"score", 70}, {"score_version", 2}};
  ASSERT_TRUE(capture::benchmark::save_results({{"baseline", run}, {"after", run}}));
  Response ready = testing::call_route(app, "GET", "/api/benchmark/compare");
  EXPECT_EQ(ready.status, 200);
  const core::Json answer = core::Json::parse(ready.body);
  EXPECT_EQ(answer, capture::benchmark::compare());
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["deltas"]["score"], 0);
}

}  // namespace
}  // namespace tavrin::app
