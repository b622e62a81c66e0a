// The whole machine's CPU, memory and GPU percentages over the interval
// between two of the game watcher's ticks, for game mode's resource learning.
// CPU and GPU describe that interval; GPU is the busiest reported 3D engine,
// not the sum over engines and not the game's own GPU work. A value that could
// not be measured is null, never 0; the first sample after a gap (or the very
// first) restarts the CPU window and the GPU warm-up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json_text.h"
#include "observe/gpu_counters.h"

namespace tavrin::observe {

// Longest gap between samples that still counts as continuous, and the longest
// accepted GPU window.
inline constexpr double MAX_GAP_S = 20.0;
// How long GPU reading rests after a GPU failure or a clock that went backwards.
inline constexpr double GPU_RETRY_S = 60.0;

struct ResourceSample {
  double ts = 0.0;  // wall clock, Unix seconds
  std::optional<double> cpu_pct;
  std::optional<double> memory_pct;
  std::optional<double> gpu_pct;

  core::Json to_json() const;
};

// Seconds of processor time since boot, summed over every processor.
struct SystemCpuTimes {
  double user = 0.0;
  double system = 0.0;  // kernel time without the idle time
  double idle = 0.0;
};

// The system's cumulative processor times (GetSystemTimes) and the share of
// physical memory in use (GlobalMemoryStatusEx); each raises when its call
// fails.
SystemCpuTimes platform_system_cpu_times();
double platform_memory_percent();

// Where the sampler reads from; every member may be left empty for the
// platform's own. A source signals a failed read by throwing.
struct ResourceSources {
  std::function<SystemCpuTimes()> cpu_times;
  std::function<double()> memory_percent;  // physical memory in use
  std::function<std::unique_ptr<GpuPdhQuery>()> gpu_factory;
  std::function<double()> clock;       // monotonic seconds
  std::function<double()> wall_clock;  // Unix seconds
};

class SystemResourceSampler {
 public:
  explicit SystemResourceSampler(ResourceSources sources = {});
  ~SystemResourceSampler();
  SystemResourceSampler(const SystemResourceSampler&) = delete;
  SystemResourceSampler& operator=(const SystemResourceSampler&) = delete;

  // Never raises for an unreadable value.
  ResourceSample sample();
  // Releases the GPU counters and forgets the previous readings: a reused
  // sampler warms up again.
  void close();

 private:
  std::optional<double> read_gpu(double now);
  void close_gpu();

  std::recursive_mutex mu_;
  ResourceSources src_;
  std::optional<SystemCpuTimes> previous_cpu_;
  std::optional<double> previous_mono_, previous_wall_;
  std::unique_ptr<GpuPdhQuery> gpu_;
  bool gpu_ready_ = false;
  double gpu_not_before_ = 0.0;
};

}  // namespace tavrin::observe
