// Tweak evidence: turns a paired measurement of one change (a tweak) into one
// classification with its reasons, and keeps the immutable evidence record of
// a completed tweak test in the folder "tweak_evidence" of the data folder.
//
// Two rules shape it. A result is called beneficial only when the lower bound
// of its interval clears the harness's own A/A noise on the metric, the
// minimum relative gain and the metric's absolute floor: significance alone
// is not enough. And the A/A noise is a required input with no default: when
// it is unknown, or wider than the tolerated fraction of the baseline, no
// verdict is better than inconclusive. Guardrails (secondary metrics) are
// three-state with fixed margins: noise can only make one inconclusive, and an
// inconclusive guardrail never allows promotion.
//
// The classification is pure and runs on any thread. The store keeps one file
// per record and nothing in memory but its lock; it is written once per
// record and never changed. In this system only the blocked A/B test
// classifies (guardrails and the primary metric); nothing records.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::tweak_evidence {

using core::Json;

// ---- Classifications --------------------------------------------------------

inline constexpr std::string_view BENEFICIAL = "beneficial";
inline constexpr std::string_view NEUTRAL = "neutral";
inline constexpr std::string_view INCONCLUSIVE = "inconclusive";
inline constexpr std::string_view HARMFUL = "harmful";
inline constexpr std::string_view UNSTABLE = "unstable";
inline constexpr std::string_view INCOMPATIBLE = "incompatible";
inline constexpr std::string_view UNSAFE_TO_TEST = "unsafe_to_test";
inline constexpr std::array<std::string_view, 7> CLASSIFICATIONS = {
    BENEFICIAL, NEUTRAL, INCONCLUSIVE, HARMFUL, UNSTABLE, INCOMPATIBLE, UNSAFE_TO_TEST};
// The classifications that count as a measured result.
inline constexpr std::array<std::string_view, 4> MEASURED = {BENEFICIAL, NEUTRAL, HARMFUL, UNSTABLE};

inline constexpr std::string_view GUARDRAIL_PASS = "pass";
inline constexpr std::string_view GUARDRAIL_FAIL = "fail";
inline constexpr std::string_view GUARDRAIL_INCONCLUSIVE = "inconclusive";
inline constexpr std::array<std::string_view, 3> GUARDRAIL_STATES = {GUARDRAIL_PASS, GUARDRAIL_FAIL,
                                                                     GUARDRAIL_INCONCLUSIVE};

// The permitted harm of one secondary metric: the larger of `relative` x the
// baseline and `absolute` (in `unit`); the row without an absolute part
// permits `frame_budgets` frame budgets instead.
struct GuardrailMargin {
  std::string_view name;
  double relative;
  std::optional<double> absolute;
  std::string_view unit;
  std::string_view direction;  // "higher" or "lower": the better way
  std::optional<int> frame_budgets;
};

inline constexpr std::array<GuardrailMargin, 5> GUARDRAIL_MARGINS = {{
    {"fps_avg", 0.01, 1.0, "fps", "higher", std::nullopt},
    {"fps_p1_integral", 0.01, 1.0, "fps", "higher", std::nullopt},
    {"frametime_p99_ms", 0.02, 0.2, "ms", "lower", std::nullopt},
    {"stutter_per_min", 0.0, 1.0, "per_min", "lower", std::nullopt},
    {"longest_over_budget_ms", 0.0, std::nullopt, "ms", "lower", 2},
}};

// Floors a caller may raise but never lower, and the widest A/A half-width (as
// a fraction of the baseline) that still permits a verdict.
inline constexpr double MIN_RELATIVE_GAIN = 0.02;
inline constexpr double MIN_ABSOLUTE_FPS = 1.0;
inline constexpr double MAX_TOLERABLE_AA_FRACTION = 0.02;
inline constexpr double FRAMETIME_ABSOLUTE_FLOOR_MS = 0.2;

// ---- Classification -------------------------------------------------------------

// The paired effect (treatment minus control, the suspend probe's Student-t
// table behind the interval) of the two lists with each value mapped first:
// a finite number that is not a boolean is kept, negated for direction
// "lower", anything else dropped with its pair; an absent list counts as
// empty. Adds `orientation` "improvement_positive" and `metric_direction`, so
// an improvement is positive whichever way the metric runs. Raises
// std::invalid_argument "direction must be 'higher' or 'lower', got {direction}".
Json oriented_effect(const Json& treatment, const Json& control, std::string_view direction,
                     const Json& min_pairs = 3);

