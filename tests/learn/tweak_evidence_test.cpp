/*
 * Checks the path from paired measurements to a stored verdict on a tweak. oriented_effect turns
 * raw arms into an interval where positive means better, margin_for and evaluate_guardrail judge
 * side metrics, and resolve_thresholds fixes the gates. classify combines these into a
 * classification with written reasons, and build_record, record and load_all put the outcome on
 * disk and read it back. Most of the cases are tables whose expected texts are compared word for
 * word, so a changed message breaks them. The storage tests run on a simulated platform, and
 * EvidenceLog catches what the module logs.
 */
#include "learn/tweak_evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::tweak_evidence {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The warnings the module logs.
class EvidenceLog {
 public:
  EvidenceLog() {
    // The sink is replaced for the whole process and the lambda holds a pointer to this object, so
    // the object must stay where it is until its destructor puts the old sink back.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard g(mutex_);
      lines_.push_back(r.message);
    });
  }
  ~EvidenceLog() { core::log_hook::set_sink(std::move(previous_)); }
  std::vector<std::string> lines() {
    // The sink locks the same mutex when it appends. The lines are returned as a copy, so a caller
    // can go through them without holding the lock.
    std::lock_guard g(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  core::log_hook::Sink previous_;
};

// Builds an effect in the shape oriented_effect returns, with the mean at the middle of the
// interval. clears_zero is taken from the caller and not worked out from the bounds, so a case
// that depends on it must set it: oriented(2.5, 5.0) leaves it false.
Json oriented(double low, double high, int pairs = 4, bool clears_zero = false) {
  return Json{{"pairs", pairs},
              {"mean_delta", (low + high) / 2},
              {"ci_low", low},
              {"ci_high", high},
              {"lower_bound", low},
              {"clears_zero", clears_zero},
              {"orientation", "improvement_positive"},
              {"metric_direction", "higher"}};
}

TEST(TweakEvidenceEffect, OrientsALowerIsBetterMetricSoImprovementIsPositive) {
  // For a lower-is-better metric the delta is control minus treatment: 1, 2 and 3 here, so the
  // mean is 2.0.
  const Json effect = oriented_effect(Json{10, 9, 8}, Json{11, 11, 11}, "lower");
  EXPECT_EQ(effect["pairs"], 3);
  EXPECT_DOUBLE_EQ(effect["mean_delta"].get<double>(), 2.0);
  EXPECT_GT(effect["ci_high"].get<double>(), effect["ci_low"].get<double>());
  EXPECT_EQ(effect["orientation"], "improvement_positive");
  EXPECT_EQ(effect["metric_direction"], "lower");

  const Json two = oriented_effect(Json{10, 9}, Json{11, 11}, "lower");
  EXPECT_EQ(two["pairs"], 2);
  // Two pairs are counted but not judged: mean and bounds are null, and the reason says why. Three
  // are enough, as the case above shows.
  EXPECT_TRUE(two["mean_delta"].is_null());
  EXPECT_TRUE(two["ci_low"].is_null());
  EXPECT_TRUE(two["lower_bound"].is_null());
  EXPECT_EQ(two["reason"], "too_few_pairs");

  // A truth value, a text or a non-finite number drops its pair; an absent arm is empty.
  const Json mixed = oriented_effect(Json{5, true, "7", std::numeric_limits<double>::infinity(), 6, 8},
                                     Json{4, 4, 4, 4, 5, 6}, "higher");
  // The pairs left are 5 against 4, 6 against 5 and 8 against 6. A bad value takes its partner
  // with it, so the later values still line up.
  EXPECT_EQ(mixed["pairs"], 3);
  EXPECT_DOUBLE_EQ(mixed["mean_delta"].get<double>(), (1.0 + 1.0 + 2.0) / 3);
  EXPECT_EQ(oriented_effect(nullptr, nullptr, "higher")["pairs"], 0);

  try {
    oriented_effect(Json{1}, Json{1}, "sideways");
    // Without this line the test would pass if no exception came at all.
    ADD_FAILURE() << "an unknown direction was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "direction must be 'higher' or 'lower', got sideways");
  }
}

TEST(TweakEvidenceGuardrail, MarginsFollowTheirRows) {
  struct Case {
    const char* name;
    Json baseline, budget, want;
  };
  // For fps_avg the margin is the larger of 1.0 and one percent of the baseline: 50 gives 0.5, so
  // 1.0 holds, while 500 gives 5.0. The longest frame is judged by the budget instead: 16 allows
  // 32 and, without a positive budget, there is no margin.
  const Case cases[] = {
      {"frametime_p99_ms", 20.0, nullptr, 0.4},
      {"fps_avg", 50, nullptr, 1.0},    // the absolute part wins
      {"fps_avg", 500, nullptr, 5.0},   // the relative part wins
      {"fps_avg", true, nullptr, 1.0},  // a truth value is no baseline
      {"stutter_per_min", -80.0, nullptr, 1.0},
      {"longest_over_budget_ms", 100.0, 16.0, 32.0},
      {"longest_over_budget_ms", 100.0, nullptr, nullptr},
      {"longest_over_budget_ms", 100.0, 0.0, nullptr},
  };
  for (const Case& c : cases) {
    const Json got = margin_for(c.name, c.baseline, c.budget);
    // A null margin is a valid answer, not an error. evaluate_guardrail turns it into an
    // inconclusive state.
    if (c.want.is_null()) {
      EXPECT_TRUE(got.is_null()) << c.name;
    } else {
      EXPECT_NEAR(got.get<double>(), c.want.get<double>(), 1e-12) << c.name << " " << c.baseline;
    }
  }
  // A metric without a margin row is refused by exception, unlike a missing budget, which gives
  // null.
  EXPECT_THROW(margin_for("fps_p1", 50), std::invalid_argument);
}

TEST(TweakEvidenceGuardrail, ThreeStatesFromTheIntervalAgainstTheMargin) {
  // Dropping the orientation leaves bounds whose sign has no agreed meaning. The same numbers that
  // pass with it must then be inconclusive.
  Json unoriented = oriented(-0.5, 2.0);
  unoriented.erase("orientation");
  struct Case {
    Json effect, margin;
    std::string_view want;
  };
  // With a margin of 1.0 the limit is -1.0. The guardrail passes when the low end is at or above
  // it, fails when the high end is below it, and is inconclusive when the interval straddles it,
  // as -2.0 to 0.5 does. Fewer than three pairs, missing bounds or a margin that is null, negative
  // or a truth value also leave it inconclusive.
  const Case cases[] = {
      {oriented(-0.5, 2.0), 1.0, GUARDRAIL_PASS},
      {oriented(-1.0, 2.0), 1.0, GUARDRAIL_PASS},  // at the margin is inside
      {oriented(-3.0, -1.5), 1.0, GUARDRAIL_FAIL},
      {oriented(-2.0, 0.5), 1.0, GUARDRAIL_INCONCLUSIVE},
      {oriented(-0.5, 2.0, 2), 1.0, GUARDRAIL_INCONCLUSIVE},
      {unoriented, 1.0, GUARDRAIL_INCONCLUSIVE},
      {oriented(-0.5, 2.0), nullptr, GUARDRAIL_INCONCLUSIVE},
      {oriented(-0.5, 2.0), -1.0, GUARDRAIL_INCONCLUSIVE},
      {oriented(-0.5, 2.0), true, GUARDRAIL_INCONCLUSIVE},
      {nullptr, 1.0, GUARDRAIL_INCONCLUSIVE},
      {Json{{"pairs", 4}, {"orientation", "improvement_positive"}}, 1.0, GUARDRAIL_INCONCLUSIVE},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluate_guardrail(c.effect, c.margin), c.want) << c.effect.dump();
}

TEST(TweakEvidenceThresholds, FloorsMayOnlyBeRaisedAndTheToleranceOnlyTightened) {
  EvidenceLog log;
  const Json floors = resolve_thresholds();
  EXPECT_EQ(
      floors,
      (Json{{"min_relative_gain", 0.02}, {"min_absolute_fps", 1.0}, {"max_tolerable_aa_fraction", 0.02}}));
  // Overrides that are no object are ignored as a whole, and nothing is logged.
  EXPECT_EQ(resolve_thresholds(Json::array({0.5, 0.5})), floors);
  EXPECT_TRUE(log.lines().empty());

  const Json lowered =
      resolve_thresholds(Json{{"min_relative_gain", 0.01}, {"max_tolerable_aa_fraction", 0.05}});
  // Stricter means larger for the two floors but smaller for the tolerance. Both overrides go the
  // loose way, so the result equals the defaults.
  EXPECT_EQ(lowered, floors);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("tweak_evidence: refusing to lower min_relative_gain from 0.02 to 0.01 \u2014 floors "
                  "may only be raised",
                  "tweak_evidence: refusing to loosen the A/A tolerance beyond 0.02"));

  const Json raised = resolve_thresholds(
      Json{{"min_relative_gain", 0.05}, {"min_absolute_fps", 2}, {"max_tolerable_aa_fraction", 0.01}});
  EXPECT_EQ(raised["min_relative_gain"], 0.05);
  EXPECT_EQ(raised["min_absolute_fps"], 2.0);
  EXPECT_EQ(raised["max_tolerable_aa_fraction"], 0.01);

  // The log still holds the earlier refusals, so new lines are counted from here.
  const std::size_t before = log.lines().size();
  const Json odd = resolve_thresholds(
      Json{{"min_relative_gain", "abc"}, {"min_absolute_fps", nullptr}, {"max_tolerable_aa_fraction", 0}});
  EXPECT_EQ(odd, floors);
  const auto lines = log.lines();
  // Three overrides give two lines: the text and the zero tolerance are reported, while a null
  // counts as not given and passes silently. A zero tolerance is refused and does not become the
  // strictest setting.
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before],
            "tweak_evidence: min_relative_gain override 'abc' is not numeric \u2014 using the floor 0.02");
  EXPECT_EQ(lines[before + 1], "tweak_evidence: refusing to loosen the A/A tolerance beyond 0.02");
  // A tolerance that is no number is ignored without a word.
  EXPECT_EQ(resolve_thresholds(Json{{"max_tolerable_aa_fraction", "tight"}}), floors);
  EXPECT_EQ(log.lines().size(), before + 2);
}

