// Benchmark validation: the one layer that reads benchmark, frame-capture and
// observer numbers as anomalies. The producers upstream only describe; this
// module screens one run against a fixed, versioned threshold table (with the
// same-run evidence a reading needs before it counts), keeps the number of
// verification reruns the user chose, carries the small statistics that judge
// a handful of numbers honestly, and classifies each abnormal metric across a
// verification set.
//
// It only analyses: it never changes the system, never touches a process and
// writes nothing but its configuration file. No public operation raises: each
// answers a safe default on an internal failure and logs a warning.
//
// Runs, tables and answers are JSON in the shapes the benchmark sessions store
// (a run's `presentmon` frame record, `benchmark` run, `observer` summary).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::capture::benchmark_validation {

using Json = core::Json;

inline constexpr int THRESHOLDS_VERSION = 2;
// Frame rate below which a measured GPU-bound capture is unacceptable.
inline constexpr double GPU_BOUND_FPS_FLOOR = 30.0;
// Median CPU load that makes a clock drop count.
inline constexpr double CLOCK_DROP_LOAD_PCT = 90.0;
// GPU clock sag that makes a thermal flag count.
inline constexpr double GPU_SAG_MEASURED_PCT = 5.0;
// Network probes of a run that does not record its sample count.
inline constexpr int ASSUMED_PROBE_COUNT = 15;
// Observer keys that may use exclusion-adjusted statistics.
inline constexpr std::array<std::string_view, 5> ADJUSTABLE_OBSERVER_KEYS = {
    "cpu_pct", "mem_percent", "disk_read_bytes", "disk_write_bytes", "gpu_3d_pct"};
// Coverage an adjusted statistic needs when the observer states no floor.
inline constexpr double EXCLUSION_ADJUST_COVERAGE_MIN = 0.8;
inline constexpr std::string_view CONFIG_FILE = "benchmark_validation_config.json";
inline constexpr int DEFAULT_ADDITIONAL_RUNS = 2;
inline constexpr int MIN_ADDITIONAL_RUNS = 1;
inline constexpr int MAX_ADDITIONAL_RUNS = 5;

// One row of the threshold table. Empty texts are fields the row does not have.
struct ThresholdSpec {
  std::string_view metric;
  std::string_view label;
  std::string_view direction;  // "above" or "below"
  std::string_view units;
  double threshold;
  int min_samples;
  std::string_view stage;  // "presentmon_capture", "network", "any_observed", "final_snapshot"
  std::string_view source;
  std::string_view key;
  std::string_view device;
  std::string_view companion;
  std::string_view process_attribution;
  std::string_view note;
};

// The threshold table of version 2, in table order. Changed only as a whole.
extern const std::array<ThresholdSpec, 22> THRESHOLDS;

// The table as the JSON object of rows keyed by metric, in table order, each
// row with `label`, `direction`, `units`, `threshold`, `min_samples`, `stage`,
// `source` and, where the row has them, `key`, `device`, `companion`,
// `process_attribution` and `note`.
const Json& thresholds_table();

// --- Screening --------------------------------------------------------------

// Screens one run: a ScreeningResult {`abnormal`, `candidates` in table order,
// `thresholds_version`}. A `thresholds` object of rows replaces the table;
// anything else is ignored. A failed run, and any internal failure, screen as
// not abnormal.
Json screen_run(const Json& run, const Json& thresholds = nullptr);

// --- Configuration ----------------------------------------------------------

// The ValidationConfig {`additional_runs`, `thresholds_version`,
// `min_additional_runs`, `max_additional_runs`}, read from the data folder's
// configuration file; the defaults when it is absent or damaged. Never fails.
Json get_config();

enum class ConfigOutcome { saved, not_an_integer, out_of_range, write_failed };
// "saved", "not_an_integer", "out_of_range", "write_failed".
std::string_view to_string(ConfigOutcome outcome);

struct ConfigAnswer {
  bool ok = false;
  ConfigOutcome outcome = ConfigOutcome::write_failed;
  std::string_view reason() const { return to_string(outcome); }
};

// Stores the number of verification reruns: a JSON integer (not a boolean, no
// fraction) from 1 to 5, written with the version and the time.
ConfigAnswer set_additional_runs(const Json& n);

// --- Shared with the cross-run classification -------------------------------

