// Benchmark validation across a verification set: the classification of each
// abnormal metric, its central estimate, attribution and reasoning, and the
// diagnosis-only answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/benchmark_validation.h"
#include "core/json_text.h"
#include "support/validation_runs.h"

namespace tavrin::capture::benchmark_validation {
namespace {

using namespace tavrin::testing::validation_runs;

// The run carries a p99 far above the threshold on purpose: because ok is false, that value must
// not be counted as measured, and it shows up as null in the issue's values.
Json failed_run() {
  return parse(R"({"ok": false, "presentmon": {"frametime_p99_ms": 500.0, "frames": 1000}})");
}

// The one issue of an evaluation (of frametime p99 runs).
Json only_issue(const Json& runs) {
  // These are EXPECT checks because ASSERT cannot be used in a function that returns a value. With
  // no issue, an empty object comes back, so the caller's comparisons fail instead of indexing an
  // empty array.
  Json e = evaluate_runs(runs);
  EXPECT_TRUE(e["ok"]);
  EXPECT_EQ(e["issues"].size(), 1u) << e.dump();
  return e["issues"].empty() ? Json::object() : e["issues"][0];
}

// The shared opening of each frametime reasoning. The count of abnormal runs out of measured runs
// follows directly, so the trailing space matters.
const std::string kBase80 = "'PresentMon frametime p99' was at or above the v2 threshold (80.0 ms) in ";

TEST(BenchmarkValidationRuns, ClassifiesBySupportNotByASingleMaximum) {
  struct Case {
    const char* name;
    Json runs;
    const char* classification;
    std::string reasoning;
  };
  // The order of the rows matters, since rows 0, 4 and 5 are evaluated again by index after the
  // loop. Row 0 has a rate of 2/3 and a median of 85, and both conditions hold. Row 3 fails both:
  // its rate is 0.5 and its median is (30 + 90) / 2 = 60. In rows 4 and 5 the unusable rerun
  // leaves the measured count, hence "1 of 1", and is told apart as failed or as lacking the
  // sensor.
  const Case cases[] = {
      {"two abnormal of three, median crossing", Json::array({p99_run(90), p99_run(85), p99_run(70)}),
       "consistent",
       kBase80 + "2 of 3 measured runs. The abnormal rate is at least two thirds and the cross-run median "
                 "(85.0 ms) "
                 "also crosses, so the problem reproduces consistently - this is not a one-off."},
      {"one abnormal, clean reruns close to it", Json::array({p99_run(85), p99_run(75), p99_run(78)}),
       "intermittent",
       kBase80 +
           "1 of 3 measured runs. Only one run was abnormal and the clean rerun(s) cannot support a robust "
           "outlier call - classified intermittent rather than dismissed as a spike."},
      {"one abnormal, one clean", Json::array({p99_run(90), p99_run(20)}), "intermittent",
       kBase80 +
           "1 of 2 measured runs. Only one run was abnormal and the clean rerun(s) cannot support a robust "
           "outlier call - classified intermittent rather than dismissed as a spike."},
      {"two abnormal of four, median not crossing",
       Json::array({p99_run(90), p99_run(95), p99_run(20), p99_run(30)}), "intermittent",
       kBase80 +
           "2 of 4 measured runs. The abnormality repeats but does not meet the consistency rule, so it is "
           "classified intermittent - real, but not steadily reproducible."},
      {"one abnormal, a failed rerun", Json::array({p99_run(90), failed_run()}), "insufficient_evidence",
       kBase80 +
           "1 of 1 measured runs. Verification evidence is incomplete (1 failed run(s), 0 run(s) with the "
           "sensor missing) - not enough evidence to classify, so no conclusion is drawn."},
      {"one abnormal, a rerun without frames", Json::array({p99_run(90), Json::object()}),
       "insufficient_evidence",
       kBase80 +
           "1 of 1 measured runs. Verification evidence is incomplete (0 failed run(s), 1 run(s) with the "
           "sensor missing) - not enough evidence to classify, so no conclusion is drawn."},
      {"a single run", Json::array({p99_run(90)}), "insufficient_evidence",
       kBase80 +
           "1 of 1 measured runs. No verification reruns are available - not enough evidence to classify, so "
           "no conclusion is drawn."},
  };
  for (const Case& c : cases) {
    Json issue = only_issue(c.runs);
    EXPECT_EQ(issue["classification"], c.classification) << c.name;
    EXPECT_EQ(issue["reasoning"], c.reasoning) << c.name;
    // None of these cases discards a value, so the estimate is the plain median of the measured
    // runs; the basis text changes only when a spike is left out.
    EXPECT_EQ(issue["central_estimate"]["basis"], "median_of_measured_runs") << c.name;
    EXPECT_TRUE(issue["discarded_outliers"].empty()) << c.name;
  }
  Json consistent = only_issue(cases[0].runs);
  // The rate is 2 / 3 rounded to three decimals, and abnormal_runs holds zero-based positions in
  // the input list.
  EXPECT_EQ(consistent["repeat_rate"], 0.667);
  EXPECT_EQ(consistent["abnormal_runs"], parse("[0, 1]"));
  EXPECT_EQ(consistent["central_estimate"]["value"], 85.0);
  Json failed = only_issue(cases[4].runs);
  // Values keep one slot for each input run, with null for the failed one, so a position in values
  // still matches the run indices in the other lists.
  EXPECT_EQ(failed["values"], parse("[90.0, null]"));
  EXPECT_EQ(failed["failed_runs"], parse("[1]"));
  EXPECT_EQ(only_issue(cases[5].runs)["missing_runs"], parse("[1]"));
}

TEST(BenchmarkValidationRuns, AOneTimeSpikeLeavesTheCentralEstimateOnly) {
  // The median is 21 and the distances from it are 179, 1 and 0, so their median is 1 and the
  // first run stands far outside. With it left out, the estimate is (20 + 21) / 2 = 20.5.
  Json runs = Json::array({p99_run(200), p99_run(20), p99_run(21)});
  Json issue = only_issue(runs);
  EXPECT_EQ(issue["classification"], "likely_one_time_spike");
  EXPECT_EQ(issue["values"], parse("[200.0, 20.0, 21.0]"));
  EXPECT_EQ(issue["central_estimate"].dump(),
            R"({"value":20.5,"basis":"median_of_measured_runs_excluding_discarded"})");
  // Comparing the dumped text checks key order and number format as well as the values.
  EXPECT_EQ(
      issue["discarded_outliers"].dump(),
      R"([{"run":0,"value":200.0,"note":"excluded from the central estimate only - the raw run remains in )"
      R"(session history untouched"}])");
  // The statistics keep the spike.
  EXPECT_EQ(issue["stats"]["max"], 200.0);
  EXPECT_EQ(issue["stats"]["outlier_method"], "mad");
  EXPECT_EQ(issue["stats"]["outlier_runs"], parse("[0]"));
  EXPECT_EQ(issue["reasoning"],
            kBase80 +
                "1 of 3 measured runs. Exactly one run was abnormal, 2 clean reruns disagree with it, and a "
                "robust outlier test (mad) confirms the value is an outlier - most likely a one-time spike. "
                "It is excluded from the central estimate only; the raw run remains in history untouched.");
  std::vector<std::string> keys;
  // The field order is part of the expected answer, so the keys are collected in stored order and
  // not looked up one by one.
  for (auto it = issue.begin(); it != issue.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"metric",
                                            "classification",
                                            "threshold",
                                            "direction",
                                            "units",
                                            "thresholds_version",
                                            "threshold_spec",
                                            "values",
                                            "abnormal_runs",
                                            "abnormal_count",
                                            "clean_count",
                                            "measured_count",
                                            "missing_runs",
                                            "failed_runs",
                                            "repeat_rate",
                                            "stats",
                                            "central_estimate",
                                            "discarded_outliers",
                                            "reasoning",
                                            "attribution"}));
  EXPECT_EQ(issue["threshold_spec"], thresholds_table()["frametime_p99_ms"]);
}

