// POST /api/benchmark/run on paced benchmarks: strict JSON refused before
// anything runs, the role that is stored, the busy answer that leaves the
// comparison untouched, the observer's summary kept to the session's first
// run, the after side's gain handed to learning (or skipped), a session store
// that cannot open a session, and a run that fails still ending its session
// and releasing the slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/benchmark_results.h"
#include "capture/benchmark_validation.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "support/benchmark_flows.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace flows = testing::benchmark_flows;
using core::Json;
using ::testing::Contains;

// Drives the run route against fake benchmarks whose counters show what really ran. The route
// answers with the stored run plus a verification block, so the tests strip that block and compare
// the rest with the results file, then follow verification.session_id to the session document.
// Readings can be made abnormal, or made to throw, through fakes_.
class BenchmarkRunRoute : public flows::BenchmarkRouteTest {
 protected:
  app::Response run(const std::string& body) { return call("POST", "/api/benchmark/run", body); }
  // A role that was never stored gives a null value here, which the tests detect with is_object().
  static Json stored(const char* role) { return capture::benchmark::load_results().value(role, Json()); }
  // The answer without its verification: the run as it was stored.
  static Json without_verification(Json answer) {
    // The answer is taken by value, so the caller's copy keeps its verification for later checks.
    answer.erase("verification");
    return answer;
  }
};

TEST_F(BenchmarkRunRoute, RefusedBodiesReachNothing) {
  struct Case {
    const char* what;
    std::string body;
    bool json;
    int status;
  };
  // The third field says whether the request is sent as JSON. The first body is valid and is
  // refused with 415 for its content type alone; the others are sent as JSON and fail on their
  // content with 400. Role names are matched exactly, so "After" is as unknown as "x".
  const std::vector<Case> cases = {{"no JSON content type", R"({"role": "after"})", false, 415},
                                   {"malformed", R"({"role": )", true, 400},
                                   {"empty", "", true, 400},
                                   {"an array", R"(["after"])", true, 400},
                                   {"a role that is no text", R"({"role": 7})", true, 400},
                                   {"an unknown role", R"({"role": "x"})", true, 400},
                                   {"a role in other letters", R"({"role": "After"})", true, 400},
                                   {"an unknown key", R"({"zzz": 1})", true, 400}};
  for (const Case& c : cases) {
    EXPECT_EQ(call("POST", "/api/benchmark/run", c.body, c.json).status, c.status) << c.what;
  }
  // Status codes alone would not show this: no benchmark ran, no session was opened and the slot
  // was not left claimed.
  EXPECT_EQ(fakes_.runs, 0);
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(bench_slot::slot_active());
}

TEST_F(BenchmarkRunRoute, AnythingButAfterStoresABaselineObservedOnItsMainRunOnly) {
  // A JSON null and an object without a role both count as a baseline request, unlike the array
  // refused above.
  for (const char* text : {"null", "{}", R"({"role": "before"})", R"({"role": "baseline"})"}) {
    SCOPED_TRACE(text);
    const app::Response r = run(text);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = body(r);
    EXPECT_EQ(without_verification(answer), stored("baseline")) << "the answer is the stored run";
    EXPECT_FALSE(answer.contains("observer"));
    EXPECT_FALSE(stored("baseline").contains("observer"));
    const Json& v = answer["verification"];
    EXPECT_EQ(v["abnormal"], false);
    EXPECT_EQ(v["exclusion_preflight"]["contaminated"], false);
    const Json doc = session(v["session_id"].get<std::string>());
    EXPECT_EQ(doc["kind"], "responsiveness");
    EXPECT_EQ(doc["role"], "baseline");
    EXPECT_EQ(doc["config"]["trigger"], "api_benchmark_run");
    EXPECT_EQ(doc["config"]["requested_role"], "baseline");
    EXPECT_EQ(doc["state"], "complete");
    // A normal run calls for no reruns, so the session holds the main run alone.
    ASSERT_EQ(doc["runs"].size(), 1u);
    EXPECT_TRUE(doc["runs"][0]["data"]["observer"].is_object()) << "the summary lives in run-0";
    EXPECT_EQ(doc["runs"][0]["data"]["benchmark"], stored("baseline"));
    EXPECT_FALSE(bench_slot::slot_active());
  }
  EXPECT_FALSE(stored("after").is_object());
  EXPECT_EQ(fakes_.observers, 4) << "one observer per request: the noise passes ran without one";
}

