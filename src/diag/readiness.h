// PC readiness: seven factors measured on this machine (timer and scheduler,
// DPC share, thermal sustain, memory, storage, network, boot), each placed in
// a published band, scored piecewise (100 / 60 / 20 at the good / ok /
// attention edges, 5 at the floor) and combined by a weighted harmonic mean
// over the factors that were measured. A factor that was not measured is never
// given a number: it drops out of the score and is listed with its reason.
//
// Building a report is read-only and cheap: the readers take the stored
// "Measure now" run set, one sample of the shared PDH query, the cached boot
// summary and the cached frame metrics. Only `measure_readiness` runs the
// responsiveness benchmark, and its caller holds the benchmark slot.
//
// The seven readers sit in a table keyed by factor (`readers()`), so each can
// be replaced without touching the scoring. No reader raises to the report:
// an escaping failure becomes the factor's reason.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tavrin::diag::readiness {

using core::Json;

struct FactorSpec {
  std::string key;
  std::string name;
  std::string unit;
  std::string direction;  // "lower" or "higher" is better
  double good = 0;
  double ok = 0;
  double attention = 0;
  double weight = 0;
  std::string affects;
  std::string metric;
  std::string how_to_measure;
  std::string producer;
  std::string source;
};

// The table in its order (rows, coverage entries and bands follow it).
const std::vector<FactorSpec>& FACTORS();
// Factor key to weight, in table order.
Json WEIGHTS();
inline constexpr int THRESHOLDS_VERSION = 1;
inline constexpr int BAND_GOOD = 100;
inline constexpr int BAND_OK = 60;
inline constexpr int BAND_ATTENTION = 20;
inline constexpr const char* EVIDENCE_TIER = "t2_system_counters";
inline constexpr const char* AGGREGATION =
    "weighted harmonic mean over measured factors; factor score is piecewise-linear 100 / 60 / 20 at the "
    "good / ok / attention edges";
inline constexpr const char* STORE_FILE = "readiness_runs.json";
inline constexpr double STALE_AFTER_S = 86400.0;
inline constexpr double BOOT_TTL_S = 600.0;
inline constexpr double BOOT_RETRY_S = 60.0;
inline constexpr int THERMAL_SESSIONS = 20;

// A copy of the factor's entry; std::out_of_range for an unknown key.
FactorSpec factor_spec(std::string_view key);

// An integer or floating-point value that is neither a boolean nor NaN.
bool is_number(const Json& v);
// The member `key` of a record when it is a number.
std::optional<double> number_field(const Json& record, std::string_view key);
// At most six significant digits, no trailing zeros (1, 2.5, 30000).
std::string short_form(double v);
// The kind of error `e` holds ("runtime_error", "invalid_argument", ...).
std::string error_kind(const std::exception_ptr& e);

// "good", "ok" or "attention"; nothing for a value that is not a number.
std::optional<std::string> band_for(const Json& value, const FactorSpec& spec);
// 5..100 rounded half to even; nothing for a value that is not a number.
std::optional<int> factor_score(const Json& value, const FactorSpec& spec);
// Sum of weights over sum of weight / score, over the usable (score, weight)
// pairs (scores below 1 raised to 1); nothing when none is usable.
std::optional<double> harmonic_mean(const std::vector<std::pair<Json, Json>>& pairs);

// The ReadinessFactorRow of one factor from its FactorReading (null: none).
Json factor_row(const FactorSpec& spec, const Json& reading);

// ---- the readers -------------------------------------------------------------------

using Reader = std::function<Json()>;
// Factor key to reader, every factor present; tests replace entries.
std::map<std::string, Reader>& readers();
// The play-session reader and the measurement context the report and the
// status use; tests replace them.
Reader& play_session_reader();
Reader& context_reader();
// Puts back the real readers (and empties the boot cache).
void reset_readers();

// ---- the report --------------------------------------------------------------------

// The ReadinessReport. Never fails.
Json readiness_report(const Json& capture_policy = nullptr, const Json& game = nullptr,
                      const Json& refresh_hz = nullptr);

}  // namespace tavrin::diag::readiness
