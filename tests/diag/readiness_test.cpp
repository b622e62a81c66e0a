// The readiness model: the piecewise factor score and its bands, the
// weighted harmonic mean, the factor rows with their overrides, and the
// report's coverage, weakest factor, bands table and next step, with the
// seven readers replaced by fixed readings.
#include "diag/readiness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "diag/readiness_runs.h"
#include "support/sim_fixture.h"

namespace tavrin::diag::readiness {
namespace {

// The smallest usable reading: a value with no label, so the row has to make its own label from
// the value and the unit.
Json value_reading(double v) { return {{"available", true}, {"value", v}, {"reason", nullptr}}; }

TEST(ReadinessScore, ScoresAndBandsAtTheEdges) {
  struct Case {
    const char* key;
    double value;
    int score;
    const char* band;
  };
  const Case cases[] = {
      {"timer", 1.0, 100, "good"},
      {"timer", 3.0, 60, "ok"},
      {"timer", 6.0, 20, "attention"},
      {"timer", 2.0, 80, "ok"},
      {"timer", 4.0, 47, "attention"},
      {"timer", 7.125, 5, "attention"},
      {"timer", 50.0, 5, "attention"},
      {"memory", 25.0, 100, "good"},
      {"memory", 10.0, 60, "ok"},
      {"memory", 5.0, 20, "attention"},
      {"memory", 17.5, 80, "ok"},
      {"memory", 4.0, 12, "attention"},
      {"boot", 40000.0, 87, "ok"},
      {"network", 12.0, 56, "attention"},
      // Halves go to the even neighbour: 99.5 to 100, 98.5 to 98.
      {"boot", 30375.0, 100, "ok"},
      {"boot", 31125.0, 98, "ok"},
  };
  for (const Case& c : cases) {
    const FactorSpec spec = factor_spec(c.key);
    EXPECT_EQ(factor_score(c.value, spec), c.score) << c.key << " " << c.value;
    // The band comes from the raw value and not from the rounded score, so a boot of 30375 ms
    // scores 100 and is still only ok.
    EXPECT_EQ(band_for(c.value, spec), c.band) << c.key << " " << c.value;
  }
  const FactorSpec timer = factor_spec("timer");
  // A bool, NaN and text are not measurements and give no result, although a bool would convert to
  // a number. Infinity does compare with the edges, so it gets the floor score. An unknown key
  // throws instead of returning a default spec.
  EXPECT_EQ(band_for(true, timer), std::nullopt);
  EXPECT_EQ(band_for(std::numeric_limits<double>::quiet_NaN(), timer), std::nullopt);
  EXPECT_EQ(factor_score(Json("1"), timer), std::nullopt);
  EXPECT_EQ(factor_score(std::numeric_limits<double>::infinity(), timer), 5);
  EXPECT_THROW(factor_spec("gpu"), std::out_of_range);
}

TEST(ReadinessScore, TheHarmonicMeanLetsOneWeakFactorShow) {
  std::vector<std::pair<Json, Json>> pairs;
  for (const FactorSpec& f : FACTORS()) pairs.emplace_back(f.key == "thermal" ? 20 : 100, f.weight);
  // The mean is the sum of weights divided by the sum of weight / score. Thermal holds about a
  // fifth of the weight, so 1 / (0.2 / 20 + 0.8 / 100) is about 56, where an arithmetic mean would
  // hide the weak factor at 84.
  EXPECT_EQ(std::lround(*harmonic_mean(pairs)), 56);
  // The weights here sum to 0.5, and the result is divided by that sum and not by 1: 0.5 / (0.0015
  // + 0.0025 + 0.002) is about 83. Factors that were not measured therefore don't pull the score
  // down.
  EXPECT_EQ(std::lround(*harmonic_mean({{100, 0.15}, {60, 0.15}, {100, 0.2}})), 83);
  EXPECT_DOUBLE_EQ(*harmonic_mean({{47, 0.1}}), 47.0);
  // Unusable pairs drop out; a score below 1 counts as 1.
  EXPECT_EQ(harmonic_mean({{nullptr, 0.1}, {50, 0}, {true, 0.1}}), std::nullopt);
  // Raising 0 to 1 keeps the division by the score defined.
  EXPECT_DOUBLE_EQ(*harmonic_mean({{0, 0.5}}), 1.0);
}

TEST(ReadinessRows, MeasuredForcedAndMissingRows) {
  const Json missing =
      factor_row(factor_spec("dpc"), {{"available", false}, {"reason", "DPC time not read"}});
  EXPECT_FALSE(missing["measured"].get<bool>());
  EXPECT_TRUE(missing["value"].is_null());
  EXPECT_TRUE(missing["score"].is_null());
  EXPECT_EQ(missing["reason"], "DPC time not read");
  EXPECT_EQ(missing["evidence_tier"], "t2_system_counters");
  // A null reading is accepted like an unavailable one, with a default reason in place of the
  // reader's own.
  EXPECT_EQ(factor_row(factor_spec("dpc"), nullptr)["reason"], "not measured");

  // A forced band makes the row measured without a value. As there is nothing to interpolate, the
  // score is the 20 of the attention edge.
  const Json forced = factor_row(factor_spec("thermal"), {{"available", true},
                                                          {"value", nullptr},
                                                          {"forced_band", "attention"},
                                                          {"label", "flag"},
                                                          {"override", "a flag"},
                                                          {"throttle_flag", 1}});
  EXPECT_TRUE(forced["measured"].get<bool>());
  EXPECT_TRUE(forced["value"].is_null());
  EXPECT_EQ(forced["band"], "attention");
  EXPECT_EQ(forced["score"], 20);
  EXPECT_EQ(forced["override"], "a flag");

  const Json plain = factor_row(factor_spec("boot"), value_reading(30000));
  EXPECT_EQ(plain["label"], "30000 ms");
  // Both the set of keys and their order are fixed here, because Json keeps insertion order and
  // the two lists are compared in sequence. Adding or moving a field in the row means changing
  // this list too.
  const std::vector<std::string> keys = {"key",      "name",   "metric",   "unit",           "weight",
                                         "producer", "source", "affects",  "how_to_measure", "evidence_tier",
                                         "measured", "value",  "band",     "score",          "label",
                                         "spread",   "reason", "override", "measured_at"};
  std::vector<std::string> got;
  for (const auto& [k, v] : plain.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
}

// A signal lowers a row that is not yet in attention to that band with a score of 20. The boot of
// 40000 ms would score 87 and be ok, but the degradation event takes it to 20. At 90000 ms the
// value alone already gives attention at 40, so the score is kept and no override is named.
TEST(ReadinessRows, PublishedSignalsOverrideTheBand) {
  struct Case {
    const char* key;
    Json reading;
    const char* band;
    int score;
    Json override_text;
  };
  const Case cases[] = {
      {"boot",
       {{"available", true}, {"value", 40000}, {"degradation", 1}},
       "attention",
       20,
       "Windows recorded a boot-degradation event"},
      {"boot", {{"available", true}, {"value", 90000}, {"degradation", 1}}, "attention", 40, nullptr},
      {"network",
       {{"available", true}, {"value", 2.0}, {"loss_pct", 3.0}},
       "attention",
       20,
       "packet loss 3% (> 2%)"},
      {"network",
       {{"available", true}, {"value", 2.0}, {"loss_pct", 0.0}, {"added_ms", 62.4}},
       "attention",
       20,
       "62 ms added under load (> 50 ms)"},
      {"network",
       {{"available", true}, {"value", 2.0}, {"rssi_dbm", -71.0}},
       "attention",
       20,
       "RSSI -71 dBm (worse than -67 dBm: use Ethernet)"},
      {"storage",
       {{"available", true}, {"value", 0.5}, {"has_hdd", true}},
       "attention",
       20,
       "the system drive is a hard disk with no SSD"},
      {"thermal",
       {{"available", true}, {"value", 2.0}, {"throttle_flag", 2}},
       "attention",
       20,
       "a thermal throttle reason flag is active"},
      {"thermal", {{"available", true}, {"value", 2.0}, {"throttle_flag", 0}}, "good", 100, nullptr},
  };
  for (const Case& c : cases) {
    const Json row = factor_row(factor_spec(c.key), c.reading);
    EXPECT_EQ(row["band"], c.band) << c.reading.dump();
    EXPECT_EQ(row["score"], c.score) << c.reading.dump();
    // A null override_text means that the row must carry no override, as with the thermal flag at
    // 0.
    EXPECT_EQ(row["override"], c.override_text) << c.reading.dump();
  }
  // An idle hard disk has no value, so the hard-disk signal cannot make it measured.
  const Json idle = factor_row(factor_spec("storage"),
                               {{"available", false}, {"reason", "no reads completed"}, {"has_hdd", true}});
  EXPECT_FALSE(idle["measured"].get<bool>());
  EXPECT_EQ(idle["reason"], "no reads completed");
}

// Starts with no factor measured and lets a test switch on the ones it needs through set(), so the
// expected scores follow from those values alone.
class ReadinessReport : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_readers();
    for (auto& [key, reader] : readers())
      reader = [] { return Json{{"available", false}, {"value", nullptr}, {"reason", "not here"}}; };
    play_session_reader() = [] {
      return Json{{"available", false}, {"limit_code", "unknown"}, {"reason", "none"}};
    };
    context_reader() = [] { return Json(nullptr); };
  }
  void TearDown() override {
    reset_readers();
    SimTest::TearDown();
  }
  // The lambda holds its own copy of the reading, since it is called later by readiness_report,
  // after the argument is gone.
  void set(const std::string& key, Json reading) {
    readers()[key] = [reading] { return reading; };
  }
};

TEST_F(ReadinessReport, NothingMeasured) {
  const Json r = readiness_report();
  // With nothing measured the score is null and not 0, which would look like a very bad machine.
  EXPECT_TRUE(r["score"].is_null());
  EXPECT_EQ(r["grade"], "measured 0 of 7");
  EXPECT_TRUE(r["weakest"].is_null());
  EXPECT_EQ(r["coverage"]["not_measured"].size(), 7u);
  // The adjacent raw literals join into one JSON text. The second parenthesis in R"(( belongs to
  // the sentence, not to the literal's delimiter.
  EXPECT_EQ(
      r["next"],
      Json::parse(
          R"({"factor": null, "kind": "measure", "text": "Measure now: 7 of 7 factors not measured yet )"
          R"((Timer and scheduler, DPC and interrupt share, Thermal and clock sustain, Memory, Storage, )"
          R"(Network, Boot). A factor that was not measured is left out of the score, never guessed."})"));
  EXPECT_EQ(
      r["aggregation"],
      "weighted harmonic mean over measured factors; factor score is piecewise-linear 100 / 60 / 20 at the "
      "good / ok / attention edges");
  EXPECT_EQ(r["thresholds_version"], 1);
  const std::string timer_criteria = r["bands"][0]["criteria"];
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the criteria text free. The bands follow the factor order, which puts memory at index
  // 3.
  EXPECT_EQ(timer_criteria.rfind("good <= 1 ms, ok <= 3 ms, attention above (", 0), 0u);
  const std::string memory_criteria = r["bands"][3]["criteria"];
  EXPECT_EQ(memory_criteria.rfind("good >= 25 %, ok >= 10 %, attention below (", 0), 0u);
  EXPECT_TRUE(r["measurement"]["needs_recheck"].get<bool>());
}