TEST(TweakEvidenceClassify, TheFirstStepsDecideBeforeAnyNoiseCheck) {
  // Both guardrails pass, so the first case can only be held back by the unknown noise.
  const Json passing = {{"fps_avg", "pass"}, {"frametime_p99_ms", "pass"}};
  struct Case {
    const char* what;
    Json effect, aa, baseline;
    ClassifyOptions options;
    std::string_view classification;
    std::string confidence;
    std::vector<std::string> reasons;
  };
  // Several cases break more than one rule, to pin which check comes first. The unsafe case also
  // has crashes and a failed guardrail, yet only the safety gate is named. A failed guardrail is
  // harmful even with unknown noise, but a guardrail given as a truth value is rejected before
  // another one's failure counts. Names in a reason are sorted, whatever order they came in.
  const Case cases[] = {
      {"noise unknown",
       oriented(2.5, 5.0),
       nullptr,
       100.0,
       {.guardrails = passing},
       INCONCLUSIVE,
       "none",
       {"the harness's A/A interval on this metric is unknown, so no delta can be distinguished from its own "
        "noise"}},
      {"a failed guardrail",
       oriented(2.5, 5.0),
       nullptr,
       100.0,
       {.guardrails = {{"stutter_per_min", "fail"}, {"fps_avg", "pass"}, {"frametime_p99_ms", "fail"}}},
       HARMFUL,
       "high",
       {"guardrail regression: frametime_p99_ms, stutter_per_min"}},
      {"a guardrail as a truth value",
       oriented(2.5, 5.0),
       1.0,
       100.0,
       {.guardrails = {{"fps_avg", true}, {"stutter_per_min", "fail"}}},
       INCONCLUSIVE,
       "none",
       {"guardrail fps_avg was supplied as bool True; a three-state result (pass, fail, inconclusive) is "
        "required"}},
      {"a wide harness",
       oriented(2.5, 5.0),
       1.5,
       50.0,
       {},
       INCONCLUSIVE,
       "none",
       {"the harness's own A/A interval is +/-1.50 (3.0% of a 50.0 baseline), wider than the 2.0% needed to "
        "resolve a 2.0% effect \u2014 no verdict from this harness can be better than inconclusive until "
        "that "
        "narrows"}},
      {"unsafe",
       oriented(2.5, 5.0),
       1.0,
       100.0,
       {.guardrails = {{"fps_avg", "fail"}}, .stability = {{"crashes", 2}}, .safe_to_test = false},
       UNSAFE_TO_TEST,
       "n/a",
       {"a safety gate refused this tweak; it was never applied"}},
      {"inapplicable",
       oriented(2.5, 5.0),
       1.0,
       100.0,
       {.applicable = false},
       INCOMPATIBLE,
       "n/a",
       {"the tweak does not apply to this system"}},
      {"crashes",
       oriented(2.5, 5.0),
       1.0,
       100.0,
       {.stability = {{"crashes", 1}, {"errors", nullptr}, {"x", 9}}},
       UNSTABLE,
       "high",
       {"1 crash(es) and 0 error(s) during the treatment arm"}},
      {"an unoriented lower metric",
       Json{{"pairs", 4}, {"lower_bound", 3.0}},
       1.0,
       100.0,
       {.metric_spec = {{"name", "frametime_avg_ms"}, {"unit", "ms"}, {"direction", "lower"}}},
       INCONCLUSIVE,
       "none",
       {"the effect for a lower-is-better metric was not oriented (use oriented_effect); a raw delta would "
        "gate "
        "the wrong direction"}},
      {"a text for noise",
       oriented(2.5, 5.0),
       "1.0",
       100.0,
       {},
       INCONCLUSIVE,
       "none",
       {"A/A interval or baseline is not numeric"}},
      {"no baseline",
       oriented(2.5, 5.0),
       1.0,
       nullptr,
       {},
       INCONCLUSIVE,
       "none",
       {"no baseline value was supplied, so the A/A interval cannot be checked against it; a verdict cannot "
        "be "
        "distinguished from noise"}},
      {"two pairs",
       oriented(2.5, 5.0, 2),
       1.0,
       100.0,
       {},
       INCONCLUSIVE,
       "none",
       {"only 2 usable pair(s); too few to bound an effect"}},
      {"a bad spec",
       oriented(2.5, 5.0),
       1.0,
       100.0,
       {.metric_spec = Json::array({"fps"})},
       INCONCLUSIVE,
       "none",
       {"metric_spec must be a dict of name, unit, direction, absolute_floor"}},
      {"a bad spec direction",
       oriented(2.5, 5.0),
       1.0,
       100.0,
       {.metric_spec = {{"direction", "up"}}},
       INCONCLUSIVE,
       "none",
       {"metric_spec direction must be 'higher' or 'lower', got up"}},
      {"a negative floor",
       oriented(2.5, 5.0),
       1.0,
       100.0,
       {.metric_spec = {{"absolute_floor", -1}}},
       INCONCLUSIVE,
       "none",
       {"metric_spec absolute_floor must be a non-negative number"}},
  };
  // In the wide harness case, an interval of 1.5 on a baseline of 50 is 3.0%, above the tolerance
  // of 2.0%, so the effect is not judged. In the crash case a null count reads as zero and the
  // unknown key x is ignored.
  for (const Case& c : cases) {
    const Json v = classify(c.effect, c.aa, c.baseline, c.options);
    EXPECT_EQ(v["classification"], c.classification) << c.what;
    EXPECT_EQ(v["confidence"], c.confidence) << c.what;
    EXPECT_EQ(v["reasons"], Json(c.reasons)) << c.what;
    // The effect is handed back unchanged on refusals too, so a verdict carries the numbers it was
    // given.
    EXPECT_EQ(v["effect"], c.effect.is_object() ? c.effect : Json::object()) << c.what;
  }
  // A spec that failed leaves it out of the gate; one that was read is in it.
  EXPECT_FALSE(classify(oriented(2.5, 5.0), 1.0, 100.0, {.metric_spec = 5})["gate"].contains("metric_spec"));
  EXPECT_TRUE(classify(oriented(2.5, 5.0), nullptr, 100.0)["gate"].contains("metric_spec"));
  // Counts that are no whole numbers are the caller's fault.
  EXPECT_THROW(classify(oriented(2.5, 5.0), 1.0, 100.0, {.stability = {{"errors", "many"}}}),
               std::invalid_argument);
  // A count given as numeric text is read as a number, so "2" makes the tweak unstable, while
  // "many" throws.
  EXPECT_EQ(classify(oriented(2.5, 5.0), 1.0, 100.0, {.stability = {{"errors", "2"}}})["classification"],
            UNSTABLE);
}