// A value taken from a run for one row, with its attribution (`stage`, and
// where supported `process` or `exclusion_contamination`).
struct Extracted {
  Json value;  // a finite number
  Json attribution = Json::object();
};

// The answer of a row's same-run gate.
struct CompanionAnswer {
  bool passed = false;
  std::string text;
  Json contamination;  // null when none
};

// Whether a run is good: an object whose `ok` is not the boolean false.
bool run_ok(const Json& run);
// Whether `value` is a finite number on the abnormal side of the row's threshold
// (at or above for "above", at or below otherwise).
bool crosses(const Json& value, const Json& row);
// The row's value from the run, or nothing when it is not measured.
std::optional<Extracted> extract(const Json& run, const Json& row);
// The row's same-run gate, asked after its value crossed; `table` is the table
// in use, from which the gates take the rows they consult.
CompanionAnswer companion_ok(const Json& run, const Json& row, const Json& table);

// --- Robust statistics and paired effect --------------------------------------

inline constexpr int P90_MIN_N = 10;
inline constexpr int P95_MIN_N = 20;
inline constexpr int MAD_MIN_N = 3;
inline constexpr int TUKEY_MIN_N = 8;
inline constexpr double MAD_Z_CUTOFF = 3.5;

// The CrossRunStats of the finite numbers of `values` (booleans, texts, nulls
// and non-finite entries ignored), each figure rounded to 3 decimals; nothing
// when there are none.
std::optional<Json> cross_run_stats(const Json& values);
std::optional<Json> series_summary(const Json& values);

// The OutlierReport {`method`, `outliers`, `reason`, and `fences` or `mad`} of
// a list whose entries may be absent; indices refer to the input list. A
// deviation at most `floor` from the median is never an outlier (a negative or
// non-numeric floor counts as 0).
Json robust_outliers(const Json& values, const Json& floor = 0.0);
Json classify_outliers(const Json& values, const Json& floor = 0.0);

// The two-sided 95 % Student-t critical value for a number of degrees of
// freedom; the learning subsystem hands in the one of its suspension probe.
using CriticalValue = std::function<double(long long df)>;

// The PairedEffect {`pairs`, `mean_delta`, `sd_delta`, `se`, `ci_low`,
// `ci_high`, `lower_bound`, `clears_zero`, `direction`, `reason`} of two arms
// paired by position, treatment minus control (positive: the treatment is
// better). Without `t_crit` (or when it fails or is not finite) the answer
// stops at "no_critical_value". Never raises.
Json paired_effect(const Json& treatment, const Json& control, const Json& min_pairs = 3,
                   const CriticalValue& t_crit = {});

// --- Cross-run classification -----------------------------------------------

inline constexpr std::array<std::string_view, 4> CLASSIFICATIONS = {"consistent", "likely_one_time_spike",
                                                                    "intermittent", "insufficient_evidence"};
inline constexpr std::string_view EVIDENCE_USE = "diagnosis_only";
inline constexpr std::string_view EVALUATION_NOTE =
    "Verification reruns are diagnostic evidence about anomalies only. They can never serve as proof that a "
    "single optimization helped - an anomalous baseline regresses to the mean on its own.";

// Classifies a verification set (the user's run first, then the reruns): a
// RunEvaluation {`ok`, `thresholds_version`, `runs_total`, `failed_runs`,
// `issues`, `abnormal_metrics`, `evidence_use`, `note`}, or `ok` false with a
// `reason` and no issues. A `thresholds` object of rows replaces the table.
Json evaluate_runs(const Json& runs, const Json& thresholds = nullptr);

// --- Shared helpers of the module's files --------------------------------------

namespace detail {
// A number in a text: integers as integers, floats in their shortest
// round-trip form with a decimal point kept (350.0, 412.5).
std::string number_text(const Json& v);
// The member `key` of `v` when `v` is an object holding it, else null.
const Json& member(const Json& v, std::string_view key);
// `v` when it is a text, else empty.
std::string text_of(const Json& v);
// The median of an ascending list (mean of the two middle values for an even count).
double median_of_sorted(const std::vector<double>& sorted);
// `table` when it is an object of rows, else the built-in table.
const Json& table_in_use(const Json& table);
void warn(std::string message) noexcept;
}  // namespace detail

}  // namespace tavrin::capture::benchmark_validation