TEST_F(BenchmarkRunRoute, ABusySlotAnswersAtOnceAndLeavesTheComparisonAlone) {
  // A baseline is stored first, so the comparison has content that the refused request could
  // damage.
  ASSERT_EQ(run("{}").status, 200);
  const Json before = capture::benchmark::compare();
  // The fake's counter is compared before and after, which shows that the refused request measured
  // nothing.
  const int runs = fakes_.runs;
  const bench_slot::Claim ab = bench_slot::claim_benchmark_slot_exclusive("ab_test");
  ASSERT_TRUE(ab.claimed);
  const app::Response busy = run(R"({"role": "after"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(body(busy), (Json{{"ok", false}, {"error", "benchmark_active"}, {"active_session_id", nullptr}}));
  EXPECT_EQ(capture::benchmark::compare(), before);
  EXPECT_EQ(fakes_.runs, runs);
  bench_slot::release_benchmark_slot(ab.token);
}

TEST_F(BenchmarkRunRoute, AnAfterRunHandsItsGainToLearningOnlyWhenTheScoresCompare) {
  std::vector<std::pair<std::string, double>> recorded;
  testing::LogCapture logs;
  // No learning engine: said so, nothing recorded.
  ASSERT_EQ(run("{}").status, 200);
  ASSERT_EQ(run(R"({"role": "after"})").status, 200);
  EXPECT_THAT(logs.messages(),
              Contains("The learning engine is not available; the benchmark outcome was not recorded."));

  // The recorder is installed only now because the two runs above needed to find none. It writes
  // into the local vector, so recorded shows exactly which runs reached learning.
  benchmark_run::set_outcome_recorder(
      [&recorded](const std::string& key, double gain) { recorded.emplace_back(key, gain); });
  // A baseline of another score model: the comparison is not comparable.
  Json doc = capture::benchmark::load_results();
  // Only the stored baseline is edited. The next after run replaces the after side alone, so its
  // score meets a baseline of version 1 and the two cannot be compared.
  doc["baseline"]["score_version"] = 1;
  ASSERT_TRUE(capture::benchmark::save_results(doc));
  const app::Response skipped = run(R"({"role": "after"})");
  ASSERT_EQ(skipped.status, 200);
  EXPECT_TRUE(body(skipped)["verification"].is_object());
  // The skipped gain does not affect the request: it still answers 200 with its verification.
  EXPECT_TRUE(recorded.empty());
  EXPECT_THAT(logs.messages(), Contains("Learning skipped an unusable benchmark comparison."));

  // Comparable scores: the percent change of the score, under the suite's key.
  doc = capture::benchmark::load_results();
  doc["baseline"]["score_version"] = 2;
  // A baseline of 50 makes the expected gain easy to work out: an after score of 60 would be
  // recorded as (60 - 50) / 50 * 100 = 20 percent.
  doc["baseline"]["score"] = 50;
  ASSERT_TRUE(capture::benchmark::save_results(doc));
  const app::Response after = run(R"({"role": "after"})");
  ASSERT_EQ(after.status, 200);
  const double score = body(after)["score"].get<double>();
  // One entry in total, so the run skipped above was not recorded late.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "optimization_suite");
  EXPECT_DOUBLE_EQ(recorded[0].second, (score - 50.0) / 50.0 * 100.0);
}

TEST_F(BenchmarkRunRoute, AnAbnormalRunIsVerifiedWithoutReachingTheStoreOrLearning) {
  ASSERT_TRUE(capture::benchmark_validation::set_additional_runs(2).ok);
  // Each network reading is abnormal from here on, the baseline's included, so that run may rerun
  // too. This is why its run count is read from the fake afterwards and not assumed to be 1.
  fakes_.net_p99 = [](int) { return flows::kAbnormalNetP99; };
  int recorded = 0;
  benchmark_run::set_outcome_recorder([&recorded](const std::string&, double) { ++recorded; });
  ASSERT_EQ(run("{}").status, 200);
  const int baseline_runs = fakes_.runs;
  const app::Response r = run(R"({"role": "after"})");
  ASSERT_EQ(r.status, 200);
  const Json answer = body(r);
  EXPECT_EQ(answer["verification"]["abnormal"], true);
  // The main run plus the two additional runs configured above: 1 + 2 = 3. The session's run list
  // below has the same length.
  EXPECT_EQ(answer["verification"]["runs_total"], 3);
  EXPECT_EQ(fakes_.runs, baseline_runs + 3);
  // One store call for the baseline request and one for the after request, however many reruns
  // each of them made.
  EXPECT_EQ(fakes_.stored_runs, 2) << "reruns never call the store";
  EXPECT_EQ(without_verification(answer), stored("after"));
  EXPECT_EQ(recorded, 1) << "only the stored run's comparison reaches learning";
  EXPECT_EQ(session(answer["verification"]["session_id"].get<std::string>())["runs"].size(), 3u);
}

TEST_F(BenchmarkRunRoute, ASessionStoreThatCannotOpenASessionLeavesTheRunAsItIs) {
  // A plain file takes the path where the session store belongs, so no session can be opened
  // there.
  testing::put(platform::winpath::join(core::paths::data_dir(), "benchmark_sessions"), "in the way");
  // Abnormal readings make this a run that verification would want to repeat. Even so, the lost
  // session costs only the verification: the request succeeds and the baseline is stored.
  fakes_.net_p99 = [](int) { return flows::kAbnormalNetP99; };
  const app::Response r = run("{}");
  ASSERT_EQ(r.status, 200);
  const Json answer = body(r);
  EXPECT_EQ(answer["verification"]["error"], "session_store_unavailable");
  EXPECT_TRUE(answer["verification"]["session_id"].is_null());
  EXPECT_EQ(without_verification(answer), stored("baseline"));
  EXPECT_FALSE(bench_slot::slot_active());
}

TEST_F(BenchmarkRunRoute, ARunThatFailsEndsItsSessionAndReleasesTheSlot) {
  // The exception leaves the benchmark in the middle of a request that has already claimed the
  // slot and opened a session, so both have to be closed on the failure path.
  fakes_.before_run = [](int) { throw std::runtime_error("the clock stopped"); };
  EXPECT_EQ(run("{}").status, 500);
  EXPECT_FALSE(bench_slot::slot_active());
  const Json listed = sessions();
  // The failed session stays listed with its state, while no partial result is stored as a
  // baseline.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "failed");
  EXPECT_FALSE(stored("baseline").is_object());
}

}  // namespace
}  // namespace tavrin::app
