// Suspend probes: the paired analysis and its verdicts, the cadence and the
// counterbalanced order of a block, and the Student-t table, which benchmark
// validation's paired effect takes its critical values from.
#include "learn/suspend_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/benchmark_validation.h"

namespace tavrin::learn::suspend_probe {
namespace {

// Pairs with these deltas over a control of 60 FPS, alternating the order.
Json pairs_of(const std::vector<double>& deltas) {
  Json pairs = Json::array();
  // The first pair is treatment-first and the order flips after each one, so six deltas give the
  // balance of three and three expected below.
  bool first = true;
  for (double d : deltas) {
    Json p = Json::object();
    p["control"] = 60.0;
    p["treatment"] = 60.0 + d;
    p["treatment_first"] = first;
    first = !first;
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// The verdict depends on where the whole interval lies relative to one FPS either way. A low end
// of 1.54 is an improvement and a high end of -2.34 a regression, -0.15 to 0.25 stays inside the
// band and means no effect, and -0.47 to 1.80 crosses its edge, so measuring goes on.
TEST(SuspendProbeAnalyze, VerdictsFollowTheIntervalAgainstOneFps) {
  struct Case {
    std::vector<double> deltas;
    const char* verdict;
    double mean;
    double low;
    double high;
    std::string summary;
  };
  // For deltas 1 to 6 the mean is 3.5 and the standard error about 0.764. Five degrees of freedom
  // give a critical value of 2.571, hence a half width of about 1.96 and an interval of 1.54 to
  // 5.46.
  const Case cases[] = {
      {{2, 2, 2, 2, 2, 2},
       "measured_improvement",
       2.0,
       2.0,
       2.0,
       "suspending the app: measured +2.0 FPS on 1%-lows (95% CI +2.0..+2.0) over 6 counterbalanced pairs"},
      {{1, 2, 3, 4, 5, 6},
       "measured_improvement",
       3.5,
       1.54,
       5.46,
       "suspending the app: measured +3.5 FPS on 1%-lows (95% CI +1.5..+5.5) over 6 counterbalanced pairs"},
      {{-1, 0, 1, 2, 0.5, 1.5},
       "learning",
       0.67,
       -0.47,
       1.80,
       "measuring the app: inconclusive after 6 pairs (+0.7 FPS, 95% CI -0.5..+1.8 — too wide to call) — "
       "still "
       "measuring"},
      {{0.2, -0.1, 0.1, 0.0, 0.3, -0.2},
       "no_measured_effect",
       0.05,
       -0.15,
       0.25,
       "suspending the app: no measured effect on 1%-lows (+0.1 FPS, 95% CI -0.1..+0.2) over 6 pairs"},
      {{-3, -3, -4, -2, -3, -3},
       "measured_regression",
       -3.0,
       -3.66,
       -2.34,
       "suspending the app MEASURABLY HURT 1%-lows: -3.0 FPS (95% CI -3.7..-2.3) over 6 pairs — do not "
       "suspend"},
  };
  for (const Case& c : cases) {
    Json r = analyze(pairs_of(c.deltas));
    EXPECT_EQ(r["verdict"], c.verdict) << c.summary;
    // The figures are already rounded to two decimals in the result, so they can be compared with
    // short literals. The summary shows one decimal: a low end of 1.54 reads +1.5 there.
    EXPECT_DOUBLE_EQ(r["delta_mean"].get<double>(), c.mean) << c.summary;
    EXPECT_DOUBLE_EQ(r["ci_low"].get<double>(), c.low) << c.summary;
    EXPECT_DOUBLE_EQ(r["ci_high"].get<double>(), c.high) << c.summary;
    EXPECT_EQ(r["summary"], c.summary);
    EXPECT_EQ(r["order_balance"], Json::array({3, 3}));
  }
  // Five pairs, however large, are still learning.
  Json five = analyze(pairs_of({40, 41, 42, 43, 44}), "Discord.exe");
  // The mean here is 42 FPS with little spread, yet the number of pairs is a gate of its own that
  // effect size cannot get past.
  EXPECT_EQ(five["verdict"], "learning");
  EXPECT_EQ(five["summary"], "measuring Discord.exe: 5 counterbalanced pair(s) so far (need 6) — learning");
  EXPECT_EQ(five["hog"], "Discord.exe");
}

TEST(SuspendProbeAnalyze, EmptyAndUnusablePairsAreLearningAndCounted) {
  Json empty = analyze(Json::array());
  // Comparing the dumped text pins the order of the keys as well as the values, and shows that
  // missing bounds are null while the mean and spread are 0.0.
  EXPECT_EQ(empty.dump(),
            R"({"hog":null,"metric":"fps_p1","ci_level":0.95,"n_pairs":0,"dropped":0,"delta_mean":0.0,)"
            R"("delta_sd":0.0,"delta_se":0.0,"ci_low":null,"ci_high":null,"treatment_first_mean":null,)"
            R"("control_first_mean":null,"order_balance":[0,0],"verdict":"learning",)"
            R"("summary":"no usable probe pairs yet — learning"})");
  // Input that is not an array is treated as having no pairs; it does not throw.
  EXPECT_EQ(analyze(Json::object())["n_pairs"], 0);

  Json pairs = Json::parse(R"([
      {"control": 0, "treatment": 60},
      {"control": 60, "treatment": -1},
      {"control": "60", "treatment": 61},
      {"control": true, "treatment": 61},
      {"control": 60},
      7,
      {"control": 60, "treatment": 63.5}])");
  // JSON text has no infinity, so this pair is built in code. It goes in front to show that a bad
  // first entry does not stop the later ones from being read.
  Json endless = Json::object();
  endless["control"] = 60.0;
  endless["treatment"] = std::numeric_limits<double>::infinity();
  pairs.insert(pairs.begin(), endless);
  Json r = analyze(pairs, std::nullopt, "fps_avg");
  EXPECT_EQ(r["n_pairs"], 1);
  // Six entries of the parsed list are unusable and the infinite one makes seven. Only the last
  // pair, 60 against 63.5, counts.
  EXPECT_EQ(r["dropped"], 7);
  EXPECT_EQ(r["metric"], "fps_avg");
  EXPECT_EQ(r["verdict"], "learning");
  // One difference has no spread to estimate, so the bounds are null although the mean of 3.5 is
  // known.
  EXPECT_TRUE(r["ci_low"].is_null());
  EXPECT_TRUE(r["ci_high"].is_null());
  EXPECT_EQ(r["delta_mean"], 3.5);
  // A pair without treatment_first counts as control-first.
  EXPECT_EQ(r["order_balance"], Json::array({0, 1}));
  EXPECT_TRUE(r["treatment_first_mean"].is_null());
  EXPECT_EQ(r["control_first_mean"], 3.5);
  EXPECT_EQ(r["summary"], "measuring the app: 1 counterbalanced pair(s) so far (need 6) — learning");
}

TEST(SuspendProbeScheduler, CadenceAndCounterbalancedOrder) {
  ProbeScheduler fixed(6, 250.0, 0.0, Generator(7));
  // With zero jitter the gap is exactly the minimum, which makes the due times below exact.
  EXPECT_EQ(fixed.gap(), 250.0);
  // Without an earlier probe the next one is due at once. Otherwise it is due from last plus gap
  // onward, end included: 1000 plus 250 gives 1250.
  EXPECT_TRUE(fixed.due(0.0, std::nullopt));
  EXPECT_FALSE(fixed.due(1249.9, 1000.0));
  EXPECT_TRUE(fixed.due(1250.0, 1000.0));

  ProbeScheduler s(4, PROBE_MIN_GAP_S, PROBE_JITTER_S, Generator(42));
  // The gap is drawn once and held until reroll, so the loop has to reroll to see new draws.
  // Jitter only lengthens the gap: it is never below 180 and stays under 300.
  for (int i = 0; i < 50; ++i) {
    EXPECT_GE(s.gap(), 180.0);
    EXPECT_LT(s.gap(), 300.0);
    s.reroll();
  }
  bool saw_odd_true = false, saw_odd_false = false;
  for (int i = 0; i < 40; ++i) {
    std::vector<bool> four = s.counterbalanced_order();
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(std::count(four.begin(), four.end(), true), 2);
    // A fractional size is cut down, so 5.9 gives five slots. Five cannot be split evenly, so
    // treatment gets two or three of them, and the loop must see both outcomes so that neither arm
    // is favoured for good.
    std::vector<bool> five = s.counterbalanced_order(5.9);
    ASSERT_EQ(five.size(), 5u);
    const auto heads = std::count(five.begin(), five.end(), true);
    EXPECT_TRUE(heads == 2 || heads == 3);
    (heads == 3 ? saw_odd_true : saw_odd_false) = true;
  }
  EXPECT_TRUE(saw_odd_true && saw_odd_false);
  // Sizes below one are raised to one, so a block is never empty.
  EXPECT_EQ(s.counterbalanced_order(0).size(), 1u);
  EXPECT_EQ(s.counterbalanced_order(-3).size(), 1u);

  // The same seed deals the same blocks.
  ProbeScheduler a(8, 180, 120, Generator(5)), b(8, 180, 120, Generator(5));
  // Both schedulers must make the same calls in the same order, because any extra draw would put
  // one generator ahead of the other.
  EXPECT_EQ(a.gap(), b.gap());
  EXPECT_EQ(a.counterbalanced_order(), b.counterbalanced_order());
  // The number of pairs follows the same rule as the block size: cut to a whole number, then at
  // least one. A negative jitter becomes zero.
  EXPECT_EQ(ProbeScheduler(0.5).pairs(), 1);
  EXPECT_EQ(ProbeScheduler(7.8).pairs(), 7);
  EXPECT_EQ(ProbeScheduler(6, 180, -5).jitter_s(), 0.0);
}

TEST(SuspendProbeTable, CriticalValuesTakeTheNextLowerRow) {
  // Without a positive number of degrees of freedom there is no critical value. Infinity stands
  // for that, so no finite interval can come out of it.
  EXPECT_TRUE(std::isinf(t_crit_95(0)));
  EXPECT_TRUE(std::isinf(t_crit_95(-4)));
  // Between two rows the lower one applies, so 21 uses the value for 20 and 39 the value for 30.
  // Critical values fall as the degrees grow, so this can widen an interval but never narrow it.
  // The last row starts at exactly 100000.
  const std::pair<long long, double> cases[] = {
      {1, 12.706}, {5, 2.571}, {20, 2.086}, {21, 2.086}, {30, 2.042},   {35, 2.042},    {39, 2.042},
      {60, 2.0},   {100, 2.0}, {120, 1.98}, {500, 1.98}, {99999, 1.98}, {100000, 1.96}, {100001, 1.96}};
  for (const auto& [df, value] : cases) EXPECT_EQ(t_crit_95(df), value) << df;
}

TEST(SuspendProbeTable, ServesThePairedEffectOfBenchmarkValidation) {
  namespace bv = capture::benchmark_validation;
  // These arms differ by 1 to 6 FPS, the same deltas that go to analyze below, so both routes must
  // reach the same interval.
  Json treatment = Json::array({61, 62, 63, 64, 65, 66});
  Json control = Json::array({60, 60, 60, 60, 60, 60});
  Json effect = bv::paired_effect(treatment, control, 3, t_crit_95);
  Json probe = analyze(pairs_of({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(effect["direction"], "improvement");
  // paired_effect returns unrounded bounds while analyze rounds to two decimals, so its side is
  // rounded here before comparing.
  EXPECT_DOUBLE_EQ(std::round(effect["ci_low"].get<double>() * 100) / 100, probe["ci_low"].get<double>());
  EXPECT_DOUBLE_EQ(std::round(effect["ci_high"].get<double>() * 100) / 100, probe["ci_high"].get<double>());
  // One pair leaves zero degrees of freedom, for which t_crit_95 answers infinity. That is
  // reported as a reason.
  EXPECT_EQ(bv::paired_effect(Json::array({5}), Json::array({3}), 1, t_crit_95)["reason"],
            "no_critical_value");
}

}  // namespace
}  // namespace tavrin::learn::suspend_probe
