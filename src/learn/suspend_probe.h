// The offline core of controlled suspend probes: whether suspending one busy
// background process (a hog) changes a game's 1 % low frame rate. A probe
// measures pairs of windows back to back, one with the hog running (control)
// and one with it suspended (treatment), and reports the paired delta with a
// 95 % interval.
//
// Two rules are built in. The trigger is cadence-only: `due` takes times and
// no frame-health input, so a probe never starts because frames just got
// worse (regression to the mean would then pass for an improvement). And the
// order is counterbalanced: across a block exactly half the pairs measure the
// treatment first, in shuffled order, so a steady drift within a session
// cancels in the paired mean; the analysis reports the split.
//
// Pure computation: no process control, no files, no threads. A scheduler
// belongs to one owner; `analyze` and `t_crit_95` may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::suspend_probe {

using core::Json;

// Usable pairs needed before any verdict other than "learning", and the
// default pairs per block.
inline constexpr int PROBE_MIN_PAIRS = 6;
// The effect, in frames per second, an interval bound must reach.
inline constexpr double PROBE_MIN_DELTA_FPS = 1.0;
// The fixed part of the gap between probe blocks, and the largest random addition to it.
inline constexpr double PROBE_MIN_GAP_S = 180.0;
inline constexpr double PROBE_JITTER_S = 120.0;

// The two-sided 95 % Student-t critical values (the 0.975 quantile, three
// decimals) by degrees of freedom, ascending; the last row is the normal limit.
inline constexpr std::array<std::pair<long long, double>, 29> T95_TABLE = {{
    {1, 12.706}, {2, 4.303},  {3, 3.182},  {4, 2.776},  {5, 2.571},     {6, 2.447},  {7, 2.365},  {8, 2.306},
    {9, 2.262},  {10, 2.228}, {11, 2.201}, {12, 2.179}, {13, 2.16},     {14, 2.145}, {15, 2.131}, {16, 2.12},
    {17, 2.11},  {18, 2.101}, {19, 2.093}, {20, 2.086}, {22, 2.074},    {24, 2.064}, {26, 2.056}, {28, 2.048},
    {30, 2.042}, {40, 2.021}, {60, 2.0},   {120, 1.98}, {100000, 1.96},
}};

// The critical value for `df` degrees of freedom: positive infinity below 1
// (a single pair never gives a finite interval), else the value of the last
// row whose degrees of freedom do not exceed `df` (21 gives 2.086, 35 gives
// 2.042, 500 gives 1.98).
double t_crit_95(long long df);

// The random source of a scheduler; tests hand in a seeded one.
using Generator = std::mt19937_64;

// When a probe block is due on a jittered cadence, and the counterbalanced
// order of the windows within a block.
class ProbeScheduler {
 public:
  // `pairs` is taken as the larger of 1 and its whole part, `jitter_s` as at
  // least 0; without a generator one seeded from the system is made. The
  // first gap is drawn at once.
  explicit ProbeScheduler(double pairs = PROBE_MIN_PAIRS, double min_gap_s = PROBE_MIN_GAP_S,
                          double jitter_s = PROBE_JITTER_S,
                          std::optional<Generator> generator = std::nullopt);

  int pairs() const { return pairs_; }
  double min_gap_s() const { return min_gap_s_; }
  double jitter_s() const { return jitter_s_; }
  // The current gap: min_gap_s + u x jitter_s, u uniform in [0, 1).
  double gap() const { return gap_; }

  // True without a last start, else once `now` - `last_start` reaches the
  // current gap (seconds on one clock). Never reads frame health.
  bool due(double now, std::optional<double> last_start) const;
  // Draws a new gap; the caller calls it when a block starts.
  void reroll();
  // One `treatment_first` value per pair: half true, the odd pair's side
  // drawn with equal chance, then one uniform shuffle. Without an argument the
  // scheduler's pairs; otherwise the larger of 1 and its whole part.
  std::vector<bool> counterbalanced_order(std::optional<double> pairs = std::nullopt);

 private:
  double uniform();

  int pairs_;
  double min_gap_s_;
  double jitter_s_;
  Generator generator_;
  double gap_ = 0;
};

// The analysis record of probe pairs (maps with `control`, `treatment` and
// `treatment_first`): {`hog`, `metric`, `ci_level`, `n_pairs`, `dropped`,
// `delta_mean`, `delta_sd`, `delta_se`, `ci_low`, `ci_high`,
// `treatment_first_mean`, `control_first_mean`, `order_balance`, `verdict`,
// `summary`}. A pair counts when both values are finite numbers (not truth
// values or texts) above 0; a failed capture is dropped and counted. Never
// fails: empty or thin input answers "learning".
Json analyze(const Json& pairs, const std::optional<std::string>& hog_name = std::nullopt,
             const std::string& metric = "fps_p1");

}  // namespace tavrin::learn::suspend_probe
