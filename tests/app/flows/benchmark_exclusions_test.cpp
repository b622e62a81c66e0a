// What a benchmark reads of the exclusion rules: the flags it records from
// the preflight, and the policy it pins, when the store, the process list or
// the reads themselves fail.
#include "app/flows/benchmark_exclusions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "support/exclusion_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::app::benchmark_exclusions {
namespace {

namespace exclusions = process::exclusions;
namespace sim = platform::sim;
using core::Json;

// Each test writes its own rules into the sim's exclusion store and then reads them back through
// the flow. A test that needs the reads themselves to break passes failing() where the default
// StoreReads would stand.
class BenchmarkExclusions : public testing::SimTest {
 protected:
  static void store_text(const std::string& text) { testing::put_exclusion_file(text); }
  // Both reads throw, with different texts, so a result that carries "no process list" can only
  // have come through running_matches.
  static StoreReads failing() {
    StoreReads reads;
    reads.running_matches = []() -> exclusions::RunningMatches {
      throw std::runtime_error("no process list");
    };
    reads.policy_snapshot = []() -> exclusions::PolicySnapshot { throw std::runtime_error("no snapshot"); };
    return reads;
  }
};

TEST_F(BenchmarkExclusions, TheFlagsNameTheAppsThatShouldHaveBeenClosed) {
  exclusions::RuleFields steam;
  steam.name = "steam.exe";
  steam.report_behavior = "require_close";
  ASSERT_TRUE(exclusions::upsert_rule(steam).ok);
  exclusions::RuleFields discord;
  discord.name = "Discord.exe";
  discord.report_behavior = "warn";
  ASSERT_TRUE(exclusions::upsert_rule(discord).ok);
  // Two rules exist but only the "require_close" one is listed and sets contaminated; the "warn"
  // rule for Discord.exe leaves no trace in the flags.
  EXPECT_EQ(Json(benchmark_exclusion_flags()),
            Json::parse(
                R"({"require_close_running": ["steam.exe"], "contaminated": true, "store_problem": null})"));
  // A degraded store travels as its own problem.
  store_text("{not json");
  // The unreadable text replaced both rules, so the empty list and false say nothing about running
  // apps here. A reader has to look at store_problem before using them.
  EXPECT_EQ(
      Json(benchmark_exclusion_flags()),
      Json::parse(R"({"require_close_running": [], "contaminated": false, "store_problem": "bad_json"})"));
}

TEST_F(BenchmarkExclusions, AFailedLookNeverReadsAsACleanOne) {
  std::vector<std::string> warnings;
  auto previous = core::log_hook::set_sink([&](const core::log_hook::Record& r) {
    if (r.level == core::log_hook::Level::warning && r.logger == "app") warnings.push_back(r.message);
  });
  // The thrown text ends up in reason behind "preflight_failed: ", while store_problem stays null
  // because the store was not what failed. The flags below have no reason field, so they carry the
  // bare "preflight_failed" in store_problem instead.
  EXPECT_EQ(Json(exclusion_preflight(failing())), Json::parse(R"({"ok": false, "apps": [],
      "require_close_running": [], "contaminated_if_started_now": false, "store_problem": null,
      "reason": "preflight_failed: no process list"})"));
  EXPECT_EQ(
      Json(benchmark_exclusion_flags(failing())),
      Json::parse(
          R"({"require_close_running": [], "contaminated": false, "store_problem": "preflight_failed"})"));

  // With rules to match, a process list that fails as a whole is no look either.
  exclusions::RuleFields steam;
  steam.name = "steam.exe";
  ASSERT_TRUE(exclusions::upsert_rule(steam).ok);
  sim::set_snapshot_walk_error(sim().root(), 31);
  // This call uses the default reads, and the failure arrives as the reason "process_scan_failed"
  // instead of an exception's text. The flags still reduce both kinds of failure to the same
  // "preflight_failed".
  Preflight scan = exclusion_preflight();
  EXPECT_FALSE(scan.ok);
  EXPECT_EQ(scan.reason, "process_scan_failed");
  EXPECT_EQ(benchmark_exclusion_flags().store_problem, "preflight_failed");
  core::log_hook::set_sink(previous);
  ASSERT_FALSE(warnings.empty());
  // The first warning belongs to the first failing() preflight above, so its text has to be that
  // exception's.
  EXPECT_EQ(warnings[0], "exclusion preflight failed: no process list");
}

TEST_F(BenchmarkExclusions, APinIsTheSnapshotOrAnInactivePolicy) {
  exclusions::RuleFields steam;
  steam.name = "steam.exe";
  ASSERT_TRUE(exclusions::upsert_rule(steam).ok);
  const Json pinned = pinned_exclusion_policy();
  EXPECT_EQ(pinned["schema"], 1);
  EXPECT_EQ(pinned["store_problem"], nullptr);
  EXPECT_EQ(pinned["rules"]["steam.exe"]["name"], "steam.exe");

  store_text("{not json");
  EXPECT_EQ(Json(pinned_exclusion_policy())["store_problem"], "bad_json");

  // A snapshot that throws still yields a complete document: schema is null instead of 1, rules is
  // an empty object rather than null, and pinned_at is filled in, so readers can use the same keys
  // in both cases.
  const Json inactive = pinned_exclusion_policy(failing());
  EXPECT_EQ(inactive["schema"], nullptr);
  EXPECT_EQ(inactive["store_problem"], "policy_pin_failed");
  EXPECT_EQ(inactive["rules"], Json::object());
  EXPECT_GT(inactive["pinned_at"].get<double>(), 1.6e9);
}

}  // namespace
}  // namespace tavrin::app::benchmark_exclusions
