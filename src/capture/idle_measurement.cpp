/*
 * Turns timer readings into a 0 to 100 score and decides whether a change moved that score by more
 * than noise. A calibration takes pairs of unchanged readings and derives a threshold from their
 * differences. A trial block then measures each pair with and without the change, and hands the
 * pairs as JSON to the comparison, which checks them again before classifying. Both paths share
 * one interval calculation, so threshold and verdict rest on the same statistics. Bad input raises
 * std::invalid_argument instead of yielding a default value.
 */
#include "capture/idle_measurement.h"

#include "capture/series_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tavrin::capture::idle_measurement {

namespace {

// Two-sided 95 % Student-t critical values by degrees of freedom, conservative
// between the entries (the value of the entry below is the larger one).
constexpr std::array<std::pair<int, double>, 17> kT95 = {{{1, 12.706},
                                                          {2, 4.303},
                                                          {3, 3.182},
                                                          {4, 2.776},
                                                          {5, 2.571},
                                                          {6, 2.447},
                                                          {7, 2.365},
                                                          {8, 2.306},
                                                          {9, 2.262},
                                                          {10, 2.228},
                                                          {11, 2.201},
                                                          {12, 2.179},
                                                          {15, 2.131},
                                                          {20, 2.086},
                                                          {30, 2.042},
                                                          {60, 2.0},
                                                          {120, 1.98}}};

// A finite integer or real, never a truth value; else kNotFinite.
double finite(const Json& value) {
  if (!value.is_number() || value.is_boolean()) throw std::invalid_argument(kNotFinite);
  const double v = value.get<double>();
  if (!std::isfinite(v)) throw std::invalid_argument(kNotFinite);
  return v;
}

// A missing key or a record that is not an object raises the same error as a non-numeric value, so
// callers handle one failure.
double field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) throw std::invalid_argument(kNotFinite);
  return finite(record.at(key));
}

// The whole interval must clear the floor, not just the mean. With floor 2, mean 5 and margin 2
// give 3 to 7, beneficial; mean 1 and margin 0.5 stay within 1.5, neutral; mean 3 and margin 2
// span 1 to 5, inconclusive. An interval that exactly touches the floor is not beneficial or
// harmful.
std::string classify(double mean, double margin, double floor) {
  if (mean - margin > floor) return "beneficial";
  if (mean + margin < -floor) return "harmful";
  if (std::abs(mean) + margin <= floor) return "neutral";
  return "inconclusive";
}

}  // namespace

double score(const Json& timer) {
  const double timing = std::clamp(field(timer, "consistency_pct"), 0.0, 100.0);
  const double stall = timer.is_object() && timer.contains("stall_p99_ms")
                           ? std::max(0.0, field(timer, "stall_p99_ms"))
                           : std::max(0.0, field(timer, "p99_ms") - field(timer, "target_ms"));
  // Timing of 90 and a stall of 0.5 ms give 54 + 40 x 0.75 = 84. A stall of 2 ms or more earns
  // nothing from the second term, and the inner max keeps it from subtracting.
  const double s = 0.6 * timing + 40.0 * std::max(0.0, 1.0 - stall / STALL_BUDGET_MS);
  return std::clamp(s, 0.0, 100.0);
}

double critical95(const Json& n) {
  // A float such as 4.0 is accepted as a whole count; 4.5, NaN and infinity are not.
  bool whole = n.is_number_integer();
  if (n.is_number_float()) {
    const double v = n.get<double>();
    whole = std::isfinite(v) && v == std::floor(v);
  }
  if (!whole || n.get<double>() < 2.0) throw std::invalid_argument(kTooFewObservations);
  const double df = n.get<double>() - 1.0;
  // The keys ascend, so the last entry that does not exceed df wins and the scan needs no break.
  // For n = 14, df is 13 and the entry for 12 gives 2.179. Beyond 120 the value stays 1.98.
  double t = kT95.front().second;
  for (const auto& [key, value] : kT95) {
    if (key <= df) t = value;
  }
  return t;
}

Interval interval(const std::vector<Json>& deltas) {
  std::vector<double> d;
  for (const Json& x : deltas) d.push_back(finite(x));
  // The values are converted first, so a non-finite difference is reported before a wrong count.
  // Below two values there is no sample deviation and no degree of freedom.
  if (d.size() < 2 || d.size() > 12) throw std::invalid_argument(kUnboundedBlock);
  Interval r;
  r.mean = series_stats::mean(d);
  r.stdev = series_stats::sample_stdev(d);
  const auto count = static_cast<double>(d.size());
  // Four differences with a deviation of 1 have three degrees of freedom, so the margin is 3.182 x
  // 1 / 2 = 1.591.
  r.margin = critical95(Json(d.size())) * r.stdev / std::sqrt(count);
  return r;
}

void to_json(Json& j, const IdlePair& p) {
  j = Json{{"order", p.order}, {"before", p.before}, {"after", p.after}};
}

void to_json(Json& j, const IdleCalibration& c) {
  j = Json{{"threshold", c.threshold},
           {"mean", c.mean},
           {"stdev", c.stdev},
           {"passes", c.passes},
           {"source", "paired_idle"},
           {"measurement_version", VERSION},
           {"pair_deltas", c.pair_deltas},
           {"margin95", c.margin95},
           {"calibration", "same-state noise; hardware sensitivity unverified"}};
}

