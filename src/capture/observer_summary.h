// The benchmark observer's summary: per-stage distribution statistics of every
// metric stream, the sustained clock sag of each stage, the aggregated top
// processes, the attached frame-capture windows, the reasons of every
// unavailable sensor, the GPU clock telemetry sampler's status and cost, the
// observer's overhead and, while an exclusion policy is active, the exclusion
// report. It only describes: no fault or warning flag is ever set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/observer_attribution.h"
#include "core/json_text.h"

namespace tavrin::observe {
class GpuTelemetrySampler;
}

namespace tavrin::capture::benchmark_observer {

// The load each clock-sag stream must reach at both ends of a stage.
inline constexpr double CPU_SAG_LOAD_FLOOR_PCT = 30.0;
inline constexpr double GPU_SAG_LOAD_FLOOR_PCT = 50.0;

inline constexpr const char* kUnattributed = "unattributed";
inline constexpr const char* kInterpretationNote =
    "Descriptive statistics only. A maximum alone is never proof of an issue - judge the distribution "
    "(mean/median/p95 with n) and the workload context.";
inline constexpr const char* kInterpretationGpuNote =
    "GPU 3D usage at or near 100% during a game is usually NORMAL (the GPU doing its job), not a fault.";

// What the summary reads, copied from the observer under its data lock.
struct SummaryInput {
  std::vector<std::shared_ptr<const Json>> samples;
  std::vector<Json> windows;
  double total_s = 0;
  long long calls = 0;
  double interval_s = 0.5;
  int top_n = 5;
  ExclusionView view;
  std::shared_ptr<observe::GpuTelemetrySampler> sampler;
  std::optional<std::string> gpu_status;
  std::optional<std::string> nvml_reason;
};

// The ObserverSummary. A malformed sample throws; the callers treat that as a
// missing summary.
Json build_summary(const SummaryInput& input);

// The samples grouped by stage in first-occurrence order; a null or empty tag
// groups as "unattributed".
StageGroups group_by_stage(const std::vector<std::shared_ptr<const Json>>& samples);

// Whether the telemetry carried a complete exclusion report, from a summary
// (none when the summary failed).
Json exclusion_coverage_of(const std::optional<Json>& summary, bool policy_active);

}  // namespace tavrin::capture::benchmark_observer
