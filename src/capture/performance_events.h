// Episodes from a series of frame records and a series of system samples:
// discrete observations a learning engine can count, one per stall however
// many frames it touched. Hitches must clear every threshold that applies
// (an absolute floor, the series' median plus a multiple of its median
// absolute deviation, a regime baseline); sustained degradation needs several
// distinct excursions; loading transitions are counted but never offered as
// profile evidence. System readings go through accessors that never turn a
// missing reading into 0. Every rule sits in one versioned policy and every
// episode carries the version that judged it. Pure: no clock, files or devices.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/presentmon.h"
#include "core/json_text.h"

namespace tavrin::capture::performance_events {

using core::Json;

inline constexpr int EVENTS_SCHEMA = 1;
inline constexpr int POLICY_VERSION = 1;

inline constexpr const char* HITCH = "single_hitch";
inline constexpr const char* SUSTAINED = "sustained_degradation";
inline constexpr const char* RESOURCE_SPIKE = "resource_spike";
inline constexpr const char* LOADING = "loading_transition";
inline constexpr const char* THERMAL_POWER = "thermal_power";
inline constexpr const char* PROFILE_TRANSITION = "profile_transition";
inline constexpr const char* USER_MARKER = "user_marker";
inline constexpr std::array<const char*, 7> EVENT_TYPES = {
    HITCH, SUSTAINED, RESOURCE_SPIKE, LOADING, THERMAL_POWER, PROFILE_TRANSITION, USER_MARKER};
inline constexpr std::array<const char*, 1> NON_PROFILE_TYPES = {LOADING};

inline constexpr std::array<const char*, 7> SYSTEM_METRICS = {
    "cpu_pct", "gpu_pct", "commit_pct", "hard_faults_per_s", "disk_queue", "cpu_temp_c", "gpu_temp_c"};

// The default detection policy (version 1): sections "hitch", "sustained",
// "resource_spike", "thermal_power", "loading" and the top-level "version",
// "merge_gap_s" and "cooldown_s".
const Json& DEFAULT_POLICY();

// A copy of the default: an override whose value and default are both
// objects updates that section key by key; any other override replaces the
// entry. Anything that is no object is read as no overrides.
Json policy(const Json& overrides = Json::object());

struct PerformanceEpisode {
  int schema = EVENTS_SCHEMA;
  int policy_version = POLICY_VERSION;
  std::string type;
  int observations = 1;
  int frames_involved = 0;
  double start_qpc_ms = 0;
  double end_qpc_ms = 0;
  double duration_s = 0;
  double severity = 1.0;
  bool eligible_for_profile = true;
  Json detail = Json::object();
  bool requires_artifact = false;  // written only on user markers
};
void to_json(Json& j, const PerformanceEpisode& e);

struct HitchThresholds {
  std::optional<double> abs_floor_ms;
  std::optional<double> median_ms;
  std::optional<double> mad_ms;
  std::optional<double> mad_threshold_ms;
  std::optional<double> regime_threshold_ms;
  int frames = 0;
  std::vector<std::string> signals_used;
  std::optional<std::string> reason;
  double threshold_ms = 0;
};
void to_json(Json& j, const HitchThresholds& t);  // absent values are left out

struct FrameEventReport {
  std::vector<PerformanceEpisode> episodes;
  std::optional<HitchThresholds> thresholds;
  int frames = 0;
  std::optional<std::string> timeline;  // "qpc" or "relative"
  int policy_version = POLICY_VERSION;
  std::optional<std::string> reason;
};
void to_json(Json& j, const FrameEventReport& r);

struct SystemEventReport {
  std::vector<PerformanceEpisode> episodes;
  int samples = 0;
  std::vector<std::string> unavailable_metrics;
  Json unavailable_reasons = Json::object();
  int policy_version = POLICY_VERSION;
};
void to_json(Json& j, const SystemEventReport& r);

struct EpisodeSummary {
  int schema = EVENTS_SCHEMA;
  int policy_version = POLICY_VERSION;
  int total_episodes = 0;
  int observations = 0;
  int frames_involved = 0;
  Json by_type = Json::object();
  int profile_eligible = 0;
  std::vector<std::string> excluded_types;
};
void to_json(Json& j, const EpisodeSummary& s);

// The metric's first path that resolves to a finite number; nullopt also for
// a name outside the table.
std::optional<double> metric_value(const Json& sample, const std::string& metric);
std::vector<std::string> metric_paths(const std::string& metric);
// All seven metrics, each a number or null.
Json extract_metrics(const Json& sample);
// Why the metric could not be read ("" when it can).
std::string metric_absence_reason(const Json& sample, const std::string& metric);

// `frametimes`: only finite values above zero are used. A regime baseline
// counts when present, finite and not zero.
HitchThresholds frame_thresholds(std::span<const double> frametimes, const Json& policy = DEFAULT_POLICY(),
                                 std::optional<double> regime_baseline_ms = std::nullopt);
FrameEventReport detect_frame_events(std::span<const FrameRecord> records,
                                     const Json& policy = DEFAULT_POLICY(),
                                     std::optional<double> regime_baseline_ms = std::nullopt);
// `samples`: the observer's sample records (anything that is no list reads as none).
SystemEventReport detect_system_events(const Json& samples, const Json& policy = DEFAULT_POLICY());

PerformanceEpisode user_marker(const std::optional<std::string>& label = std::nullopt,
                               std::optional<double> at_qpc_ms = std::nullopt, bool storage_enabled = true);
PerformanceEpisode profile_transition(const std::string& from_profile, const std::string& to_profile,
                                      std::optional<double> at_qpc_ms = std::nullopt);

EpisodeSummary summarize(std::span<const PerformanceEpisode> episodes);

}  // namespace tavrin::capture::performance_events
