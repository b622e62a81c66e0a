// Machine-wide performance metrics from Windows performance counters: commit
// charge, hard faults and paging input, physical-disk queue, latency and
// throughput, per-core load, DPC and interrupt time, processor frequency and
// limits, thermal-zone limits and throttle reasons, available memory, the
// standby cache, video memory in use and the processor queue. Every metric is a
// MetricReading: a real value in its unit, or absent with the reason.
//
// All but the processor queue ride the GPU query's collect (the system query
// is a GPU query with the system counters added); the "\System" object costs
// several times the whole shared collect, so the queue has a slow query of its
// own, collected at most every 2 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "observe/gpu_counters.h"
#include "observe/pdh_query.h"

namespace tavrin::observe {

// The system counters, added after the GPU counters in this order.
const CounterSpecs& SYSTEM_COUNTERS();
// "\System\Processor Queue Length".
const CounterSpecs& SCHEDULER_COUNTERS();
inline constexpr double SCHEDULER_MIN_INTERVAL_S = 2.0;
inline constexpr const char* SYSTEM_GPU_MEMORY_KEY = "gpu_adapter_memory";

// The metric vocabulary shared with the benchmark observer: name -> unit, in order.
const std::vector<std::pair<std::string, std::string>>& SYSTEM_METRIC_UNITS();     // 21 names
const std::vector<std::pair<std::string, std::string>>& SCHEDULER_METRIC_UNITS();  // 2 names

// The clock behind a MemoryObservation's times: the process's monotonic clock,
// in seconds. Memory preparation and the game mode engine's memory facts
// compare this identifier for equality, so it is one constant for all three.
inline constexpr const char* kMemoryClockDomain = "tavrin.monotonic.seconds.v1";

// A rate window as the reasons write it: seconds with four decimals and " s"
// ("0.5000 s"), or "unknown-width" when no window is known.
std::string rate_window_text(const std::optional<double>& window_s);

// A map of metric name -> reading, in vocabulary order.
using MetricMap = std::vector<std::pair<std::string, MetricReading>>;

class SystemPdhQuery : public GpuPdhQuery {
 public:
  // The three GPU counters followed by the system counters (27), name "system".
  static CounterSpecs default_counters();
  static PdhQueryOptions system_options();
  explicit SystemPdhQuery(CounterSpecs counters = default_counters(),
                          PdhQueryOptions options = system_options());

  MetricReading commit_pct(bool sample = true);
  MetricReading hard_faults_per_s(bool sample = true);
  MetricReading paging_io_mb_s(bool sample = true);
  MetricReading disk_queue(bool sample = true);
  MetricReading disk_latency_ms(bool sample = true);
  MetricReading disk_read_mb_s(bool sample = true);
  MetricReading cpu_core_max_pct(bool sample = true);
  MetricReading dpc_time_pct(bool sample = true);
  MetricReading interrupt_time_pct(bool sample = true);
  MetricReading dpc_rate(bool sample = true);
  MetricReading dpcs_queued_per_s(bool sample = true);
  MetricReading cpu_max_freq_pct(bool sample = true);
  MetricReading cpu_perf_pct(bool sample = true);
  MetricReading cpu_freq_mhz(bool sample = true);
  MetricReading cpu_perf_limit_pct(bool sample = true);
  MetricReading thermal_passive_limit_pct(bool sample = true);
  MetricReading thermal_throttle_reasons(bool sample = true);
  MetricReading mem_available_mb(bool sample = true);
  MetricReading standby_cache_mb(bool sample = true);
  MetricReading disk_read_latency_ms(bool sample = true);
  MetricReading vram_used_pct(bool sample = true, std::optional<double> total_bytes = std::nullopt);
  VramReading vram_used(bool sample = true, std::optional<double> total_bytes = std::nullopt);
  PerCoreReading per_core_pct(bool sample = true);

  // The 21 metrics of SYSTEM_METRIC_UNITS from one sample, in that order.
  MetricMap system_metrics(bool sample = true, std::optional<double> vram_total_bytes = std::nullopt);

  // The observation memory preparation reads (keys in their fixed order).
  Json memory_observation(double total_mib, const Json& boot, bool sample = true);

  Json capabilities() const override;

 private:
  // The sample a reader needs, or the failure's reason.
  std::optional<std::string> sample_failure(bool sample);
  MetricReading unavailable(const std::string& metric, const std::string& unit, const std::string& key,
                            const std::string& reason);
  MetricReading plain(const std::string& key, const std::string& metric, const std::string& unit, bool sample,
                      double scale = 1.0);
  MetricReading average_over_events(bool sample, const std::string& metric, const std::string& value_key,
                                    const std::string& count_key, const std::string& count_unit, bool reads);
  MetricReading zones(bool sample, const std::string& metric, const std::string& unit, const std::string& key,
                      bool bitwise_or);
  std::string path_of(const std::string& key) const;
};

class SchedulerPdhQuery : public PdhQuery {
 public:
  static PdhQueryOptions scheduler_options();
  explicit SchedulerPdhQuery(CounterSpecs counters = SCHEDULER_COUNTERS(),
                             PdhQueryOptions options = scheduler_options(),
                             double min_interval_s = SCHEDULER_MIN_INTERVAL_S);

  MetricReading processor_queue_length(bool sample = true);
  MetricReading scheduler_pressure(bool sample = true, std::optional<int> core_count = std::nullopt);
  double min_interval_s() const { return min_interval_s_; }

 private:
  double min_interval_s_;
};

}  // namespace tavrin::observe