TEST(TweakEvidenceClassify, PromotionNeedsTheLowerBoundAboveNoiseGainAndFloor) {
  // The bar is the largest of three figures: A/A noise of 1.00, 2% of the baseline of 100, which
  // is 2.00, and the absolute floor of 1.00. The cases below share this noise and baseline, so
  // they share this text as well.
  const std::string need =
      "promotion needs a lower bound above 2.00 fps (max of A/A noise 1.00, 2% of baseline 2.00, absolute "
      "floor "
      "1.00)";
  // An interval wholly below zero also excludes zero, so the flag is true here although the effect
  // is a loss.
  Json below = oriented(-4.0, -2.5, 4, true);
  struct Case {
    const char* what;
    Json effect;
    ClassifyOptions options;
    std::string_view classification;
    std::string confidence;
    std::vector<std::string> reasons;
  };
  // The regression case carries an unresolved guardrail and is still harmful, so a proven loss is
  // decided first. A gain that clears the bar does not get past one and ends inconclusive. For the
  // two neutral cases clears_zero picks the wording: a real but small effect, or none shown. High
  // confidence appears here with a larger bound and a fifth pair together.
  const Case cases[] = {
      {"moderate",
       oriented(2.5, 5.0, 4, true),
       {},
       BENEFICIAL,
       "moderate",
       {need, "lower bound 2.50 clears it"}},
      {"high", oriented(4.5, 7.0, 5, true), {}, BENEFICIAL, "high", {need, "lower bound 4.50 clears it"}},
      {"a real regression",
       below,
       {.guardrails = {{"fps_avg", "inconclusive"}}},
       HARMFUL,
       "high",
       {need, "upper bound -2.50 is below -2.00: a real regression"}},
      {"too small",
       oriented(0.5, 1.5, 4, true),
       {},
       NEUTRAL,
       "moderate",
       {need,
        "the interval excludes zero (mean 1.00) but the lower bound 0.50 does not clear 2.00 \u2014 real but "
        "too "
        "small to be worth shipping"}},
      {"spans zero",
       oriented(-0.5, 1.5),
       {},
       NEUTRAL,
       "moderate",
       {need, "the interval spans zero (mean 0.50); no effect was demonstrated in either direction"}},
      {"an unresolved guardrail",
       oriented(2.5, 5.0, 4, true),
       {.guardrails = {{"stutter_per_min", "inconclusive"}, {"fps_avg", "pass"}}},
       INCONCLUSIVE,
       "none",
       {need,
        "guardrail(s) unresolved: stutter_per_min; an unresolved guardrail cannot authorize promotion"}},
  };
  for (const Case& c : cases) {
    const Json v = classify(c.effect, 1.0, 100.0, c.options);
    EXPECT_EQ(v["classification"], c.classification) << c.what;
    EXPECT_EQ(v["confidence"], c.confidence) << c.what;
    EXPECT_EQ(v["reasons"], Json(c.reasons)) << c.what;
  }
  // For these negative inputs only the shape is checked: the order of the keys and the gate with
  // its default metric. The verdict itself is not pinned.
  const Json v = classify(oriented(2.5, 5.0), -1.0, -100.0);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("classification", "confidence", "reasons", "gate", "effect"));
  EXPECT_EQ(
      v["gate"],
      (Json{{"min_relative_gain", 0.02},
            {"min_absolute_fps", 1.0},
            {"max_tolerable_aa_fraction", 0.02},
            {"metric_spec",
             {{"name", "fps_p1"}, {"unit", "fps"}, {"direction", "higher"}, {"absolute_floor", 1.0}}}}));
  // Raised thresholds show in the need: a whole percentage of the baseline.
  const Json strict = classify(oriented(2.5, 9.0), 1.0, 100.0, {.thresholds = {{"min_relative_gain", 0.05}}});
  // Five percent of 100 raises the bar to 5.00. The lower bound of 2.50, enough for the default
  // bar of 2.00, no longer clears it.
  EXPECT_EQ(strict["classification"], NEUTRAL);
  EXPECT_EQ(
      strict["reasons"][0],
      "promotion needs a lower bound above 5.00 fps (max of A/A noise 1.00, 5% of baseline 5.00, absolute "
      "floor 1.00)");
}

