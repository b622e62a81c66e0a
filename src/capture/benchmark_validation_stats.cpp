// Benchmark validation: the small statistics that judge a handful of numbers
// honestly. Percentiles are nearest rank (the floor-index variant of the
// in-run records degenerates exactly at the support gates at these counts),
// and no figure is given from fewer values than it needs.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <utility>
#include <vector>

#include "capture/benchmark_validation.h"
#include "core/json_values.h"
#include "core/number_format.h"

namespace tavrin::capture::benchmark_validation {

namespace {

using core::finite_number;
using core::number_format::round_half_even;
using detail::median_of_sorted;

// Scales distance over MAD so that the score reads roughly like standard deviations for normally
// distributed data. With the cutoff of 3.5, a value must lie more than about 5.19 MADs from the
// median.
constexpr double kModifiedZFactor = 0.6745;
constexpr double kTukeyFence = 1.5;

double r3(double v) { return round_half_even(v, 3); }

// Nearest-rank percentile `p` of an ascending, non-empty list: the value at
// 1-based rank ceil(n x p / 100), kept between 1 and n.
double nearest_rank(const std::vector<double>& sorted, double p) {
  const auto n = static_cast<long long>(sorted.size());
  // Multiplying before dividing keeps whole ranks exact, so ceil does not step one too far. At the
  // support gates, 10 values give rank 9 for p90 and 20 values give rank 19 for p95, each one
  // below the maximum.
  long long rank = static_cast<long long>(std::ceil(static_cast<double>(n) * p / 100.0));
  rank = std::clamp(rank, 1LL, n);
  return sorted[static_cast<std::size_t>(rank - 1)];
}

double mad_of(const std::vector<double>& sorted, double median) {
  std::vector<double> deviations;
  deviations.reserve(sorted.size());
  for (double v : sorted) deviations.push_back(std::fabs(v - median));
  // Ascending values do not give ascending deviations, since those shrink towards the median and
  // grow again after it, so a second sort is needed.
  std::sort(deviations.begin(), deviations.end());
  return median_of_sorted(deviations);
}

// The finite numbers of a list, with their indices.
std::vector<std::pair<std::size_t, double>> finite_entries(const Json& values) {
  // The original index stays with each number because filtering shifts positions, and
  // robust_outliers reports places in the input list. Anything but an array gives an empty result.
  std::vector<std::pair<std::size_t, double>> out;
  if (!values.is_array()) return out;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (finite_number(values[i])) out.emplace_back(i, values[i].get<double>());
  return out;
}

}  // namespace

std::optional<Json> cross_run_stats(const Json& values) {
  std::vector<double> v;
  for (const auto& [i, x] : finite_entries(values)) v.push_back(x);
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const auto n = static_cast<double>(v.size());
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / n;
  double squares = 0;
  // The sum of squares stays unrounded and feeds all four spread figures; rounding happens only on
  // output. For 2 and 4 it is 2, giving a population variance of 1 and a sample variance of 2.
  for (double x : v) squares += (x - mean) * (x - mean);
  const double median = median_of_sorted(v);
  Json s = Json::object();
  s["n"] = v.size();
  s["mean"] = r3(mean);
  s["median"] = r3(median);
  s["min"] = r3(v.front());
  s["max"] = r3(v.back());
  // Below its minimum count a percentile is null but its key stays, so the object has the same
  // shape for every count.
  s["p90"] = v.size() >= static_cast<std::size_t>(P90_MIN_N) ? Json(r3(nearest_rank(v, 90))) : Json(nullptr);
  s["p95"] = v.size() >= static_cast<std::size_t>(P95_MIN_N) ? Json(r3(nearest_rank(v, 95))) : Json(nullptr);
  s["variance_population"] = r3(squares / n);
  s["stddev_population"] = r3(std::sqrt(squares / n));
  // The sample figures divide by n - 1, which would be zero for a single value, so they are null
  // there while the population figures are 0.
  if (v.size() >= 2) {
    s["variance_sample"] = r3(squares / (n - 1));
    s["stddev_sample"] = r3(std::sqrt(squares / (n - 1)));
  } else {
    s["variance_sample"] = nullptr;
    s["stddev_sample"] = nullptr;
  }
  s["mad"] = r3(mad_of(v, median));
  return s;
}

std::optional<Json> series_summary(const Json& values) { return cross_run_stats(values); }

Json robust_outliers(const Json& values, const Json& floor_value) {
  double floor = finite_number(floor_value) ? std::max(0.0, floor_value.get<double>()) : 0.0;
  const auto kept = finite_entries(values);
  Json report = Json::object();
  report["method"] = nullptr;
  report["outliers"] = Json::array();
  report["reason"] = "";
  // `method` stays null and the outlier list empty here, so callers can copy both without looking
  // at `reason`.
  if (kept.size() < static_cast<std::size_t>(MAD_MIN_N)) {
    report["reason"] = "outlier methods need at least " + std::to_string(MAD_MIN_N) +
                       " measured values (have " + std::to_string(kept.size()) + ")";
    return report;
  }
  std::vector<double> sorted;
  for (const auto& [i, x] : kept) sorted.push_back(x);
  std::sort(sorted.begin(), sorted.end());
  const double median = median_of_sorted(sorted);
  if (kept.size() >= static_cast<std::size_t>(TUKEY_MIN_N)) {
    // For 10, 10, 11, 11, 12, 12, 13, 30 the quartiles are ranks 2 and 6, that is 10 and 12. The
    // fences become 7 and 15, so 30 is an outlier if the floor is below its distance of 18.5 from
    // the median.
    const double q1 = nearest_rank(sorted, 25);
    const double q3 = nearest_rank(sorted, 75);
    const double low = q1 - kTukeyFence * (q3 - q1);
    const double high = q3 + kTukeyFence * (q3 - q1);
    report["method"] = "tukey_iqr";
    for (const auto& [i, x] : kept)
      if ((x < low || x > high) && std::fabs(x - median) > floor) report["outliers"].push_back(i);
    report["fences"] = Json::array({r3(low), r3(high)});
    return report;
  }
  // With 40, 40, 40, 45 the MAD is 0, so the floor alone decides: 45 is reported with a floor of 4
  // but not with a floor of 5.
  const double mad = mad_of(sorted, median);
  report["method"] = "mad";
  for (const auto& [i, x] : kept) {
    const double distance = std::fabs(x - median);
    if (distance <= floor) continue;
    // With a MAD of 0 (most values exactly on the median) the modified
    // z-score has no bound: every value off the median past the floor counts.
    if (mad > 0 ? kModifiedZFactor * distance / mad > MAD_Z_CUTOFF : true) report["outliers"].push_back(i);
  }
  report["mad"] = r3(mad);
  return report;
}

Json classify_outliers(const Json& values, const Json& floor) { return robust_outliers(values, floor); }

Json paired_effect(const Json& treatment, const Json& control, const Json& min_pairs,
                   const CriticalValue& t_crit) {
  Json e = Json::object();
  e["pairs"] = 0;
  // All keys are set before any check, so each early return carries the full shape, with null for
  // figures not reached.
  for (const char* k : {"mean_delta", "sd_delta", "se", "ci_low", "ci_high", "lower_bound"}) e[k] = nullptr;
  e["clears_zero"] = false;
  e["direction"] = "inconclusive";
  e["reason"] = "";
  try {
    // An absent arm counts as empty.
    const Json empty = Json::array();
    const Json& t = treatment.is_null() ? empty : treatment;
    const Json& c = control.is_null() ? empty : control;
    if (!t.is_array() || !c.is_array()) {
      e["reason"] = "not_iterable";
      return e;
    }
    if (t.size() != c.size()) {
      e["reason"] = "arm_length_mismatch";
      return e;
    }
    std::vector<double> deltas;
    // A pair is dropped whole when either side is not a finite number, so the others stay matched
    // by position. Treatment 60, null, 66 against control 55, 50, 60 leaves the deltas 5 and 6.
    for (std::size_t i = 0; i < t.size(); ++i)
      if (finite_number(t[i]) && finite_number(c[i]))
        deltas.push_back(t[i].get<double>() - c[i].get<double>());
    e["pairs"] = deltas.size();
    double need = finite_number(min_pairs) ? min_pairs.get<double>() : 3.0;
    // The lower bound of 1 keeps empty input from passing even when the caller asks for 0 pairs,
    // which protects the divisions by n below. A fractional minimum works as its next whole
    // number: 2.5 needs 3 pairs.
    need = std::max(1.0, need);
    if (static_cast<double>(deltas.size()) < need) {
      e["reason"] = "too_few_pairs";
      return e;
    }
    const auto n = static_cast<double>(deltas.size());
    const double mean = std::accumulate(deltas.begin(), deltas.end(), 0.0) / n;
    double squares = 0;
    for (double d : deltas) squares += (d - mean) * (d - mean);
    const double sd = deltas.size() > 1 ? std::sqrt(squares / (n - 1)) : 0.0;
    const double se = sd / std::sqrt(n);
    e["mean_delta"] = mean;
    e["sd_delta"] = sd;
    e["se"] = se;
    // Infinity stands for "no value", so a missing function, one that throws and one that returns
    // a non-finite number all end in the same check.
    double critical = std::numeric_limits<double>::infinity();
    if (t_crit) {
      try {
        // The inner catch keeps a failing callback from reaching the outer handler, so the mean,
        // deviation and standard error already stored are returned with the right reason.
        critical = t_crit(static_cast<long long>(deltas.size()) - 1);
      } catch (const std::exception&) {
        critical = std::numeric_limits<double>::infinity();
      }
    }
    // A single pair has no degrees of freedom, so never a finite value.
    if (!std::isfinite(critical)) {
      e["reason"] = "no_critical_value";
      return e;
    }
    // Deltas 4, 5, 6 have mean 5, deviation 1 and standard error about 0.577. A critical value of
    // 4.303 gives about 2.516 to 7.484, which lies above zero and reads as an improvement.
    const double low = mean - critical * se;
    const double high = mean + critical * se;
    e["ci_low"] = low;
    e["ci_high"] = high;
    e["lower_bound"] = low;
    // Both comparisons are strict, so an interval that merely touches zero stays inconclusive with
    // ci_spans_zero.
    if (low > 0) {
      e["clears_zero"] = true;
      e["direction"] = "improvement";
    } else if (high < 0) {
      e["clears_zero"] = true;
      e["direction"] = "regression";
    } else {
      e["reason"] = "ci_spans_zero";
    }
  } catch (const std::exception&) {
    e["reason"] = "not_iterable";
  }
  return e;
}

}  // namespace tavrin::capture::benchmark_validation