void to_json(Json& j, const PairedComparison& c) {
  Json pairs = Json::array();
  for (const IdlePair& p : c.pairs) pairs.push_back(p);
  j = Json{{"classification", c.classification},
           {"delta", c.delta},
           {"margin95", c.margin95},
           {"lower95", c.lower95},
           {"upper95", c.upper95},
           {"threshold", c.threshold},
           {"before", c.before},
           {"after", c.after},
           {"pairs", std::move(pairs)},
           {"measurement_version", VERSION},
           {"unit", "responsiveness_points"},
           {"can_validate_fps_improvement", false}};
}

IdleCalibration calibration(const Read& read, const Check& check) {
  std::vector<Json> deltas;
  for (int i = 0; i < PAIR_COUNT; ++i) {
    // The check runs before, between and after the two readings, so a pair is kept only if
    // measuring was still allowed once its second reading ended.
    check();
    const double first = finite(read());
    check();
    const double second = finite(read());
    check();
    if (std::min(first, second) <= 0.0) throw std::invalid_argument(kScoreUnusable);
    deltas.emplace_back(second - first);
  }
  const Interval iv = interval(deltas);
  IdleCalibration c;
  c.mean = iv.mean;
  c.stdev = iv.stdev;
  c.margin95 = iv.margin;
  // The absolute mean makes drift in either direction raise the threshold. A mean of -0.5 with
  // margin 1.591 gives 2.091, while 0.1 with 0.8 falls back to the 2.0 floor.
  c.threshold = std::max(SCORE_FLOOR, std::abs(iv.mean) + iv.margin);
  for (const Json& d : deltas) c.pair_deltas.push_back(d.get<double>());
  return c;
}

PairedComparison compare_pairs(const Json& pairs, const Json& threshold) {
  if (!pairs.is_array() || pairs.size() != PAIR_COUNT) throw std::invalid_argument(kFourPairs);
  // A caller's threshold can only raise the floor, since anything below SCORE_FLOOR is replaced by
  // it.
  const double floor = std::max(SCORE_FLOOR, finite(threshold));
  PairedComparison c;
  std::vector<Json> deltas;
  std::vector<double> befores;
  std::vector<double> afters;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Json& p = pairs[i];
    // The order is fixed by position, so reordered or relabelled pairs are refused rather than
    // averaged.
    const char* want = i % 2 == 0 ? "AB" : "BA";
    // Compared as a string, not as a JSON value: GCC 12 at -O3 sees a false
    // out-of-bounds read in the JSON comparison with a C string.
    if (!p.is_object() || !p.contains("order") || !p.at("order").is_string() ||
        p.at("order").get_ref<const std::string&>() != want) {
      throw std::invalid_argument(kOrderChanged);
    }
    if (!p.contains("before") || !p.contains("after")) throw std::invalid_argument(kMissingScore);
    const double before = finite(p.at("before"));
    const double after = finite(p.at("after"));
    if (before <= 0.0 || after <= 0.0) throw std::invalid_argument(kMissingScore);
    befores.push_back(before);
    afters.push_back(after);
    // The difference is after minus before whichever was read first, so a positive delta means a
    // higher score with the change.
    deltas.emplace_back(after - before);
    c.pairs.push_back({want, before, after});
  }
  const Interval iv = interval(deltas);
  c.classification = classify(iv.mean, iv.margin, floor);
  c.delta = iv.mean;
  c.margin95 = iv.margin;
  c.lower95 = iv.mean - iv.margin;
  c.upper95 = iv.mean + iv.margin;
  c.threshold = floor;
  c.before = series_stats::mean(befores);
  c.after = series_stats::mean(afters);
  return c;
}

PairedComparison trial_block(const TrialServices& trials, const Json& settings, const Read& read,
                             const Check& check, const Json& threshold) {
  // The change is in place only inside `applied`, whose every way out restores
  // it; a restore that raises replaces whatever failure was on its way.
  const auto applied = [&](IdleTrial& trial) {
    double after = 0.0;
    try {
      // Applying sits inside the try so that a change which failed halfway is restored too.
      trial.apply(settings);
      check();
      after = trials.measure(read);
      check();
    } catch (...) {
      trial.restore();
      throw;
    }
    // The normal restore stays outside the try; inside it, a failing restore would reach the catch
    // block and be run a second time.
    trial.restore();
    return after;
  };
  Json pairs = Json::array();
  for (int i = 0; i < PAIR_COUNT; ++i) {
    check();
    const std::unique_ptr<IdleTrial> trial = trials.factory();
    double before = 0.0;
    double after = 0.0;
    // Alternating the order cancels steady drift. If every reading is one point higher than the
    // last, AB pairs show +1 and BA pairs -1, so the four average to 0 instead of looking like an
    // effect.
    if (i % 2 == 0) {
      before = trials.measure(read);
      check();
      after = applied(*trial);
    } else {
      // The change is already restored when this returns, so the later reading is a genuine
      // baseline.
      after = applied(*trial);
      check();
      before = trials.measure(read);
      check();
    }
    pairs.push_back(IdlePair{i % 2 == 0 ? "AB" : "BA", before, after});
  }
  return compare_pairs(pairs, threshold);
}

}  // namespace tavrin::capture::idle_measurement
