// The idle score, the conservative critical values, the A/A calibration, the
// classification of four counterbalanced pairs, and the paired block's
// always-restoring sections over fake trials.
#include "capture/idle_measurement.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::capture::idle_measurement {
namespace {

// Checks the idle-score arithmetic and the rules that turn readings into a verdict, from one score
// up to a whole block of applied and restored changes. value_error returns the text of an expected
// std::invalid_argument, so a test can name the exact refusal; other exception types pass through
// it. pairs_of builds well-formed input for compare_pairs, which tests then spoil to reach one
// refusal at a time. The block tests give trial_block a factory of LoggedTrial objects that write
// to a shared Log, so the order of apply, read and restore can be compared. That Log must outlive
// the block.
std::string value_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

// Four pairs in the counterbalanced order whose differences are `d`.
Json pairs_of(const std::vector<double>& d) {
  Json pairs = Json::array();
  for (std::size_t i = 0; i < d.size(); ++i) {
    // Before stays at 50, so a difference of 3 gives after = 53 and the mean of `d` is the delta
    // that compare_pairs should report.
    pairs.push_back({{"order", i % 2 == 0 ? "AB" : "BA"}, {"before", 50.0}, {"after", 50.0 + d[i]}});
  }
  return pairs;
}

// The expected values fit 0.6 times the consistency plus up to 40 points for stalls, a share that
// runs out at 2 ms. For 90 and 0.5 ms that is 54 + 40 * 0.75 = 84.
TEST(IdleScore, WeighsTimingAndTheStallBudget) {
  EXPECT_DOUBLE_EQ(score({{"consistency_pct", 100}, {"stall_p99_ms", 0}}), 100.0);
  EXPECT_DOUBLE_EQ(score({{"consistency_pct", 90}, {"stall_p99_ms", 0.5}}), 84.0);
  // 3.0 ms is beyond the stall budget, so that term stops at zero and does not go negative: 0.6 *
  // 80 = 48.
  EXPECT_DOUBLE_EQ(score({{"consistency_pct", 80}, {"stall_p99_ms", 3.0}}), 48.0);
  EXPECT_DOUBLE_EQ(score({{"consistency_pct", 130}, {"stall_p99_ms", -1}}), 100.0) << "both terms clamped";
  // Without the stall field: p99 minus the target.
  EXPECT_DOUBLE_EQ(score({{"consistency_pct", 50}, {"p99_ms", 5.167}, {"target_ms", 4.167}}), 50.0);
  // A truth value or a numeric string is not taken as a number, and a missing input gives the same
  // refusal as one of the wrong type.
  for (const Json& bad : {Json{{"consistency_pct", true}, {"stall_p99_ms", 0}},
                          Json{{"consistency_pct", 90}, {"stall_p99_ms", "0"}}, Json{{"consistency_pct", 90}},
                          Json{{"stall_p99_ms", 0}}}) {
    EXPECT_EQ(value_error([&] { score(bad); }), kNotFinite) << bad.dump();
  }
}

// The argument is the number of observations n, so the degrees of freedom are n - 1. Between table
// rows the lower row is used, which gives the larger value and a wider interval: n = 15 has 14
// degrees and still gets the 2.179 of 12.
TEST(IdleCritical, IsTheTableValueAtOrBelowTheDegreesOfFreedom) {
  const std::vector<std::pair<int, double>> table = {{2, 12.706}, {5, 2.776},  {13, 2.179}, {15, 2.179},
                                                     {16, 2.131}, {20, 2.131}, {21, 2.086}, {61, 2.0},
                                                     {121, 1.98}, {5000, 1.98}};
  for (const auto& [n, t] : table) EXPECT_DOUBLE_EQ(critical95(n), t) << n;
  // A whole number stored as a double is accepted, while 2.5 below is refused.
  EXPECT_DOUBLE_EQ(critical95(4.0), 3.182);
  for (const Json& bad : {Json(1), Json(true), Json(2.5), Json("3"), Json(-4)}) {
    EXPECT_EQ(value_error([&] { critical95(bad); }), kTooFewObservations) << bad.dump();
  }
  EXPECT_EQ(value_error([] { interval({Json(1)}); }), kUnboundedBlock);
  // Thirteen values are too many for a block interval, although critical95 itself answers for n =
  // 13.
  EXPECT_EQ(value_error([] { interval(std::vector<Json>(13, Json(1))); }), kUnboundedBlock);
}

// The verdict needs the whole interval on one side of the threshold, or wholly inside plus and
// minus the threshold for neutral. An interval that straddles a limit is inconclusive.
TEST(IdleCompare, ClassifiesTheMeanDifferenceAgainstItsInterval) {
  struct Case {
    std::vector<double> d;
    double threshold;
    const char* classification;
    double margin;
  };
  // The margin is 3.182 * stdev / sqrt(4). For {3, 4, 2, 3} the stdev is 0.816, so the margin is
  // 1.299 and the interval 1.70 to 4.30 contains the raised threshold of 2.0. For {4, 0, 4, 0} the
  // margin of 3.674 even takes the interval below zero.
  const std::vector<Case> cases = {
      {{5, 5, 5, 5}, 1.0, "beneficial", 0.0},     {{1, 1, 1, 1}, 1.0, "neutral", 0.0},
      {{-6, -5, -7, -6}, 1.0, "harmful", 1.299},  {{3, 4, 2, 3}, 1.0, "inconclusive", 1.299},
      {{4, 0, 4, 0}, 1.0, "inconclusive", 3.674}, {{3, 3, 3, 3}, 4.0, "neutral", 0.0},
  };
  for (const Case& c : cases) {
    const PairedComparison r = compare_pairs(pairs_of(c.d), c.threshold);
    EXPECT_EQ(r.classification, c.classification) << ::testing::PrintToString(c.d);
    EXPECT_NEAR(r.margin95, c.margin, 0.0005);
    EXPECT_NEAR(r.lower95, r.delta - r.margin95, 1e-12);
  }
  const PairedComparison r = compare_pairs(pairs_of({3, 4, 2, 3}), 0.5);
  EXPECT_NEAR(r.lower95, 1.70, 0.005);
  EXPECT_DOUBLE_EQ(r.threshold, 2.0) << "a threshold below the floor is raised";
  EXPECT_DOUBLE_EQ(r.before, 50.0);
  EXPECT_DOUBLE_EQ(r.after, 53.0);
  const Json j = r;
  EXPECT_EQ(j["threshold"], 2.0);
  EXPECT_EQ(j["measurement_version"], "timer240-paired-v1");
  EXPECT_EQ(j["unit"], "responsiveness_points");
  EXPECT_EQ(j["can_validate_fps_improvement"], false);
  EXPECT_EQ(j["pairs"][1]["order"], "BA");

  Json swapped = pairs_of({1, 1, 1, 1});
  // The differences stay valid and just the order labels are exchanged, so the refusal can come
  // from nothing but the sequence starting with BA.
  for (std::size_t i = 0; i < 4; ++i) swapped[i]["order"] = i % 2 == 0 ? "BA" : "AB";
  EXPECT_EQ(value_error([&] { compare_pairs(swapped, 1); }), kOrderChanged);
  EXPECT_EQ(value_error([] { compare_pairs(pairs_of({1, 1, 1}), 1); }), kFourPairs);
  Json zero = pairs_of({1, 1, 1, 1});
  // A zero score counts as missing, whereas the string set further down is refused earlier as not
  // being a number.
  zero[2]["before"] = 0;
  EXPECT_EQ(value_error([&] { compare_pairs(zero, 1); }), kMissingScore);
  zero[2]["before"] = "50";
  EXPECT_EQ(value_error([&] { compare_pairs(zero, 1); }), kNotFinite);
}

// Calibration takes eight readings of an unchanged state and pairs them up, so a difference it
// finds is noise. The threshold follows that noise but does not drop below 2.0.
TEST(IdleCalibrate, MeasuresSameStateNoise) {
  int checks = 0;
  const IdleCalibration c = calibration([] { return 80.0; }, [&] { ++checks; });
  EXPECT_DOUBLE_EQ(c.mean, 0.0);
  EXPECT_DOUBLE_EQ(c.margin95, 0.0);
  EXPECT_DOUBLE_EQ(c.threshold, 2.0);
  // Twelve calls for eight readings: the check runs more often than once per reading.
  EXPECT_EQ(checks, 12);
  const Json j = c;
  EXPECT_EQ(j["passes"], 8);
  EXPECT_EQ(j["source"], "paired_idle");
  EXPECT_EQ(j["pair_deltas"].size(), 4u);

  // Neighbouring readings form a pair, so each difference is 85 - 80 = 5 with no spread, and the
  // threshold rises from its floor to 5.0. The list holds exactly the eight readings a calibration
  // takes.
  std::vector<double> readings = {80, 85, 80, 85, 80, 85, 80, 85};
  std::size_t i = 0;
  const IdleCalibration moved = calibration([&] { return readings[i++]; }, [] {});
  EXPECT_DOUBLE_EQ(moved.mean, 5.0);
  EXPECT_DOUBLE_EQ(moved.threshold, 5.0);
  EXPECT_EQ(value_error([] { calibration([] { return 0.0; }, [] {}); }), kScoreUnusable);
  EXPECT_EQ(value_error([] { calibration([] { return true; }, [] {}); }), kNotFinite);
  // An exception from the check must reach the caller with its type unchanged, so that a refusal
  // is not mistaken for a bad score.
  EXPECT_THROW(calibration([] { return 80.0; }, [] { throw std::runtime_error("game running"); }),
               std::runtime_error);
}

// Fake trials that log what happens to them; the change shows in `applied`.
struct Log {
  std::vector<std::string> events;
  bool applied = false;
  bool apply_fails = false;
  bool restore_fails = false;
};

// Stands in for a real change. It keeps a reference to the Log, so the events survive after the
// block has destroyed the trial.
class LoggedTrial : public IdleTrial {
 public:
  explicit LoggedTrial(Log& log) : log_(log) {}
  void apply(const Json&) override {
    log_.events.push_back("apply");
    // Set before the possible throw, so a refused apply leaves the change in place and the block
    // has something to undo.
    log_.applied = true;
    if (log_.apply_fails) throw std::invalid_argument("not verified");
  }
  void restore() override {
    log_.events.push_back("restore");
    // Throwing before `applied` is cleared models a change that is still active after a failed
    // restore.
    if (log_.restore_fails) throw std::runtime_error("recovery failed");
    log_.applied = false;
  }

