// The benchmark observer rides along with one benchmark run or frame capture
// and records what the machine was doing meanwhile, so that a noisy result
// comes with its context. It samples the whole system on its own thread
// "benchmark-observer" on a fixed grid, tags every sample with the stage that
// was running, and keeps the frame-capture windows handed to it.
//
// It is strictly read-only, and every call a measurement makes on it goes
// through safe_observe, so a faulty observer can neither fail nor change a
// measurement. No public operation throws, apart from summary().
//
// Samples are shared and immutable: samples() and latest_snapshot() hand out
// references to the records the ring keeps, never copies.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/observer_providers.h"
#include "core/json_text.h"

namespace tavrin::capture::benchmark_observer {

inline constexpr int SAMPLE_FLOOR_MS = 250;
inline constexpr int TOP_N = 5;
inline constexpr std::size_t MAX_SAMPLES = 2400;
inline constexpr std::array<const char*, 5> KNOWN_STAGES = {"timer_240", "timer_144", "scheduler_jitter",
                                                            "network", "final_snapshot"};
inline constexpr const char* kBetweenStages = "_between_stages";
inline constexpr const char* kThreadName = "benchmark-observer";
inline constexpr const char* kGovernorLoop = "benchmark_observer";

using Sample = std::shared_ptr<const Json>;

// The default cadence by capacity tier; a tier outside the table counts as 500.
int interval_by_tier(std::string_view tier);

// What the default cadence is made of; either may throw.
struct CapacitySource {
  std::function<std::string()> tier;
  std::function<int()> floor_ms;
};
// The larger of the tier's cadence and the logical-processor floor, never below
// 250 ms; 500 ms (with a warning) when the capacity service fails.
int sample_interval_ms();
int sample_interval_ms(const CapacitySource& source);

struct ObserverOptions {
  std::optional<double> interval_ms;  // default sample_interval_ms(); a fraction is cut off
  std::optional<long long> top_n;     // default TOP_N
  std::function<double()> clock;      // monotonic seconds stamping `t`
  std::optional<Json> exclusion_policy;
  Readers readers;
  CapacitySource capacity;  // for the default cadence; the capacity service when empty
};

class BenchmarkObserver {
 public:
  explicit BenchmarkObserver(ObserverOptions options = {});
  // Stops the observer; a sampling thread that does not end is left to end on its own.
  ~BenchmarkObserver();
  BenchmarkObserver(const BenchmarkObserver&) = delete;
  BenchmarkObserver& operator=(const BenchmarkObserver&) = delete;

  // Primes, registers with the cadence governor, starts the GPU clock
  // telemetry sampler and the sampling thread; nothing while that thread lives.
  void start() noexcept;
  void stop(double timeout_s = 5.0) noexcept;

  void mark_stage(std::optional<std::string> name) noexcept;
  void stage_start(std::optional<std::string> name) noexcept { mark_stage(std::move(name)); }
  void stage_stop(std::optional<std::string> name = std::nullopt) noexcept;

  void pause_sampling(double wait_s = 2.0) noexcept;
  void resume_sampling() noexcept;

  // Keeps one finished frame-capture window; a window that is not a record is ignored.
  void attach_presentmon(const Json& window) noexcept;

  // One sample now on the calling thread; the very first call primes and
  // records nothing. Not gated by a pause.
  Sample sample_once() noexcept;
  std::vector<Sample> samples() const;
  Sample latest_snapshot() const;
  std::vector<Json> presentmon_windows() const;
  Json overhead() const;
  Json telemetry_backends() const;

  // The ObserverSummary of the retained samples; callable while sampling
  // runs. A malformed sample throws, which callers treat as no summary.
  Json summary() const;
  Json final_summary() const { return summary(); }
  // Whether the run's telemetry carries a complete exclusion report.
  Json exclusion_coverage() const;

  double interval_s() const;
  int top_n() const;
  bool is_running() const;

  // The bench's view of the whole cost: sampling passes, and every CPU second
  // of the sampling thread (its watchdog's included) and of the provider
  // workers' threads.
  struct TickCost {
    long long ticks = 0;
    double sampler_cpu_s = 0;
    double provider_cpu_s = 0;
    double walk_s = 0;  // the time inside the per-process walks (a bound of their CPU)
    long long walks = 0;
  };
  TickCost tick_cost() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Calls stop() however the scope is left.
class ObserverScope {
 public:
  explicit ObserverScope(BenchmarkObserver& observer) : observer_(observer) { observer_.start(); }
  ~ObserverScope() { observer_.stop(); }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  BenchmarkObserver& observer_;
};

// Logs "benchmark observer .{method}() failed (ignored): {error}" as a warning; never throws.
void log_ignored_failure(std::string_view method, const std::string& error) noexcept;

// The one way a measurement touches an observer: with none, nothing happens
// and nothing is answered; a failure of the operation is logged and answers
// nothing. An operation without a result answers true when it ran.
template <class Op>
auto safe_observe(BenchmarkObserver* observer, std::string_view method, Op&& op) noexcept {
  using R = std::invoke_result_t<Op, BenchmarkObserver&>;
  using Answer = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Answer> answer;
  if (observer == nullptr) return answer;
  try {
    if constexpr (std::is_void_v<R>) {
      op(*observer);
      answer = true;
    } else {
      answer = op(*observer);
    }
  } catch (const std::exception& e) {
    answer.reset();
    log_ignored_failure(method, e.what());
  } catch (...) {
    answer.reset();
    log_ignored_failure(method, "unknown error");
  }
  return answer;
}

}  // namespace tavrin::capture::benchmark_observer