TEST(BenchmarkValidationRuns, OnlyGatedCrossingsCountAsAbnormal) {
  // GPU usage is above its threshold of 98 in every run built here. The hitch and average frame
  // rate stay fixed, so the p99 argument alone decides whether a run also shows degraded frames.
  auto gpu_run = [](double p99) {
    Json run = frame_run(parse(R"({"biggest_hitch_ms": 40.0, "fps_avg": 90.0})"));
    run["presentmon"]["frametime_p99_ms"] = p99;
    add_stage_reading(run, "load", "gpu_3d_pct", 99.0);
    return run;
  };
  Json e = evaluate_runs(Json::array({gpu_run(90), gpu_run(20), gpu_run(95)}));
  // This has to stop the test on failure, because the next line takes the GPU issue by its
  // position behind the frametime one.
  ASSERT_EQ(e["abnormal_metrics"], parse(R"(["frametime_p99_ms", "gpu_saturation_pct"])"));
  const Json& gpu = e["issues"][1];
  EXPECT_EQ(gpu["classification"], "consistent");
  // Run 1 crosses the usage threshold but has a p99 of only 20 ms, so it counts as clean. Two of
  // three runs remain, which still reaches the two-thirds rate.
  EXPECT_EQ(gpu["abnormal_runs"], parse("[0, 2]"));
  EXPECT_EQ(gpu["clean_count"], 1);
  // rfind with position 0 returns 0 only when the text begins with the given string, so this is a
  // prefix test; the sentence after it is left free. The reasoning reports both numbers, three
  // crossings and two abnormal runs.
  EXPECT_EQ(
      gpu["reasoning"].get<std::string>().rfind(
          "'GPU saturation with degraded frames' was at or above the v2 threshold (98.0 %) in 3 of 3 "
          "measured "
          "runs. The same-run companion evidence this metric requires was present in 2 of those runs, so 2 "
          "run(s) count as abnormal. The abnormal rate",
          0),
      0u)
      << gpu["reasoning"];
  // There is one entry for each run in input order, and a crossing that does not count states why.
  EXPECT_EQ(gpu["companion_evidence"],
            Json::array(
                {"frame degradation measured in the same run (frametime_p99_ms 90.0 ms crossed 80.0)",
                 "no frame degradation or measured GPU-bound problem in the same run - high GPU usage alone "
                 "is normal",
                 "frame degradation measured in the same run (frametime_p99_ms 95.0 ms crossed 80.0)"}));
  EXPECT_EQ(gpu["attribution"].dump(), R"({"device":"gpu","stage":"load"})");

  // Crossing only without the same-run evidence, or never crossing, is no issue.
  Json clean = evaluate_runs(Json::array({gpu_run(20), gpu_run(30)}));
  EXPECT_TRUE(clean["ok"]);
  EXPECT_TRUE(clean["issues"].empty());
  EXPECT_TRUE(clean["abnormal_metrics"].empty());
}

