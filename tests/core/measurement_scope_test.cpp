/*
 * Checks how a key is matched to the check that can judge it: the idle check, in-game frames, the
 * network ping, or none that is known. The answers come partly from a process-wide catalog, which
 * the fixture installs before each test and empties afterwards, and partly from built-in knowledge
 * that holds without one. The last two tests run without a catalog, the final one in a new
 * process.
 */
#include "core/measurement_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrin::core::measurement_scope {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The action catalog as the learning subsystem describes it.
ActionCatalogFacts fake_catalog() {
  // The first list names the groups with an A/B job, the second those the idle check cannot see;
  // the text is the note that describe returns for the second list.
  return {{"power_plan", "cpu_tweaks", "gpu_tweaks", "network_tweaks", "input_lag"},
          {"input_lag", "gpu_tweaks", "network_tweaks"},
          "not judged by the idle check"};
}

struct MeasurementScopeTest : ::testing::Test {
  void SetUp() override { set_action_catalog(fake_catalog()); }
  void TearDown() override { set_action_catalog({}); }
};

TEST_F(MeasurementScopeTest, DescribeTable) {
  struct Case {
    const char* key;
    ScopeInfo want;
  };
  const ScopeInfo in_game_only{"in_game_only", "idle check", "not judged by the idle check"};
  // A metric after the colon overrides the group: power_plan alone is idle, with fps it is
  // in_game, and with latency it gives the empty ScopeInfo.
  const Case cases[] = {
      {"gpu_tweaks", in_game_only},
      {"input_lag", in_game_only},
      {"network_tweaks", in_game_only},
      {"input_latency", in_game_only},
      {"gpu_tweaks:fps", {"in_game", "in-game frames", ""}},
      {"power_plan:fps", {"in_game", "in-game frames", ""}},
      {"power_plan", {"idle", "idle check", ""}},
      {"cpu_timer_priority", {"idle", "idle check", ""}},
      {"network_latency", {"network", "network ping", ""}},
      {"power_plan:latency", {}},
      {"gpu_tweaks:responsiveness", {}},
      {"no_such_group", {}},
      {"", {}},
      {"power_plan:", {"idle", "idle check", ""}},  // an empty metric is no metric
      {"GPU_TWEAKS", {}},                           // keys are exact
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.key), c.want) << c.key;
}

TEST_F(MeasurementScopeTest, InGameOnlyGroupsForResponsivenessOnly) {
  EXPECT_THAT(in_game_only_groups("responsiveness"),
              ElementsAre("gpu_tweaks", "input_lag", "network_tweaks"));
  EXPECT_THAT(in_game_only_groups("fps"), IsEmpty());
  EXPECT_THAT(in_game_only_groups(""), IsEmpty());
  // Catalog order is kept here and input_latency is appended, while in_game_only_groups sorts its
  // result and leaves out input_latency, which has no A/B job in the catalog.
  EXPECT_THAT(in_game_only(), ElementsAre("input_lag", "gpu_tweaks", "network_tweaks", "input_latency"));
}

TEST_F(MeasurementScopeTest, OnlyAbJobsThatTheIdleCheckCannotSee) {
  auto facts = fake_catalog();
  facts.ab_job_groups = {"power_plan", "network_tweaks", "gpu_tweaks"};  // no input-lag job in this build
  set_action_catalog(facts);
  EXPECT_THAT(in_game_only_groups("responsiveness"), ElementsAre("gpu_tweaks", "network_tweaks"));
}

TEST(MeasurementScopeWithoutCatalog, ClaimsNothingFromTheCatalog) {
  set_action_catalog({});
  EXPECT_EQ(describe("gpu_tweaks"), ScopeInfo{});
  EXPECT_EQ(describe("input_latency").scope, "in_game_only");
  EXPECT_EQ(describe("power_plan").scope, "idle");
  EXPECT_THAT(in_game_only_groups("responsiveness"), IsEmpty());
}

// Before the learning subsystem's catalog is built, a fresh process claims
// nothing the catalog decides.
bool claims_nothing_of_the_catalog() {
  return describe("gpu_tweaks") == ScopeInfo{} && describe("input_latency").scope == "in_game_only" &&
         in_game_only_groups("responsiveness").empty() && in_game_only_label().empty();
}

TEST(MeasurementScopeDefault, AFreshProcessWaitsForTheCatalog) {
  // The threadsafe style runs the binary again for this check, so a catalog set by an earlier test
  // in this process cannot leak in. The child's exit code carries the result back.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(claims_nothing_of_the_catalog() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::core::measurement_scope
