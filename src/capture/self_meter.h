// What the program itself costs the machine while it watches a game: the CPU
// share of the whole machine used by this process and by the children its
// measured runner started, its resident memory and the bytes it read and
// wrote since the previous reading. A CPU counter that advances in whole
// quanta gives an interval, not a point: each reading carries a point
// estimate and a strict upper bound over a baseline chosen so that one
// quantum is at most a twentieth of the budget, and a counter that did not
// move is an upper bound, never a measured zero. Read by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "tavrin/platform/processes.h"

namespace tavrin::capture::self_meter {

using core::Json;

inline constexpr double CPU_BUDGET_PCT = 0.5;
inline constexpr double CPU_RESOLUTION_MARGIN = 20.0;
inline constexpr double SELF_METER_MIN_BASELINE_S = 2.0;
inline constexpr double SELF_METER_MAX_BASELINE_S = 60.0;

// A value with where it came from, or no value with the reason.
struct Sourced {
  std::optional<double> value;
  std::string text;  // the source when there is a value, else why not
};

// The processor's base clock from its "~MHz" registry value, in Hz, within
// 100 MHz .. 20 GHz.
Sourced nominal_core_hz();
// The clock interrupt period in seconds; 1/64 s when it cannot be queried.
std::pair<double, std::string> cpu_clock_quantum_s();

// A reader of this process's accumulated CPU seconds.
class CpuTimeSource {
 public:
  virtual ~CpuTimeSource() = default;
  virtual std::string name() const = 0;
  virtual double quantum_s() const = 0;
  virtual std::string source() const = 0;
  virtual bool biased_low() const = 0;
  // Cycles divide by this to give seconds (the cycle source); 0 otherwise.
  virtual double cycle_hz() const { return 0.0; }
  // nullopt when the counter could not be read.
  virtual std::optional<double> cpu_seconds() = 0;
};

struct SelfMeterReading {
  std::optional<double> cpu_pct_of_machine;
  std::optional<double> cpu_pct_upper_bound;
  std::optional<double> rss_mb;
  std::optional<std::int64_t> read_bytes_delta;
  std::optional<std::int64_t> write_bytes_delta;
  std::optional<double> cpu_baseline_s;
  std::optional<double> cpu_pct_resolution_pp;
  double cpu_clock_quantum_s = 0;
  std::string cpu_clock_source;
  bool cpu_source_biased_low = false;
  double cpu_min_baseline_s = 0;
  bool cpu_includes_children = false;
  std::optional<double> cpu_children_s;
  bool available = false;
  std::optional<std::string> cpu_source_fallback_reason;
  std::optional<std::string> reason;
};
void to_json(Json& j, const SelfMeterReading& r);

class SelfMeter {
 public:
  explicit SelfMeter(double cpu_budget_pct = CPU_BUDGET_PCT);
  // With a given CPU source in place of the two built-in ones (no fallback).
  SelfMeter(double cpu_budget_pct, std::unique_ptr<CpuTimeSource> source);
  // The CPU sources read through the meter's own process handle.
  SelfMeter(const SelfMeter&) = delete;
  SelfMeter& operator=(const SelfMeter&) = delete;

  SelfMeterReading read();
  // quantum / baseline x 100 / logical processors; nullopt for a baseline <= 0.
  std::optional<double> resolution_pp(double baseline_s) const;
  double min_baseline_s() const { return min_baseline_s_; }

 private:
  void init(double cpu_budget_pct, std::unique_ptr<CpuTimeSource> source, bool try_builtin);
  std::optional<double> children_seconds();
  void read_cpu(SelfMeterReading& out);

  platform::ProcessHandle process_;
  bool has_process_ = false;
  int logical_ = 1;
  double budget_ = CPU_BUDGET_PCT;
  double target_pp_ = 0;
  std::unique_ptr<CpuTimeSource> source_;
  std::optional<std::string> fallback_reason_;
  double quantum_s_ = 0;
  std::string quantum_source_;
  double min_baseline_s_ = SELF_METER_MIN_BASELINE_S;
  std::deque<std::pair<double, double>> history_;  // (time s, CPU s), oldest first
  std::optional<std::uint64_t> prev_read_bytes_, prev_write_bytes_;
  std::optional<std::uint64_t> last_failures_;
};

// The one figure a budget is decided on: the upper bound when there is one,
// else the point estimate, else nothing.
std::optional<double> budget_reading(const std::optional<SelfMeterReading>& reading);

}  // namespace tavrin::capture::self_meter