TEST_F(ReadinessReport, OneFactorGivesItsOwnScore) {
  set("timer", value_reading(4.0));
  const Json r = readiness_report();
  // One measured factor cancels its own weight in the mean, so the report shows the timer's 47
  // unchanged. The grade is what tells the reader how little was covered.
  EXPECT_EQ(r["score"], 47);
  EXPECT_EQ(r["grade"], "measured 1 of 7");
  EXPECT_EQ(r["weakest"]["key"], "timer");
  EXPECT_EQ(r["next"]["kind"], "attention");
}

TEST_F(ReadinessReport, EqualLowestScoresNameTheFirstKey) {
  set("timer", {{"available", true}, {"value", 6.0}, {"label", "p99 wake-up stall 6.00 ms"}});
  set("dpc", {{"available", true}, {"value", 6.0}, {"label", "6.00% of CPU time in DPCs"}});
  const Json r = readiness_report();
  // The timer row comes first in the factor order, yet dpc is named, so a tie is settled by the
  // key's text and not by row position.
  EXPECT_EQ(r["weakest"]["key"], "dpc");
  EXPECT_EQ(r["weakest"]["name"], "DPC and interrupt share");
  EXPECT_EQ(r["next"]["factor"], "dpc");
  EXPECT_EQ(
      r["next"]["text"],
      "DPC and interrupt share needs attention: 6.00% of CPU time in DPCs. Metric dpc_time_pct "
      "(\\Processor Information(_Total)\\% DPC Time). Sampled live from the PDH query; a benchmark or play "
      "session samples it under load.");
}

