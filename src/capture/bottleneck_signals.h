// The signals the bottleneck classifier reads, assembled from one window's
// frame statistics, frame records and observer samples. Every one of the
// classifier's signal names is accounted for: it either carries a value or is
// withheld with the reason it could not be supplied, so an absent signal is
// always explained. Frame-derived signals are withheld as a group when frames
// are not permitted. Pure: it collects nothing and reads only what it is given.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture/bottleneck_classifier.h"
#include "capture/presentmon.h"
#include "core/json_text.h"

namespace tavrin::capture::bottleneck_signals {

using core::Json;

inline constexpr int SIGNALS_SCHEMA = 1;
inline constexpr std::array<std::string_view, 4> STATS = {"mean", "median", "p95", "max"};
inline constexpr std::string_view DEFAULT_STAT = "median";
inline constexpr bool DERIVE_GPU_TIME_MS = true;
// Valid readings a per-frame column needs before the frame statistics
// aggregate it.
inline constexpr int MIN_BOTTLENECK_FRAMES = 10;
inline constexpr const char* NOT_PERMITTED = "frame capture is not permitted";
inline constexpr const char* NO_FRAME_METRICS_SUFFIX =
    " (no frame metrics at all — the window held fewer than 10 frames with a frametime)";

// Signal name, then the frame-statistics key it is read from.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FRAME_SIGNAL_SOURCES = {{
    {"gpu_busy_ratio", "gpu_busy_ratio"},
    {"gpu_bound_frac", "gpu_bound_frac"},
    {"gpu_wait_ms", "gpu_wait_ms"},
    {"sync_interval", "sync_interval_mode"},
    {"allows_tearing_frac", "allows_tearing_frac"},
}};
// The frame signals in sorted order: the statistics ones and the derived GPU time.
inline constexpr std::array<std::string_view, 6> FRAME_SIGNALS = {
    "allows_tearing_frac", "gpu_bound_frac", "gpu_busy_ratio", "gpu_time_ms", "gpu_wait_ms", "sync_interval"};

inline constexpr std::array<std::string_view, 9> SYSTEM_SIGNAL_FLAT = {
    "commit_pct",     "hard_faults_per_s", "paging_io_mb_s", "disk_queue",        "disk_latency_ms",
    "disk_read_mb_s", "cpu_core_max_pct",  "vram_used_pct",  "scheduler_pressure"};

// Signal name, then the reason it is always withheld.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> NO_PRODUCER_SIGNALS = {{
    {"vram_evictions",
     "no producer: VRAM eviction counts need DXGI/NVML or an ETW Microsoft-Windows-DxgKrnl session; PDH "
     "publishes "
     "no eviction counter"},
    {"gpu_copy_pct",
     "no producer: \\GPU Engine(*_engtype_Copy)\\Utilization Percentage is readable but nothing in the tree "
     "reads it "
     "yet; when it is wired its 10.0 threshold must be calibrated against PDH doubles"},
    {"shader_compile_events", "no producer: needs a supported game/engine shader adapter"},
    {"shader_compile_ms", "no producer: needs a supported game/engine shader adapter"},
    {"background_cpu_pct",
     "no producer: the observer walks top-N processes with exclusion accounting, but nothing derives a "
     "background-vs-foreground CPU split from it yet"},
    {"background_correlation",
     "no producer: correlating background activity against the degradation needs a paired time series the "
     "event "
     "layer does not yet emit"},
    {"suspend_probe_effect",
     "no producer: suspending a suspect process and measuring the effect is an intervention Tavrin does not "
     "perform"},
    {"path_rtt_ms",
     "no producer: see network_quality() — per-connection RTT needs a documented OS statistic or a game "
     "adapter; ICMP "
     "to a third-party host is not game latency"},
    {"path_loss_pct",
     "no producer: see network_quality() — per-connection loss is not available from a third-party ping"},
    {"path_jitter_ms",
     "no producer: see network_quality() — per-connection jitter is not available from a third-party ping"},
    {"frametime_quantized",
     "no producer: detecting frame times clustering on refresh boundaries needs the display's refresh rate, "
     "which is "
     "not collected"},
    {"fps_near_cap",
     "no producer: needs the active frame cap (driver, in-game limiter or refresh rate) to compare against; "
     "none is "
     "read"},
    {"compat_db_hit", "no producer: no game/driver compatibility database exists in the tree"},
    {"diagnostic_finding", "no producer: no normalized diagnostic finding is emitted into signals"},
}};

// One of value and reason is set.
struct Derived {
  std::optional<double> value;
  std::optional<std::string> source;
  std::optional<std::string> reason;
};

// The mean of the frames' numeric GPU times (2 decimals), or why there is none.
Derived derive_gpu_time_ms(std::span<const FrameRecord> frames);

// The larger sustained clock sag of the CPU and the GPU clock streams of the
// samples (a JSON array of observer samples), with a source naming the
// stream; or the reasons of both streams. May raise what the sag producer raises.
Derived derive_clock_reduction_pct(const Json& samples);

// The BottleneckSignals record. `frame_metrics` and `system_samples` that are
// no object or array are read as empty; samples that are no object are left
// out. Raises std::invalid_argument, naming the four allowed names, for any
// other statistic name; missing, non-numeric and boolean readings never fail.
Json bottleneck_signals(const Json& frame_metrics, const Json& system_samples,
                        std::span<const FrameRecord> frames, std::string_view stat = DEFAULT_STAT,
                        bool frames_permitted = true,
                        const std::optional<std::string>& frames_reason = std::nullopt);

// Class name -> {coverage, score_ceiling, reachable, score, blocked_by,
// contraindications}: whether each ranked class could reach a primary verdict
// at all with the signals that resolved.
Json reachable_classes(const bottleneck_classifier::BottleneckClassification& classification);

// What one bottleneck report is made of: the window it describes (a pin's or
// the live rings' record), the window's frame statistics, samples and frames,
// the statistic, the adapters, whether frames are permitted and why not, the
// telemetry's mode and its improvement verdict record.
struct ReportWindow {
  Json window = Json::object();
  Json frame_metrics = Json::object();
  Json samples = Json::array();
  std::span<const FrameRecord> frames;
  std::string stat{DEFAULT_STAT};
  Json adapters = Json::object();
  bool frames_permitted = true;
  std::optional<std::string> frames_reason;
  std::string mode = "full";
  Json validation;
};

// The BottleneckReport: the assembled signals, their classification and the
// classes they could bring to a primary verdict at all. A likely cause is no
// improvement: `claims_verified_improvement` is always false. Raises as
// bottleneck_signals does for an unknown statistic.
Json bottleneck_report(const ReportWindow& w);

}  // namespace tavrin::capture::bottleneck_signals