TEST(BenchmarkValidationRuns, AttributionGoesOnlyAsFarAsTheObservationsDo) {
  // A null identity leaves the field out entirely, which is a different case from a malformed one.
  auto captured = [](const char* identity) {
    Json run = p99_run(90);
    run["process"] = "game.exe";
    if (identity) run["process_identity"] = parse(identity);
    return run;
  };
  // Process and identity are both named because the two abnormal runs agree on them.
  Json pinned = only_issue(Json::array({captured("[4242, 133.5]"), captured("[4242, 133.5]")}));
  EXPECT_EQ(pinned["attribution"].dump(),
            R"({"stage":"presentmon_capture","process":"game.exe","pid_identity":[4242,133.5]})");
  // A missing identity, a different first number, a single element and a non-numeric second
  // element all have the same effect: the identity is dropped while the process name, on which the
  // runs still agree, stays. The explicit vector type is needed because a braced list mixing
  // nullptr and strings has no type to deduce.
  for (const char* other : std::vector<const char*>{nullptr, "[4243, 133.5]", "[4242]", "[4242, \"x\"]"}) {
    Json issue = only_issue(Json::array({captured("[4242, 133.5]"), captured(other)}));
    EXPECT_EQ(issue["attribution"].dump(), R"({"stage":"presentmon_capture","process":"game.exe"})")
        << (other ? other : "none");
  }
  Json other_game = captured("[4242, 133.5]");
  other_game["process"] = "other.exe";
  // When the process names differ, neither name is reported and only the capture stage is left.
  EXPECT_EQ(only_issue(Json::array({captured("[4242, 133.5]"), other_game}))["attribution"].dump(),
            R"({"stage":"presentmon_capture"})");

  // The dominant CPU consumer is named for the CPU row, unless it was excluded.
  auto busy = [](const char* top, const char* excluded) {
    Json run = Json::object();
    add_stage_reading(run, "load", "cpu_pct", 97.0);
    run["observer"]["top_processes"] = parse(top);
    if (excluded) run["observer"]["exclusions"] = parse(excluded);
    return run;
  };
  const char* encoder =
      R"([{"name": "Encoder.exe", "cpu_pct_mean": 60.0}, {"name": "a.exe", "cpu_pct_mean": 30.0}])";
  struct Case {
    const char* top;
    const char* excluded;
    const char* attribution;
  };
  // At 60 against 30, exactly double, the first process is named; at 60 against 31 it is not. A
  // lone process at 39.9 is too small to name, however far it leads. The exclusion matches despite
  // the spaces and different letter case, and an entry with an empty name is passed over even at
  // 90.
  const Case cases[] = {
      {encoder, nullptr, R"({"device":"cpu","stage":"load","process":"Encoder.exe"})"},
      {encoder, R"({"resource_excluded": [" encoder.EXE "]})", R"({"device":"cpu","stage":"load"})"},
      {R"([{"name": "Encoder.exe", "cpu_pct_mean": 60.0}, {"name": "a.exe", "cpu_pct_mean": 31.0}])", nullptr,
       R"({"device":"cpu","stage":"load"})"},
      {R"([{"name": "Encoder.exe", "cpu_pct_mean": 39.9}])", nullptr, R"({"device":"cpu","stage":"load"})"},
      {R"([{"name": "", "cpu_pct_mean": 90}])", nullptr, R"({"device":"cpu","stage":"load"})"},
  };
  for (const Case& c : cases) {
    Json e = evaluate_runs(Json::array({busy(c.top, c.excluded), busy(c.top, c.excluded)}));
    // The CPU row must be the only issue, since the attribution is read from position 0.
    ASSERT_EQ(e["abnormal_metrics"], parse(R"(["cpu_sustained_pct"])")) << c.top;
    EXPECT_EQ(e["issues"][0]["attribution"].dump(), c.attribution) << c.top;
  }
  // A different stage in each abnormal run names none.
  Json early = busy(encoder, nullptr);
  // The second run crosses the same threshold in another stage and is given no process list here,
  // so the stage and the encoder's name both disappear and just the device remains.
  Json late = Json::object();
  add_stage_reading(late, "late", "cpu_pct", 97.0);
  EXPECT_EQ(evaluate_runs(Json::array({early, late}))["issues"][0]["attribution"].dump(),
            R"({"device":"cpu"})");
}

