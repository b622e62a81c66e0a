// The idle responsiveness benchmark: how late and how unevenly the system
// wakes a thread after one frame interval at 240 Hz and 144 Hz (timer
// precision), the largest preemption gap of a spin on the high-resolution
// clock (scheduler jitter), the network (capture/network_probe), available
// memory and the processor clock, scored 0 to 100 under score model 2. An
// idle, local timing proxy, never an FPS measurement.
//
// Every caller holds the single benchmark slot: the benchmark takes no lock
// and assumes it runs alone. Records are JSON in their fixed field order, as
// they are stored and served.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/benchmark_observer.h"

namespace tavrin::capture::benchmark {

using Json = nlohmann::ordered_json;

inline constexpr int SCORE_VERSION = 2;
inline constexpr double STALL_BUDGET_MS = 2.0;
inline constexpr std::size_t SERIES_POINTS = 60;

struct NoiseFloor {
  std::string_view metric;
  double floor;
};
// The gated metrics, in the order they are taken everywhere.
inline constexpr std::array<NoiseFloor, 5> NOISE_FLOORS = {{{"score", 2.0},
                                                            {"consistency_pct", 2.0},
                                                            {"timer_jitter_ms", 0.05},
                                                            {"stall_p99_ms", 0.1},
                                                            {"sched_max_ms", 0.5}}};

// The value at index min(n - 1, floor(n x p / 100)) of sorted `values`; 0.0 when empty.
double percentile(const std::vector<double>& sorted, double p);

// The chart series: the finite numbers of `values` (not truth values) in their
// order; at most SERIES_POINTS as they are, else that many bucket means, each
// rounded to 3 decimals. No values give an empty series.
Json downsample(const Json& values);

// The timer probe record of `samples_ms` (sleeps in the order taken) at `target_fps`.
Json timer_record(int target_fps, const std::vector<double>& samples_ms);
// The spin probe record of the gaps in ms between consecutive clock reads.
Json spin_record(const std::vector<double>& gaps_ms);

// `frames` sleeps of one target interval, each timed on the high-resolution
// clock. Raises std::runtime_error when the clock cannot be read.
Json measure_timer_precision(int target_fps = 240, int frames = 400);
// Spins on the high-resolution clock for `duration_s`, recording every gap.
Json measure_scheduling_jitter(double duration_s = 0.6);

// The member `key` of a (possibly stored) record when it is a finite integer
// or real, never a truth value; nothing otherwise.
std::optional<double> finite_field(const Json& record, std::string_view key);
// The stall rule of a (possibly stored) timer probe record: max(0,
// `stall_p99_ms`) when that is a finite number, else max(0, p99 - target),
// a missing field counting as 0.
double stall_p99_ms(const Json& timer);
// The value of one gated metric of NOISE_FLOORS in a (possibly stored) run:
// the score, the 240 Hz probe's consistency_pct and jitter_ms, its stall
// (stall rule) and the spin probe's max_ms; nothing when the run lacks it.
std::optional<double> gated_metric(const Json& run, std::string_view metric);
// Score model 2: the idle score of the 240 Hz probe, rounded to an integer.
// The spin probe is accepted and not used.
int composite_score(const Json& timer, const Json& jitter = nullptr);

// The stages of one run; empty members take the measurements above (the
// network one with its defaults, load phase off). Tests hand in their own.
struct Stages {
  std::function<Json(int target_fps, int frames)> timer;
  std::function<Json(double duration_s)> spin;
  std::function<Json()> network;
};

// One run in the order timer_240, timer_144, scheduler_jitter (sampling
// paused), network, final_snapshot, marking each stage on the observer
// through safe_observe. The network stage never raises; a failure of the
// timer, spin or memory readings propagates.
Json run_benchmark(benchmark_observer::BenchmarkObserver* observer = nullptr, const Stages& stages = {});

// The 240 Hz probe alone: the unrounded idle score, the versions, the probe and
// the elapsed seconds. Admission against a running game is the caller's.
Json measure_responsiveness_score(const Stages& stages = {});

// max(2, passes) runs back to back without an observer, `before_run` (when
// given) before each; it may raise, which ends the estimate. A run that
// raises is skipped.
using RunFn = std::function<Json()>;
Json measure_score_noise(int passes = 3, const std::function<void()>& before_run = {}, const RunFn& run = {});

}  // namespace tavrin::capture::benchmark