TEST(TweakEvidenceClassify, UnitFloorsAreRaisedNeverLowered) {
  struct Case {
    Json spec;
    double floor;
  };
  // The floor used is the larger of the one in the spec and the one for the unit. For ms 0.1
  // becomes 0.2 and for fps 0.5 becomes 1.0, while 3 stays. A score has no unit floor, so even 0.5
  // is kept.
  const Case cases[] = {
      {{{"unit", "ms"}, {"absolute_floor", 0.1}, {"direction", "lower"}}, 0.2},
      {{{"unit", "fps"}, {"absolute_floor", 0.5}}, 1.0},
      {{{"unit", "fps"}, {"absolute_floor", 3}}, 3.0},
      {{{"name", "responsiveness"}, {"unit", "score"}, {"absolute_floor", 2.0}}, 2.0},
      {{{"unit", "score"}, {"absolute_floor", 0.5}}, 0.5},
  };
  for (const Case& c : cases) {
    // Noise is left unknown on purpose: the verdict stops there, but by then the spec has been
    // read and its final floor is in the gate.
    const Json v = classify(oriented(2.5, 5.0), nullptr, 100.0, {.metric_spec = c.spec});
    EXPECT_DOUBLE_EQ(v["gate"]["metric_spec"]["absolute_floor"].get<double>(), c.floor) << c.spec.dump();
  }
  // The floor counts in the need: a score of 2.0 on a baseline of 50 needs 2.0.
  const Json score =
      classify(oriented(1.5, 4.0), 0.5, 50.0, {.metric_spec = {{"unit", "score"}, {"absolute_floor", 2.0}}});
  // Noise is 0.5 and 2% of 50 is 1.0, so the floor of 2.0 sets the bar, and a lower bound of 1.5
  // stays under it.
  EXPECT_THAT(score["reasons"][0].get<std::string>(), HasSubstr("above 2.00 score"));
  EXPECT_EQ(score["classification"], NEUTRAL);
}

