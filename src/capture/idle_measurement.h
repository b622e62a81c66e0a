// The arithmetic of the idle responsiveness score and of paired idle
// comparisons: the score of one 240 Hz timer probe, a conservative Student-t
// critical value, an A/A calibration of how much the score moves when nothing
// changes, and a counterbalanced A/B block that applies one change four times
// through fresh owned trials, always restores it, and classifies the effect
// with a 95 % interval. The score is a responsiveness proxy in points (0 to
// 100), never a frame rate. Nothing here is rounded, and nothing is kept.
//
// The owned trials and the guarded reading are the learning library's
// (learn/experiment): a caller hands them in as IdleTrials (learn/idle_trials
// builds them over OwnedTrial), so this library does not link upwards.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavrin::capture::idle_measurement {

using Json = nlohmann::ordered_json;

inline constexpr const char* VERSION = "timer240-paired-v1";
inline constexpr int PAIR_COUNT = 4;
inline constexpr double SCORE_FLOOR = 2.0;
inline constexpr double STALL_BUDGET_MS = 2.0;

// The value errors (std::invalid_argument) this module raises.
inline constexpr const char* kNotFinite = "A finite numeric measurement is required.";
inline constexpr const char* kTooFewObservations = "At least two independent observations are required.";
inline constexpr const char* kUnboundedBlock = "A bounded paired block is required.";
inline constexpr const char* kScoreUnusable = "The idle score cannot support this comparison.";
inline constexpr const char* kFourPairs = "Four counterbalanced pairs are required.";
inline constexpr const char* kOrderChanged = "The paired measurement order changed.";
inline constexpr const char* kMissingScore = "Missing positive idle score.";

// The score of one timer-probe record (`consistency_pct`, and `stall_p99_ms`
// when present, else `p99_ms` - `target_ms`): 0.6 x timing + 40 x the unused
// share of the 2 ms stall budget, 0 to 100, unrounded. Raises kNotFinite when a
// field it uses is not a finite integer or real (a truth value is refused).
double score(const Json& timer);

// The two-sided 95 % critical value for n - 1 degrees of freedom: the value of
// the largest table entry not above it, so never smaller than the exact one.
// Raises kTooFewObservations unless n is a whole number (not a truth value) of
// at least 2.
double critical95(const Json& n);

struct Interval {
  double mean = 0.0;
  double margin = 0.0;  // 95 % half-width of the mean
  double stdev = 0.0;   // sample standard deviation
};
// The interval of 2 to 12 differences (kUnboundedBlock otherwise).
Interval interval(const std::vector<Json>& deltas);

struct IdlePair {
  std::string order;  // "AB" or "BA"
  double before = 0.0;
  double after = 0.0;
};
void to_json(Json& j, const IdlePair& p);

struct IdleCalibration {
  double threshold = SCORE_FLOOR;
  double mean = 0.0;
  double stdev = 0.0;
  int passes = 2 * PAIR_COUNT;
  std::vector<double> pair_deltas;
  double margin95 = 0.0;
};
// In the record's key order, with `source`, `measurement_version` and the
// `calibration` note.
void to_json(Json& j, const IdleCalibration& c);

struct PairedComparison {
  std::string classification;  // "beneficial", "harmful", "neutral", "inconclusive"
  double delta = 0.0;
  double margin95 = 0.0;
  double lower95 = 0.0;
  double upper95 = 0.0;
  double threshold = SCORE_FLOOR;
  double before = 0.0;
  double after = 0.0;
  std::vector<IdlePair> pairs;
};
void to_json(Json& j, const PairedComparison& c);

// One reading of the idle score, and the check that raises once measuring is
// no longer allowed.
using Read = std::function<Json()>;
using Check = std::function<void()>;

// Four A/A pairs with no change: threshold max(2.0, |mean| + margin).
IdleCalibration calibration(const Read& read, const Check& check);

// Exactly four pairs (a JSON list of records with `order`, `before`, `after`)
// in the order AB, BA, AB, BA, classified against max(2.0, threshold).
PairedComparison compare_pairs(const Json& pairs, const Json& threshold);

// One owned treatment, made fresh for every pair.
class IdleTrial {
 public:
  virtual ~IdleTrial() = default;
  // Applies the settings and requires a fully applied and verified result;
  // raises what refused it.
  virtual void apply(const Json& settings) = 0;
  // Restores the treatment; raises the recovery failure when that cannot be
  // confirmed.
  virtual void restore() = 0;
};

// What a paired block is handed: a factory of fresh trials, and the guarded
// reading (the reading as a finite positive real, or the invalid-trial failure).
struct TrialServices {
  std::function<std::unique_ptr<IdleTrial>()> factory;
  std::function<double(const Read&)> measure;
};

// Four counterbalanced pairs, each through a fresh trial whose change is
// restored before the block returns or raises, whatever failed while it was
// applied; a restoration that cannot be confirmed raises in place of any
// failure already on its way. Every other failure propagates; nothing is
// retried or dropped.
PairedComparison trial_block(const TrialServices& trials, const Json& settings, const Read& read,
                             const Check& check, const Json& threshold);

}  // namespace tavrin::capture::idle_measurement
