// Benchmark validation's small statistics: cross-run figures withheld below
// their support, outlier calls only where the count supports a method, and
// the paired effect of a treatment against a control.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/benchmark_validation.h"
#include "core/json_text.h"
#include "support/validation_runs.h"

namespace tavrin::capture::benchmark_validation {
namespace {

using tavrin::testing::validation_runs::parse;

// A few rows of the two-sided 95 % table, enough for these arms.
double t_table(long long df) {
  // Looked up by degrees of freedom, pairs minus one. Zero degrees gives infinity, so a single
  // pair has no usable critical value, and anything past 3 gets a flat 2.0.
  switch (df) {
    case 1:
      return 12.706;
    case 2:
      return 4.303;
    case 3:
      return 3.182;
    default:
      return df < 1 ? std::numeric_limits<double>::infinity() : 2.0;
  }
}

// Non-numeric and non-finite entries are dropped before anything is computed. If none remain there
// is no summary at all, and a figure the count cannot support is null rather than a guess.
TEST(BenchmarkValidationStats, CrossRunStatsWithholdFiguresBelowTheirSupport) {
  // Three equal values give zero spread in both the population and sample forms, while p90 and p95
  // stay null. Comparing the dump also fixes the order of the keys.
  std::optional<Json> same = cross_run_stats(parse("[3, 3, 3]"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->dump(),
            R"({"n":3,"mean":3.0,"median":3.0,"min":3.0,"max":3.0,"p90":null,"p95":null,)"
            R"("variance_population":0.0,"stddev_population":0.0,"variance_sample":0.0,"stddev_sample":0.0,)"
            R"("mad":0.0})");
  // Built in code because JSON text has no way to write NaN or infinity.
  Json only_nan =
      Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
  EXPECT_FALSE(cross_run_stats(only_nan));
  EXPECT_FALSE(cross_run_stats(parse("[]")));
  EXPECT_FALSE(cross_run_stats(parse(R"([true, "4", null])")));
  EXPECT_FALSE(cross_run_stats(parse("{}")));

  // Nearest rank: the 9th of 10 values and the 19th of 20, never the maximum.
  std::optional<Json> ten = series_summary(parse("[10, 1, 9, 2, 8, 3, 7, 4, 6, 5]"));
  // The rank is the count times the percentile, rounded up: 0.9 x 10 gives the 9th value. For p95,
  // 9.5 rounds up to the 10th, which is the maximum, so it is withheld.
  EXPECT_EQ((*ten)["p90"], 9.0);
  EXPECT_TRUE((*ten)["p95"].is_null());
  EXPECT_EQ((*ten)["median"], 5.5);
  // Filled in descending order, so the percentiles are right only if the values are sorted first.
  Json twenty = Json::array();
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ((*cross_run_stats(twenty))["p95"], 19.0);
  EXPECT_EQ((*cross_run_stats(twenty))["p90"], 18.0);

  // Only 1, 2 and 4 count. The mean is 7/3, rounded to 2.333. The squared deviations add up to
  // 4.667, which gives 1.556 over n and 2.333 over n - 1. The distances from the median 2 are 1, 0
  // and 2, so the mad is 1.
  std::optional<Json> mixed = cross_run_stats(parse(R"([1, null, "x", 2, false, 4])"));
  EXPECT_EQ((*mixed)["n"], 3);
  EXPECT_EQ((*mixed)["mean"], 2.333);
  EXPECT_EQ((*mixed)["variance_population"], 1.556);
  EXPECT_EQ((*mixed)["variance_sample"], 2.333);
  EXPECT_EQ((*mixed)["mad"], 1.0);
  // With one value the sample forms would divide by n - 1 = 0, so they are null, while the
  // population variance is a true 0.
  std::optional<Json> one = cross_run_stats(parse("[7.5]"));
  EXPECT_TRUE((*one)["variance_sample"].is_null());
  EXPECT_TRUE((*one)["stddev_sample"].is_null());
  EXPECT_EQ((*one)["variance_population"], 0.0);
}

// Fewer than three measured values name no method, three use the mad, and the eight-value list
// uses Tukey fences. Whatever the method, a value must also deviate by more than the floor.
TEST(BenchmarkValidationStats, OutliersNeedAMethodTheCountSupportsAndADeviationPastTheFloor) {
  struct Case {
    const char* values;
    double floor;
    const char* report;
  };
  // In [10, 10, 50] the mad is 0 and 50 lies 40 from the median, so a floor of 1 flags it and a
  // floor of 45 does not. A floor of -5 must not flag the two 10s, which deviate by 0. The fences
  // 8.5 and 12.5 fit quartiles of 10 and 11 with 1.5 times their distance, and a floor of 95
  // exceeds even the gap between 100 and the smallest value.
  const Case cases[] = {
      {"[10, 20]", 0,
       R"x({"method":null,"outliers":[],"reason":"outlier methods need at least 3 measured values (have 2)"})x"},
      {R"([10, null, "x"])", 0,
       R"x({"method":null,"outliers":[],"reason":"outlier methods need at least 3 measured values (have 1)"})x"},
      {"[10, 10, 50]", 1, R"({"method":"mad","outliers":[2],"reason":"","mad":0.0})"},
      {"[10, 10, 50]", 45, R"({"method":"mad","outliers":[],"reason":"","mad":0.0})"},
      {"[10, 11, 40]", 0, R"({"method":"mad","outliers":[2],"reason":"","mad":1.0})"},
      {"[10, 20, 30]", 0, R"({"method":"mad","outliers":[],"reason":"","mad":10.0})"},
      // Absent entries keep their places: indices refer to the input list.
      {R"([10, null, 10, "x", 50])", 1, R"({"method":"mad","outliers":[4],"reason":"","mad":0.0})"},
      {"[10, 10, 50]", -5, R"({"method":"mad","outliers":[2],"reason":"","mad":0.0})"},
      {"[9, 10, 10, 11, 12, 10, 11, 100]", 0,
       R"({"method":"tukey_iqr","outliers":[7],"reason":"","fences":[8.5,12.5]})"},
      {"[9, 10, 10, 11, 12, 10, 11, 100]", 95,
       R"({"method":"tukey_iqr","outliers":[],"reason":"","fences":[8.5,12.5]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(robust_outliers(parse(c.values), c.floor).dump(), c.report) << c.values;
  // A floor that is no number counts as 0.
  EXPECT_EQ(classify_outliers(parse("[10, 11, 40]"), "big")["outliers"], parse("[2]"));
  EXPECT_EQ(classify_outliers(parse("[10, 11, 40]"), true)["outliers"], parse("[2]"));
}

// The effect is treatment minus control, pair by pair, so a positive mean is an improvement. Each
// incomplete answer carries a reason and stays inconclusive.
TEST(BenchmarkValidationStats,
     PairedEffectAnswersWhyItIsIncompleteAndTheDirectionOnlyWhenTheIntervalClearsZero) {
  struct Case {
    const char* treatment;
    const char* control;
    Json min_pairs;
    int pairs;
    const char* reason;
    const char* direction;
  };
  // Null reads as an empty list and gives too_few_pairs, while a string is not_iterable. For -5,
  // -6, -7 the mean is -6 and the half-width 4.303 x 0.577 = 2.48, so the interval stays below
  // zero. In the last row only positions 0 and 4 have numbers on both sides, each with a
  // difference of 1.
  const Case cases[] = {
      {"[1, 2, 3]", "[1, 2, 3, 4]", 3, 0, "arm_length_mismatch", "inconclusive"},
      {"[1, 2]", "[0, 0]", 3, 2, "too_few_pairs", "inconclusive"},
      {"\"abc\"", "[0]", 3, 0, "not_iterable", "inconclusive"},
      {"null", "[]", 3, 0, "too_few_pairs", "inconclusive"},
      {"[]", "[]", 0, 0, "too_few_pairs", "inconclusive"},  // at least one pair, whatever the minimum
      {"[5]", "[3]", 1, 1, "no_critical_value", "inconclusive"},
      {"[3, 4, 5]", "[1, 2, 3]", 3, 3, "", "improvement"},
      {"[-5, -6, -7]", "[0, 0, 0]", 3, 3, "", "regression"},
      {"[1, -1, 0]", "[0, 0, 0]", 3, 3, "ci_spans_zero", "inconclusive"},
      // A pair with an absent or non-finite entry is skipped without shifting the others.
      {R"([1, null, 2, "4", 3])", "[0, 0, null, 0, 2]", 2, 2, "", "improvement"},
  };
  for (const Case& c : cases) {
    Json e = paired_effect(parse(c.treatment), parse(c.control), c.min_pairs, t_table);
    EXPECT_EQ(e["pairs"], c.pairs) << c.treatment;
    EXPECT_EQ(e["reason"], c.reason) << c.treatment;
    EXPECT_EQ(e["direction"], c.direction) << c.treatment;
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(e["clears_zero"], c.direction != std::string("inconclusive")) << c.treatment;
  }
  // One pair still yields a mean difference, and its standard error is reported as 0, but the
  // interval bounds are null so the 0 cannot pass for certainty.
  Json one = paired_effect(parse("[5]"), parse("[3]"), 1, t_table);
  EXPECT_EQ(one["mean_delta"], 2.0);
  EXPECT_EQ(one["se"], 0.0);
  EXPECT_TRUE(one["ci_low"].is_null());

  // The three differences are all 2, so the interval shrinks to the point 2 and still clears zero.
  Json same = paired_effect(parse("[3, 4, 5]"), parse("[1, 2, 3]"), 3, t_table);
  EXPECT_EQ(
      same.dump(),
      R"({"pairs":3,"mean_delta":2.0,"sd_delta":0.0,"se":0.0,"ci_low":2.0,"ci_high":2.0,"lower_bound":2.0,)"
      R"("clears_zero":true,"direction":"improvement","reason":""})");

  // Figures are not rounded: the interval is mean -/+ t(n - 1) x se.
  Json spread = paired_effect(parse("[1, -1, 0]"), parse("[0, 0, 0]"), 3, t_table);
  // The differences 1, -1 and 0 have a sample deviation of 1, and three pairs leave two degrees of
  // freedom, hence 4.303 over the root of 3.
  EXPECT_DOUBLE_EQ(spread["ci_high"].get<double>(), 4.303 * 1.0 / std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(spread["lower_bound"].get<double>(), spread["ci_low"].get<double>());

  // Without a table of critical values the effect stops short of an interval.
  EXPECT_EQ(paired_effect(parse("[3, 4, 5]"), parse("[1, 2, 3]"))["reason"], "no_critical_value");
  // A table that throws is treated like a missing one; the exception must not reach the caller.
  auto failing = [](long long) -> double { throw std::runtime_error("no table"); };
  EXPECT_EQ(paired_effect(parse("[3, 4, 5]"), parse("[1, 2, 3]"), 3, failing)["reason"], "no_critical_value");
}

}  // namespace
}  // namespace tavrin::capture::benchmark_validation