TEST(TweakEvidenceRecord, BuildRefusesUnknownAndIncompleteRecords) {
  testing::ScopedSim sim;
  // Returns the exception's text, or "built" when nothing was thrown, so a missing refusal shows
  // up as a plain mismatch.
  const auto failure = [](const Json& fields) {
    try {
      build_record(fields);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("built");
  };
  EXPECT_EQ(failure({{"tweak_id", "t"}, {"classification", "neutral"}, {"colour", "red"}}),
            "unknown evidence field(s): colour");
  // This input also lacks a classification, but unknown fields are reported first. They are listed
  // in sorted order, not as given.
  EXPECT_EQ(failure({{"zeta", 1}, {"alpha", 2}, {"tweak_id", "t"}}),
            "unknown evidence field(s): alpha, zeta");
  EXPECT_EQ(failure({{"tweak_id", "t"}}), "evidence record needs classification");
  // An empty text or a null counts as missing even when the key is present, and the missing fields
  // are named together.
  EXPECT_EQ(failure({{"tweak_id", ""}, {"classification", nullptr}}),
            "evidence record needs tweak_id, classification");

  // The fields are given out of order to show that the record follows EVIDENCE_FIELDS and not its
  // input.
  const Json record = build_record({{"classification", "neutral"}, {"tweak_id", "t1"}, {"crashes", 0}});
  ASSERT_EQ(record.size(), 40u);
  std::size_t i = 0;
  for (auto it = record.begin(); it != record.end(); ++it, ++i) {
    // Keys beyond the table, which the module adds itself, are left to the checks after the loop.
    if (i < EVIDENCE_FIELDS.size()) {
      EXPECT_EQ(it.key(), EVIDENCE_FIELDS[i]);
    }
  }
  EXPECT_EQ(std::prev(record.end(), 2).key(), "schema");
  EXPECT_EQ(record["schema"], 1);
  EXPECT_TRUE(record["recorded_at"].is_number_float());
  // A given zero must stay a zero. Null is kept for fields that nobody supplied, such as
  // competitor, so "none seen" and "not measured" remain different.
  EXPECT_EQ(record["crashes"], 0);
  EXPECT_TRUE(record["competitor"].is_null());
}

TEST(TweakEvidenceRecord, SlugsKeepOnlySafeCharacters) {
  struct Case {
    Json id;
    std::string want;
  };
  // Characters outside the allowed set become one underscore each, and marks at both ends are then
  // trimmed; if nothing is left, the answer is "unknown". The cut to 60 characters comes before
  // the trimming: a dash and 70 letters are cut to a dash and 59 letters, and losing the dash
  // leaves 59.
  const Case cases[] = {
      {"../../x", "x"},
      {"!!!", "unknown"},
      {"...", "unknown"},
      {nullptr, "unknown"},
      {"", "unknown"},
      {"nagle off/on v2", "nagle_off_on_v2"},
      {"a\xc3\xa9z", "a_z"},  // one character, one mark
      {5, "5"},
      {std::string(70, 'a') + "-", std::string(60, 'a')},
      {"-" + std::string(70, 'b'), std::string(59, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(slug(c.id), c.want) << c.id.dump();
}

TEST(TweakEvidenceRecord, InsideStoreIsDecidedOnTheAbsolutePaths) {
  testing::ScopedSim sim;
  const std::string store = "C:\\Users\\u\\AppData\\Local\\Tavrin\\tweak_evidence";
  EXPECT_TRUE(inside_store(store + "\\20250101T000000_x_0a1b2c3d.json", store));
  // Dot segments are resolved before comparing, so a path that leaves the folder and comes back is
  // inside. A trailing separator on the store makes no difference.
  EXPECT_TRUE(inside_store(store + "\\..\\tweak_evidence\\a.json", store + "\\"));
  EXPECT_FALSE(inside_store(store + "\\..\\a.json", store));
  // The sibling folder shares the store's whole name as a prefix. A plain text comparison without
  // a separator would take it for inside.
  EXPECT_FALSE(inside_store(store + "2\\a.json", store));
  // The folder does not count as being inside itself.
  EXPECT_FALSE(inside_store(store, store));
  EXPECT_FALSE(inside_store("relative\\a.json", store));
}

class TweakEvidenceStoreTest : public testing::SimTest {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto listed = platform::files().list_directory(store_dir());
    if (listed.ok())
      for (const auto& e : listed.value) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  EvidenceLog log_;
};

TEST_F(TweakEvidenceStoreTest, RecordsOneFilePerRecordAndLoadsThemNewestFirst) {
  auto& clock = platform::sim::clock_control();
  // File names start with a time stamp in whole seconds, so the clock is driven by hand to give
  // the two records different stamps.
  clock.set_manual(true);
  const Json first =
      build_record({{"tweak_id", "../../x"}, {"classification", "neutral"}, {"game", "Caf\u00e9"}});
  const std::string path = record(first);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(platform::winpath::parent(path), store_dir());
  // The name is the stamp, the slug of the id and eight hex digits. The id "../../x" has become
  // "x", so it cannot lead out of the store folder.
  EXPECT_TRUE(
      std::regex_match(platform::winpath::filename(path), std::regex(R"(\d{8}T\d{6}_x_[0-9a-f]{8}\.json)")));
  const std::string text = testing::text_of(path).value();
  // The raw id is kept in the contents; only the file name uses the slug. The prefix also fixes
  // the two-space indent and tweak_id as the first key.
  EXPECT_EQ(text.substr(0, 19), "{\n  \"tweak_id\": \"..");
  // Characters outside ASCII are written as escapes, and the load further down must turn them back
  // into the same text.
  EXPECT_THAT(text, HasSubstr("\"game\": \"Caf\\u00e9\""));

  clock.advance(std::chrono::seconds(2));
  Json second = build_record({{"tweak_id", "!!!"}, {"classification", "harmful"}});
  // The extra field is added after building because build_record would refuse it. record does not
  // check names, so it is stored.
  second["pipeline_extra"] = std::numeric_limits<double>::quiet_NaN();  // no JSON form: its text
  const std::string other = record(second);
  ASSERT_FALSE(other.empty());
  EXPECT_THAT(platform::winpath::filename(other), HasSubstr("_unknown_"));
  EXPECT_THAT(log_.lines(), ::testing::Contains("tweak_evidence: recorded !!! as harmful"));

  // Damage is skipped with a warning, other names are not read.
  testing::put(platform::winpath::join(store_dir(), "00000000T000000_bad_00000000.json"), "{\"half\": ");
  // This name does not fit the evidence pattern, so it is passed over without a warning, while the
  // damaged file above has a fitting name and is opened.
  testing::put(platform::winpath::join(store_dir(), "notes.txt"), "not evidence");
  const Json all = load_all();
  ASSERT_EQ(all.size(), 2u);
  // The later record comes first, as the two-second step demands.
  EXPECT_EQ(all[0]["tweak_id"], "!!!");
  EXPECT_EQ(all[0]["pipeline_extra"], "nan");
  EXPECT_EQ(all[1]["tweak_id"], "../../x");
  EXPECT_EQ(all[1]["game"], "Caf\u00e9");
  EXPECT_THAT(log_.lines(), ::testing::Contains(::testing::StartsWith(
                                "tweak_evidence: skipping unreadable 00000000T000000_bad_00000000.json: ")));
  clock.set_manual(false);
}

TEST_F(TweakEvidenceStoreTest, AFailedWriteIsLoggedAndAnsweredEmpty) {
  // A file where the folder belongs: nothing can be written below it.
  testing::put(store_dir(), "in the way");
  const Json evidence = build_record({{"tweak_id", "t1"}, {"classification", "neutral"}});
  // The failure is reported by an empty path and a log line, not by an exception, so a caller must
  // check the result for empty.
  EXPECT_EQ(record(evidence), "");
  EXPECT_THAT(log_.lines(),
              ::testing::Contains(::testing::StartsWith("tweak_evidence: could not persist 't1': ")));
  // Reading is just as tolerant: a store that cannot be listed gives an empty array.
  EXPECT_EQ(load_all(), Json::array());
  // Not even a record at all makes it raise.
  EXPECT_EQ(record(Json::array({1, 2})), "");
}

}  // namespace
}  // namespace tavrin::learn::tweak_evidence