// The permitted harm of the guardrail `name` in its own unit, or null when it
// cannot be evaluated (the frame-budget row without a positive finite budget).
// Raises std::invalid_argument for a name outside GUARDRAIL_MARGINS.
Json margin_for(std::string_view name, const Json& baseline, const Json& frame_budget_ms = nullptr);

// "pass" when the harmful-direction bound lies at or inside the margin,
// "fail" when the whole interval lies beyond it, else "inconclusive" (also for
// a margin, an effect or an interval it cannot use, and below 3 pairs).
std::string_view evaluate_guardrail(const Json& effect, const Json& margin);

// The thresholds record {`min_relative_gain`, `min_absolute_fps`,
// `max_tolerable_aa_fraction`}: the floors, raised by the overrides that are
// numbers above them (the A/A tolerance only tightened); every refusal is
// logged. Overrides that are not a map count as none.
Json resolve_thresholds(const Json& overrides = nullptr);

struct ClassifyOptions {
  Json guardrails = nullptr;  // map of guardrail name to state; null: none
  Json stability = nullptr;   // map with the counts `crashes` and `errors`
  bool applicable = true;
  bool safe_to_test = true;
  Json thresholds = nullptr;   // overrides for resolve_thresholds
  Json metric_spec = nullptr;  // {name, unit, direction, absolute_floor}; null: fps_p1
};

// The verdict record {`classification`, `confidence` ("high", "moderate",
// "none" or "n/a"), `reasons`, `gate` (the thresholds in force, with the
// metric spec), `effect` (a copy, or an empty map)}. `aa_noise` is the A/A
// half-width in the metric's unit (null when unknown), `baseline_value` the
// control arm's central value. Every shape it cannot use answers
// "inconclusive" with a reason; only stability counts that cannot be read as
// whole numbers raise std::invalid_argument.
Json classify(const Json& effect, const Json& aa_noise, const Json& baseline_value,
              const ClassifyOptions& options = {});

// ---- Evidence records and their store -------------------------------------------

inline constexpr int SCHEMA = 1;
inline constexpr std::string_view STORE_DIRNAME = "tweak_evidence";

inline constexpr std::array<std::string_view, 38> EVIDENCE_FIELDS = {
    "tweak_id",     "tweak_version",    "tweak_source",
    "competitor",   "documented_date",  "change_applied",
    "state_before", "state_after",      "hardware",
    "os_version",   "driver_versions",  "firmware_version",
    "game",         "game_version",     "launcher",
    "engine",       "graphics_api",     "game_settings",
    "resolution",   "display_mode",     "anticheat_status",
    "scenario",     "duration_s",       "baseline",
    "modified",     "comparison",       "thermals",
    "clocks",       "utilisation",      "power",
    "errors",       "crashes",          "stutters",
    "instability",  "rollback_result",  "classification",
    "confidence",   "raw_evidence_path"};

// A new evidence record from `fields` (a map of field name to value): every
// field of EVIDENCE_FIELDS in order (null where not given), then `schema` and
// `recorded_at` (seconds since the epoch). Raises std::invalid_argument
// "unknown evidence field(s): {names}" or "evidence record needs {missing}"
// (tweak_id, classification).
Json build_record(const Json& fields);

// The folder of the store in the data folder.
std::string store_dir();
// The file-name part a record's tweak id gives: ASCII letters, digits, ".",
// "_" and "-" kept, every other character "_", cut to 60 characters, leading
// and trailing ".", "_" and "-" removed; "unknown" when nothing is left.
std::string slug(const Json& tweak_id);
// True when `path`, made absolute, lies below the absolute `store` folder.
bool inside_store(std::string_view path, std::string_view store);

// Stores one record as "YYYYMMDDTHHMMSS_<slug>_<8 hex>.json" (local time) and
// answers its path, or "" when it could not (logged). Never raises.
std::string record(const Json& evidence);

// Every stored record, newest first; files that cannot be read are skipped
// (logged). Never raises.
Json load_all();

}  // namespace tavrin::learn::tweak_evidence
