// The bottleneck classifier: two independent signals before any score,
// missing signals lowering coverage instead of failing, contraindications
// halving, and a primary only with confidence and a clear lead.
#include "capture/bottleneck_classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::capture::bottleneck_classifier {
namespace {

// Finds a class by name, since its index in ranked moves with its score and with ties. The result
// is a reference into c, so keep the classification in a variable for as long as the reference is
// used.
const RankedClass& of(const BottleneckClassification& c, const std::string& name) {
  const auto it =
      std::find_if(c.ranked.begin(), c.ranked.end(), [&](const RankedClass& r) { return r.name == name; });
  EXPECT_NE(it, c.ranked.end()) << name;
  return *it;
}

// Absent input is an answer and not an error: the classes still appear, at zero, with a reason.
// With equal scores the order falls back to the name, which keeps the ranking stable.
TEST(BottleneckClassifier, NoSignalsScoreNothingRankAlphabeticallyAndNameNoPrimary) {
  // A null and an array hold no named signals, so they must give the same result as an empty
  // object.
  for (const Json& signals : {Json::object(), Json(), Json::array()}) {
    const BottleneckClassification c = classify(signals);
    ASSERT_EQ(c.ranked.size(), CLASSES.size());
    std::vector<std::string> names;
    for (const RankedClass& r : c.ranked) {
      names.push_back(r.name);
      EXPECT_EQ(r.score, 0.0);
      EXPECT_EQ(r.coverage, 0.0);
      // Two classes wait on an adapter. Without it, the adapter itself is reported as the one
      // missing signal, and a reason of their own replaces the general one.
      if (r.name == "shader_compilation") {
        EXPECT_EQ(r.missing_signals, std::vector<std::string>{"supported game/engine shader adapter"});
        EXPECT_EQ(*r.reason,
                  "no supported game/engine adapter — shader compilation cannot be identified from "
                  "generic counters, so it stays unknown rather than being inferred from CPU spikes");
      } else if (r.name == "network") {
        EXPECT_EQ(r.missing_signals, std::vector<std::string>{"per-connection path statistics"});
        EXPECT_EQ(*r.reason,
                  "no documented per-connection statistic or supported game adapter — ICMP to a "
                  "third-party host is not game latency, so network stays unknown");
      } else {
        EXPECT_EQ(*r.reason, "no supporting evidence");
      }
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(c.primary, "unknown_or_mixed");
    EXPECT_TRUE(c.supported_classes.empty());
    EXPECT_EQ(c.coverage, 0.0);
    EXPECT_EQ(c.reasons, std::vector<std::string>{"no class gathered enough independent evidence"});
    EXPECT_EQ(c.explanation,
              "no primary bottleneck identified (no class gathered enough independent evidence)");
  }
}

// One reading shows up in two places: as evidence for gpu_bound and as a contraindication for
// cpu_bound. It still scores nothing, since a score needs two passing signals.
TEST(BottleneckClassifier, OneExtremeReadingNamesNothing) {
  const BottleneckClassification c = classify({{"gpu_busy_ratio", 0.99}});
  const RankedClass& gpu = of(c, "gpu_bound");
  ASSERT_EQ(gpu.evidence.size(), 1u);
  EXPECT_EQ(gpu.evidence[0].signal, "gpu_busy_ratio");
  EXPECT_EQ(gpu.evidence[0].detail, "GPU busy for nearly the entire frame");
  EXPECT_EQ(gpu.score, 0.0);
  EXPECT_EQ(*gpu.reason, "needs 2 independent signals, found 1");
  // One of the three gpu_bound signals was given, so coverage is 1 / 3, rounded to four decimals;
  // the exact comparison relies on that rounding.
  EXPECT_EQ(gpu.coverage, 0.3333);
  const RankedClass& cpu = of(c, "cpu_bound");
  ASSERT_EQ(cpu.contraindications.size(), 1u);
  EXPECT_EQ(cpu.contraindications[0].note,
            "GPU was busy nearly the whole frame, which contradicts CPU-bound");
  EXPECT_EQ(c.primary, "unknown_or_mixed");
}

TEST(BottleneckClassifier, ThreeGpuSignalsNamePrimaryAndAWaitHalvesIt) {
  Json s = {{"gpu_busy_ratio", 0.95}, {"gpu_bound_frac", 0.85}, {"gpu_time_ms", 12}};
  const BottleneckClassification c = classify(s);
  EXPECT_EQ(c.primary, "gpu_bound");
  EXPECT_EQ(c.confidence, 1.0);
  EXPECT_EQ(c.margin, 1.0);
  // The other classes stand at 0.0, so the first of them by name is the runner-up and the margin
  // is 1.0 - 0.0.
  EXPECT_EQ(c.runner_up, "background_interference");
  EXPECT_TRUE(c.reasons.empty());
  EXPECT_EQ(c.supported_classes, std::vector<std::string>{"gpu_bound"});
  EXPECT_EQ(c.coverage, 1.0);
  EXPECT_EQ(c.explanation,
            "gpu_bound at 1.00 on 3 signals (gpu_busy_ratio, gpu_bound_frac, gpu_time_ms); 100% "
            "signal coverage; 1.00 ahead of background_interference");

  // The added wait contradicts gpu_bound without removing its evidence: 1.0 is halved to 0.5,
  // which falls under the 0.60 minimum. The class is then named only as the best candidate.
  s["gpu_wait_ms"] = 4.0;
  const BottleneckClassification halved = classify(s);
  EXPECT_EQ(of(halved, "gpu_bound").score, 0.5);
  EXPECT_EQ(halved.primary, "unknown_or_mixed");
  EXPECT_EQ(halved.reasons, std::vector<std::string>{"best score 0.50 below the 0.60 minimum"});
  EXPECT_EQ(halved.explanation,
            "no primary bottleneck identified (best score 0.50 below the 0.60 minimum); best "
            "candidate was gpu_bound at 0.50");
}

// The expected scores are passing / total times present / total, halved by a contraindication. Two
// of three passing give 2/3 × 2/3 = 0.4444 with the third absent, but 2/3 × 1 = 0.6667 with the
// third present and failing. Three of four give 3/4 × 3/4 = 0.5625, or 0.75 once the fourth is
// read. The thermal case is 2/3 × 1 × 1/2 = 0.3333.
TEST(BottleneckClassifier, CoverageScalesTheScore) {
  struct Case {
    const char* what;
    Json signals;
    const char* name;
    double score;
  };
  const std::vector<Case> cases = {
      {"two of three passing, third missing",
       {{"commit_pct", 95.0}, {"hard_faults_per_s", 300.0}},
       "memory_pressure",
       0.4444},
      {"two of three passing, third present and failing",
       {{"commit_pct", 95.0}, {"hard_faults_per_s", 300.0}, {"paging_io_mb_s", 1.0}},
       "memory_pressure",
       0.6667},
      {"a text counts as missing",
       {{"commit_pct", 95.0}, {"hard_faults_per_s", 300.0}, {"paging_io_mb_s", "lots"}},
       "memory_pressure",
       0.4444},
      {"a truth value counts as missing",
       {{"commit_pct", 95.0}, {"hard_faults_per_s", 300.0}, {"paging_io_mb_s", true}},
       "memory_pressure",
       0.4444},
      {"cpu three of four present and passing",
       {{"gpu_busy_ratio", 0.5}, {"gpu_wait_ms", 2.0}, {"cpu_core_max_pct", 95.0}},
       "cpu_bound",
       0.5625},
      {"cpu four present, three passing",
       {{"gpu_busy_ratio", 0.5},
        {"gpu_wait_ms", 2.0},
        {"cpu_core_max_pct", 95.0},
        {"scheduler_pressure", 0.2}},
       "cpu_bound",
       0.75},
      {"shader adapter absent",
       {{"shader_compile_events", 3}, {"shader_compile_ms", 40}},
       "shader_compilation",
       0.0},
      {"thermal contraindication fires without heat",
       {{"cpu_temp_c", 96.0}, {"gpu_temp_c", 90.0}, {"clock_reduction_pct", 0.5}},
       "thermal",
       0.3333},
  };
  for (const Case& k : cases) {
    const BottleneckClassification c = classify(k.signals);
    EXPECT_EQ(of(c, k.name).score, k.score) << k.what;
  }
  // The absent reading alone decides the verdict: 0.4444 is under 0.60, while the same two passing
  // readings with a failing third reach 0.6667 and name the class.
  const BottleneckClassification partial = classify(cases[0].signals);
  EXPECT_EQ(of(partial, "memory_pressure").missing_signals, std::vector<std::string>{"paging_io_mb_s"});
  EXPECT_EQ(partial.primary, "unknown_or_mixed");
  EXPECT_EQ(classify(cases[1].signals).primary, "memory_pressure");
}

// Both classes reach 1.0 from three passing signals each, so the lead is 0.0. Full confidence is
// not enough for a primary; the name settles only the order of the tied pair.
TEST(BottleneckClassifier, TwoClassesAtTheTopTieAlphabeticallyWithoutPrimary) {
  const BottleneckClassification c = classify({{"gpu_busy_ratio", 0.95},
                                               {"gpu_bound_frac", 0.85},
                                               {"gpu_time_ms", 12},
                                               {"commit_pct", 95.0},
                                               {"hard_faults_per_s", 300.0},
                                               {"paging_io_mb_s", 9.0}});
  EXPECT_EQ(c.ranked[0].name, "gpu_bound");
  EXPECT_EQ(c.ranked[1].name, "memory_pressure");
  EXPECT_EQ(c.margin, 0.0);
  EXPECT_EQ(c.primary, "unknown_or_mixed");
  EXPECT_EQ(c.reasons,
            std::vector<std::string>{"margin 0.00 over the runner-up (memory_pressure) is below 0.15"});
}

// An adapter is declared by the truth value true. With the number 1 the same two passing signals
// stay at 0.0.
TEST(BottleneckClassifier, AdaptersCountOnlyWhenTrue) {
  const Json s = {{"shader_compile_events", 3}, {"shader_compile_ms", 40}};
  const BottleneckClassification with = classify(s, {{"shader", true}});
  const BottleneckClassification counted = classify(s, {{"shader", 1}});
  EXPECT_EQ(of(with, "shader_compilation").score, 1.0);
  EXPECT_EQ(of(counted, "shader_compilation").score, 0.0);
  // The classification converts to Json here: the name is written under the key class, and an
  // absent reason becomes null rather than being left out.
  Json out = classify(s, {{"shader", true}});
  EXPECT_EQ(out["schema"], 1);
  EXPECT_EQ(out["primary"], "shader_compilation");
  EXPECT_EQ(out["ranked"][0]["class"], "shader_compilation");
  EXPECT_EQ(out["ranked"][0]["evidence_count"], 2);
  EXPECT_TRUE(out["ranked"][0]["reason"].is_null());
}

}  // namespace
}  // namespace tavrin::capture::bottleneck_classifier