TEST_F(ReadinessReport, AllGoodIsClearAndAForcedThermalCounts) {
  // Each value sits exactly on the good edge, which still counts as good and scores 100.
  for (const FactorSpec& f : FACTORS()) set(f.key, value_reading(f.good));
  Json r = readiness_report();
  EXPECT_EQ(r["score"], 100);
  EXPECT_EQ(r["next"]["kind"], "clear");
  EXPECT_EQ(
      r["next"]["text"],
      "All 7 factors measured and in the good band. Nothing to fix from these measurements; capture a play "
      "session for the per-game frame factors.");
  set("thermal",
      {{"available", true}, {"value", nullptr}, {"forced_band", "attention"}, {"override", "flag"}});
  r = readiness_report();
  // The forced thermal row enters the mean with 20 although it has no value, giving the same 56 as
  // one weak thermal factor among six at 100.
  EXPECT_EQ(r["score"], 56);
  EXPECT_EQ(r["next"]["factor"], "thermal");
}

TEST_F(ReadinessReport, AFailingReaderBecomesItsReason) {
  readers()["boot"] = []() -> Json { throw std::runtime_error("boom"); };
  play_session_reader() = []() -> Json { throw std::runtime_error("no frames"); };
  // An exception in one reader must not stop the report. Boot is the last factor, index 6, and its
  // reason names the producer before the exception. The play-session reader sits outside the seven
  // factors and is guarded in the same way, with limit_code "unknown".
  const Json r = readiness_report();
  EXPECT_EQ(
      r["factors"][6]["reason"],
      "the boot summary of the diagnostic checks (Windows event log and registry) failed: runtime_error: "
      "boom");
  EXPECT_EQ(r["play_session"]["limit_code"], "unknown");
  EXPECT_EQ(r["play_session"]["reason"], "play-session reader failed: runtime_error: no frames");
}

}  // namespace
}  // namespace tavrin::diag::readiness
