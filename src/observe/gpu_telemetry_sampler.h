// GpuTelemetrySampler runs one GPU telemetry reader on its own background
// thread at a fixed period and keeps its readings, so a consumer reads the
// newest one without ever waiting on the driver. It can be paused so that no
// reader call runs during a timing-sensitive measurement. sample_block and
// flat_keys turn the newest reading into the per-tick block and the flat
// per-sample keys that the benchmark observer stores.
//
// A stopped sampler is final. A stop that outlives its time limit (a driver
// call did not return) leaves the sampler on gpu_telemetry's stalled list
// until its worker ends; that worker is detached, never joined, so a hung
// driver cannot hold up the program's exit. The reader is closed exactly once,
// by stop or by the worker on its way out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "observe/gpu_telemetry.h"

namespace tavrin::observe {

using gpu_telemetry::GpuTelemetryReading;

inline constexpr std::size_t HISTORY_MAX = 900;
inline constexpr double MIN_INTERVAL_S = 0.02;
inline constexpr const char* THREAD_NAME = "benchmark-observer-gpu-telemetry";
inline constexpr const char* PAUSED_REASON = "quiesced for the scheduler-jitter probe";

// The block's reading fields, in order (after available, reason, source, age_s).
const std::vector<std::string>& BLOCK_FIELDS();
// The flat per-sample keys and their units, in order.
const std::vector<std::pair<std::string, std::string>>& FLAT_UNITS();

struct SamplerOptions {
  std::function<GpuTelemetryReading()> reader;  // read_vendor when empty
  double interval_s = 1.0;                      // raised to MIN_INTERVAL_S
  // Monotonic seconds for `t` and ages; the platform's monotonic clock when
  // empty. The loop's waits are always on the platform clock.
  std::function<double()> clock;
  std::size_t history = HISTORY_MAX;
  std::function<void(double cpu_s, double wall_s)> on_reading;  // after every call
  std::optional<double> max_age_s;                              // none or 0: MAX_AGE_S
  std::string source = "nvidia-smi";
  std::function<void()> closer;  // called at most once
  std::optional<double> declared_cost_s = gpu_telemetry::DECLARED_COST_S;
};

class GpuTelemetrySampler {
 public:
  explicit GpuTelemetrySampler(SamplerOptions options = {});
  // Stops the sampler (with stop's default time limit) when it still runs.
  ~GpuTelemetrySampler();
  GpuTelemetrySampler(const GpuTelemetrySampler&) = delete;
  GpuTelemetrySampler& operator=(const GpuTelemetrySampler&) = delete;

  // Starts the worker; nothing when it runs already. Throws std::logic_error
  // "GPU sampler is stopped; open a fresh reader to restart" after stop.
  void start();
  // Stops for good: waits at most `timeout_s` for the worker, else lists the
  // sampler as stalled and leaves the worker to close the reader.
  void stop(double timeout_s = 3.0);

  bool is_alive() const;
  bool stopped() const;
  bool paused() const;

  // No reader call starts while paused; pause waits at most `wait_s` for a
  // call in flight to end. resume calls the reader at once.
  void pause(double wait_s = 2.0);
  void resume();

  // The newest available reading with `age_s`, or nothing (none yet, or older
  // than `max_age_s`); while paused, the unavailable PAUSED_REASON reading.
  std::optional<GpuTelemetryReading> latest(std::optional<double> max_age_s = std::nullopt) const;
  // Copies of every kept reading, oldest first, each with its `t`.
  std::vector<GpuTelemetryReading> history() const;
  // {calls, wall_s, cpu_s, failures, last_failure, interval_s}.
  core::Json overhead() const;
  // The thread-CPU / wall seconds spent in reader calls since the last drain.
  double drain_cpu_s();
  double drain_wall_s();

  double interval_s() const;
  double max_age_s() const;
  const std::string& source() const;
  std::optional<double> declared_cost_s() const;
  // What the stalled list knows of this sampler's worker.
  std::shared_ptr<gpu_telemetry::SamplerWorker> worker_flag() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The per-tick block of `reading` (what latest answered), every key present.
core::Json sample_block(const std::optional<GpuTelemetryReading>& reading, double max_age_s = 3.0);
// The five flat keys of a block; all absent unless the block is available.
core::Json flat_keys(const core::Json& block);
// The same five keys appended to `record` (a sample), with no record of their own made on the way.
void append_flat_keys(core::Json& record, const core::Json& block);
// The same from the reading itself: `served` is the reading an available
// block was made of, or null when the block is unavailable (every key null).
void append_flat_keys(core::Json& record, const GpuTelemetryReading* served);

}  // namespace tavrin::observe
