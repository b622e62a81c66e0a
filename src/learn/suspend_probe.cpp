/*
 * Schedules blocks of paired measurements and judges the pairs statistically. The scheduler draws
 * a random gap, answers whether it has passed since the last block, and shuffles which side of
 * each pair is measured first; the caller keeps the start times and rerolls the gap. The gap and
 * the order draw on the same generator, so a given seed repeats both only if the calls come in the
 * same order. The analysis keeps no state: it filters the pairs, builds a Student-t interval
 * around the mean difference and derives verdict and summary from it.
 */
#include "learn/suspend_probe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/json_values.h"
#include "core/number_format.h"

namespace tavrin::learn::suspend_probe {

namespace {

using core::number_format::round_half_even;

double r2(double v) { return round_half_even(v, 2); }

// A probe value that counts: a finite number (never a truth value or a text) above 0.
std::optional<double> usable_value(const Json& pair, const char* key) {
  auto it = pair.find(key);
  if (it == pair.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

// A stored figure with a sign and one decimal: "+1.5", "-0.3".
std::string signed1(double v) {
  // Zero gets a plus sign: "+0.0".
  std::string text = core::number_format::fixed(v, 1);
  return text.front() == '-' ? text : "+" + text;
}

std::optional<double> mean_of(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace

double t_crit_95(long long df) {
  if (df < 1) return std::numeric_limits<double>::infinity();
  double value = T95_TABLE.front().second;
  // Between two rows the lower one applies. Critical values fall as the degrees of freedom grow,
  // so this can only widen the interval, never make a verdict easier to reach.
  for (const auto& [row_df, critical] : T95_TABLE) {
    if (row_df > df) break;
    value = critical;
  }
  return value;
}

ProbeScheduler::ProbeScheduler(double pairs, double min_gap_s, double jitter_s,
                               std::optional<Generator> generator)
    : pairs_(1), min_gap_s_(min_gap_s), jitter_s_(std::isnan(jitter_s) ? 0.0 : std::max(0.0, jitter_s)) {
  // A count that is not finite or is below 1 keeps the initial 1; 2.9 becomes 2. The cap comes
  // before the cast because converting a double outside int's range is undefined.
  if (std::isfinite(pairs) && pairs >= 1) pairs_ = static_cast<int>(std::min(std::trunc(pairs), 1e9));
  if (generator) {
    generator_ = *generator;
  } else {
    std::random_device seed;
    generator_.seed((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  }
  // Must follow the seeding above, since the gap is drawn from the generator.
  reroll();
}

double ProbeScheduler::uniform() { return std::generate_canonical<double, 53>(generator_); }

// Changes nothing, so it keeps answering true until the caller passes a newer start.
bool ProbeScheduler::due(double now, std::optional<double> last_start) const {
  return !last_start || now - *last_start >= gap_;
}

void ProbeScheduler::reroll() { gap_ = min_gap_s_ + uniform() * jitter_s_; }

std::vector<bool> ProbeScheduler::counterbalanced_order(std::optional<double> pairs) {
  std::size_t n = static_cast<std::size_t>(pairs_);
  if (pairs)
    n = std::isfinite(*pairs) && *pairs >= 1 ? static_cast<std::size_t>(std::min(std::trunc(*pairs), 1e6))
                                             : 1;
  std::vector<bool> order(n, false);
  // For 7 pairs this marks 3 as treatment first; the coin toss below can make it 4.
  std::fill(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n / 2), true);
  // The odd pair goes either way with equal chance.
  if (n % 2 == 1 && uniform() < 0.5) order.back() = true;
  // One uniform permutation (Fisher-Yates on the same source).
  for (std::size_t i = n - 1; i > 0; --i) {
    // Picks j from 0 to i inclusive; the clamp covers a product that rounds up to i + 1.
    auto j = static_cast<std::size_t>(uniform() * static_cast<double>(i + 1));
    if (j > i) j = i;
    // The elements are bit proxies rather than bool references, hence the vector's own static
    // swap.
    std::vector<bool>::swap(order[i], order[j]);
  }
  return order;
}

Json analyze(const Json& pairs, const std::optional<std::string>& hog_name, const std::string& metric) {
  std::vector<double> deltas, treatment_first, control_first;
  std::size_t given = 0;
  if (pairs.is_array()) {
    // Input that is not an array leaves this 0, so it reports no pairs and none dropped.
    given = pairs.size();
    for (const Json& p : pairs) {
      if (!p.is_object()) continue;
      auto control = usable_value(p, "control");
      auto treatment = usable_value(p, "treatment");
      if (!control || !treatment) continue;
      // Positive means the value was higher with the process suspended.
      const double delta = *treatment - *control;
      deltas.push_back(delta);
      // A pair without the flag is counted as control first.
      auto first = p.find("treatment_first");
      (first != p.end() && core::truthy(*first) ? treatment_first : control_first).push_back(delta);
    }
  }
  const std::size_t n = deltas.size();
  Json r = Json::object();
  r["hog"] = hog_name ? Json(*hog_name) : Json(nullptr);
  r["metric"] = metric;
  r["ci_level"] = 0.95;
  r["n_pairs"] = n;
  r["dropped"] = given - n;
  r["delta_mean"] = 0.0;
  r["delta_sd"] = 0.0;
  r["delta_se"] = 0.0;
  r["ci_low"] = nullptr;
  r["ci_high"] = nullptr;
  r["treatment_first_mean"] = nullptr;
  r["control_first_mean"] = nullptr;
  r["order_balance"] = Json::array({0, 0});
  // These defaults form the complete record for the early return; later steps overwrite them.
  r["verdict"] = "learning";
  if (n == 0) {
    r["summary"] = "no usable probe pairs yet — learning";
    return r;
  }
  const double mean = *mean_of(deltas);
  double squares = 0;
  for (double d : deltas) squares += (d - mean) * (d - mean);
  // Sample deviation with n - 1; a single pair would divide by zero, so it gets 0.
  const double sd = n < 2 ? 0.0 : std::sqrt(squares / static_cast<double>(n - 1));
  const double se = sd / std::sqrt(static_cast<double>(n));
  r["delta_mean"] = r2(mean);
  r["delta_sd"] = r2(sd);
  r["delta_se"] = r2(se);
  r["order_balance"] = Json::array({treatment_first.size(), control_first.size()});
  if (auto m = mean_of(treatment_first)) r["treatment_first_mean"] = r2(*m);
  if (auto m = mean_of(control_first)) r["control_first_mean"] = r2(*m);
  // One pair gives infinity here and a zero `se`, so both bounds become NaN; `bounded` keeps them
  // out of the record and the verdict.
  const double t = t_crit_95(static_cast<long long>(n) - 1);
  const bool bounded = std::isfinite(t);
  const double low = mean - t * se;
  const double high = mean + t * se;
  if (bounded) {
    r["ci_low"] = r2(low);
    r["ci_high"] = r2(high);
  }
  // Decided on the unrounded bounds.
  std::string verdict = "learning";
  // Deltas 1, 2, 3, 2, 1, 3 have mean 2, sd 0.894 and se 0.365; with t = 2.571 the interval is
  // 1.06 to 2.94, an improvement. An interval such as -0.5 to 1.8 matches no branch and stays
  // "learning" however many pairs there are. A low bound of 0.996 is reported as 1.0 yet does not
  // count as an improvement.
  if (n < static_cast<std::size_t>(PROBE_MIN_PAIRS) || !bounded || !std::isfinite(low) ||
      !std::isfinite(high))
    verdict = "learning";
  else if (low >= PROBE_MIN_DELTA_FPS)
    verdict = "measured_improvement";
  else if (high <= -PROBE_MIN_DELTA_FPS)
    verdict = "measured_regression";
  else if (low > -PROBE_MIN_DELTA_FPS && high < PROBE_MIN_DELTA_FPS)
    verdict = "no_measured_effect";
  r["verdict"] = verdict;

  const std::string hog = hog_name ? *hog_name : "the app";
  const std::string count = std::to_string(n);
  // Built from the rounded figures in the record, so the text is rounded twice.
  const std::string delta = signed1(r["delta_mean"].get<double>());
  const std::string ci =
      bounded ? "95% CI " + signed1(r["ci_low"].get<double>()) + ".." + signed1(r["ci_high"].get<double>())
              : "CI n/a";
  // "learning" has two texts: enough pairs but too wide an interval, or too few pairs.
  std::string summary;
  if (verdict == "measured_improvement")
    summary = "suspending " + hog + ": measured " + delta + " FPS on 1%-lows (" + ci + ") over " + count +
              " counterbalanced pairs";
  else if (verdict == "measured_regression")
    summary = "suspending " + hog + " MEASURABLY HURT 1%-lows: " + delta + " FPS (" + ci + ") over " + count +
              " pairs — do not suspend";
  else if (verdict == "no_measured_effect")
    summary = "suspending " + hog + ": no measured effect on 1%-lows (" + delta + " FPS, " + ci + ") over " +
              count + " pairs";
  else if (n >= static_cast<std::size_t>(PROBE_MIN_PAIRS) && bounded)
    summary = "measuring " + hog + ": inconclusive after " + count + " pairs (" + delta + " FPS, " + ci +
              " — too wide to call) — still measuring";
  else
    summary = "measuring " + hog + ": " + count + " counterbalanced pair(s) so far (need 6) — learning";
  r["summary"] = summary;
  return r;
}

}  // namespace tavrin::learn::suspend_probe