 private:
  Log& log_;
};

// The first service makes a new trial on request, and the second takes a reading and rejects
// anything that is not a positive number.
TrialServices logged(Log& log) {
  return {[&log] { return std::make_unique<LoggedTrial>(log); },
          [](const Read& read) {
            const Json v = read();
            if (!v.is_number() || v.get<double>() <= 0) throw std::invalid_argument("invalid trial");
            return v.get<double>();
          }};
}

TEST(IdleTrialBlock, CounterbalancesAndAlwaysRestores) {
  Log log;
  // The reading depends on `applied`, so the block sees a gain of 5 points in both orders if it
  // assigns before and after by state and not by time.
  const Read read = [&]() -> Json {
    log.events.push_back(log.applied ? "read+" : "read-");
    return log.applied ? 85.0 : 80.0;
  };
  const PairedComparison r = trial_block(
      logged(log), {{"a", 1}}, read, [] {}, 1.0);
  EXPECT_EQ(r.classification, "beneficial");
  // Four pairs in the order AB, BA, AB, BA. Restore comes straight after the applied reading, even
  // between the two halves of the log where the next step applies the change again.
  EXPECT_EQ(log.events, (std::vector<std::string>{"read-", "apply", "read+", "restore", "apply", "read+",
                                                  "restore", "read-", "read-", "apply", "read+", "restore",
                                                  "apply", "read+", "restore", "read-"}));

  // A reading that fails while the change is applied: restored, then the error.
  Log bad;
  int reads = 0;
  // The second reading is the first one taken with the change applied, and its zero makes the
  // reading service throw.
  const Read fails_applied = [&]() -> Json { return ++reads == 2 ? Json(0) : Json(80.0); };
  EXPECT_THROW(trial_block(
                   logged(bad), {}, fails_applied, [] {}, 1.0),
               std::invalid_argument);
  EXPECT_FALSE(bad.applied);
  EXPECT_EQ(bad.events.back(), "restore");

  // An apply that raises is restored too; a restore that cannot be confirmed
  // replaces the failure on its way.
  Log refused;
  refused.apply_fails = true;
  EXPECT_THROW(trial_block(
                   logged(refused), {}, read, [] {}, 1.0),
               std::invalid_argument);
  // No reading shows up here because `read` writes to the first log, not to `refused`.
  EXPECT_EQ(refused.events, (std::vector<std::string>{"apply", "restore"}));
  // Apply still throws std::invalid_argument, but the std::runtime_error from restore is what
  // arrives, since an unconfirmed restore matters more to the caller.
  refused.restore_fails = true;
  EXPECT_THROW(trial_block(
                   logged(refused), {}, read, [] {}, 1.0),
               std::runtime_error);

  // A check that refuses while applied.
  Log checked;
  int calls = 0;
  EXPECT_THROW(trial_block(
                   logged(checked), {}, [] { return 80.0; },
                   [&] {
                     if (++calls == 3) throw std::runtime_error("game started");
                   },
                   1.0),
               std::runtime_error);
  EXPECT_FALSE(checked.applied);
}

}  // namespace
}  // namespace tavrin::capture::idle_measurement