TEST(BenchmarkValidationRuns, EveryEvaluationIsDiagnosisOnlyAndCarriesNoGain) {
  // One run that sets off three metrics at once: a p99 of 90 ms, CPU usage of 97 %, and a clock at
  // 1000 of 4000 MHz, which is a drop of 75 %.
  Json run = p99_run(90);
  add_stage_reading(run, "load", "cpu_pct", 97.0);
  run["observer"]["exclusions"] = parse(R"({"contamination": [{"stage": "load", "metric": "cpu_pct",
                                            "coverage": 0.5, "reason": "low"}]})");
  run["benchmark"] = parse(R"({"cpu_freq_mhz": 1000, "cpu_freq_max_mhz": 4000})");
  // The failed run sits in the middle so that the run numbers below have to be input positions:
  // the usable runs are 0 and 2, not 0 and 1.
  Json e = evaluate_runs(Json::array({run, failed_run(), run}));
  EXPECT_EQ(e["evidence_use"], "diagnosis_only");
  EXPECT_EQ(e["note"], EVALUATION_NOTE);
  EXPECT_EQ(e["runs_total"], 3);
  EXPECT_EQ(e["failed_runs"], parse("[1]"));
  EXPECT_EQ(e["abnormal_metrics"],
            parse(R"(["frametime_p99_ms", "cpu_sustained_pct", "cpu_clock_drop_pct"])"));
  const Json& cpu = e["issues"][1];
  // The contamination entries are copied from each abnormal run with its position added, so the
  // same entry appears twice with different run numbers.
  EXPECT_EQ(cpu["exclusion_contamination"].dump(),
            R"([{"stage":"load","metric":"cpu_pct","coverage":0.5,"reason":"low","run":0},)"
            R"({"stage":"load","metric":"cpu_pct","coverage":0.5,"reason":"low","run":2}])");
  const Json& drop = e["issues"][2];
  // The clock drop relies on the CPU load as companion evidence, so the contamination of that
  // reading is carried over to this issue under a key of its own, and the evidence text marks the
  // load figure as raw.
  EXPECT_EQ(drop["companion_exclusion_contamination"][1]["run"], 2);
  EXPECT_NE(drop["companion_evidence"][0].get<std::string>().find("[load figure is RAW observer data"),
            std::string::npos);

  // No field of gain, improvement or delta anywhere in the answer.
  std::function<void(const Json&)> walk = [&](const Json& v) {
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) {
        for (const char* word : {"gain", "improve", "delta"})
          EXPECT_EQ(it.key().find(word), std::string::npos) << it.key();
        walk(*it);
      }
    if (v.is_array())
      for (const Json& x : v) walk(x);
  };
  walk(e);

  // An object that wraps a list is refused with a reason, while an empty list is a valid request
  // that has no issues. The refusal still carries an empty issues array and the thresholds
  // version, so a reader can go through issues in both cases.
  Json refused = evaluate_runs(parse(R"({"runs": []})"));
  EXPECT_EQ(refused.dump(), R"({"ok":false,"reason":"runs_not_a_list","issues":[],"thresholds_version":2})");
  Json empty = evaluate_runs(Json::array());
  EXPECT_TRUE(empty["ok"]);
  EXPECT_TRUE(empty["issues"].empty());
}

}  // namespace
}  // namespace tavrin::capture::benchmark_validation
