/*
 * Times short sleeps and a tight clock loop, turns the raw samples into rounded JSON records, and
 * combines those with network, memory and processor readings into one scored run. The measuring
 * functions only gather samples in milliseconds; the record functions do the arithmetic, so they
 * can be fed fixed samples. The readers of stored records accept missing or malformed fields and
 * answer with nothing or a fallback. The noise estimate repeats whole runs and reads them through
 * those same readers, giving for each metric the change that must be exceeded before it means
 * anything.
 */
#include "capture/benchmark.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "capture/idle_measurement.h"
#include "capture/network_probe.h"
#include "capture/perf_counter.h"
#include "capture/series_stats.h"
#include "core/capacity.h"
#include "core/number_format.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::capture::benchmark {

namespace {

using benchmark_observer::BenchmarkObserver;
using benchmark_observer::safe_observe;

double r(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }

using series_stats::mean;
using series_stats::population_stdev;

// Takes its argument by value, so the caller's samples keep the order they were taken in.
// timer_record needs that order for its series after it has sorted a copy for the percentile.
std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void mark(BenchmarkObserver* observer, const char* stage) {
  safe_observe(observer, "mark_stage", [stage](BenchmarkObserver& o) { o.mark_stage(std::string(stage)); });
}

// The current and maximum clock of the first processor, 0 each when unreported.
std::pair<double, double> processor_clock() {
  try {
    const auto info = platform::system().processor_power_information();
    // A current clock of 0 is a system that reports none: no maximum either.
    if (!info.ok() || info.value.empty() || info.value.front().current_mhz == 0) return {0.0, 0.0};
    // Only the first processor's entry is read, and the clocks of the others do not influence the
    // result.
    return {static_cast<double>(info.value.front().current_mhz),
            static_cast<double>(info.value.front().max_mhz)};
  } catch (...) {
    return {0.0, 0.0};
  }
}

// Gives the network measurement a signature without arguments, so that it fits Stages::network.
Json default_network() { return network_probe::measure_network(); }

}  // namespace

// The caller must sort first; the order is not checked. With 300 values and p = 99 the index is
// floor(297.0) = 297, the third largest. With 50 values it is floor(49.5) = 49, the largest. For p
// = 100 the product equals n, one past the end, and the min brings it back to n - 1.
double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0.0;
  const auto n = values.size();
  const auto at = static_cast<std::size_t>(std::floor(static_cast<double>(n) * p / 100.0));
  return values[std::min(n - 1, at)];
}

Json downsample(const Json& values) {
  std::vector<double> v;
  if (values.is_array()) {
    for (const Json& x : values) {
      if (x.is_number() && !x.is_boolean() && std::isfinite(x.get<double>())) v.push_back(x.get<double>());
    }
  }
  Json out = Json::array();
  const std::size_t n = v.size();
  if (n <= SERIES_POINTS) {
    for (double x : v) out.push_back(r(x, 3));
    return out;
  }
  // Bucket edges come from integer division, so the buckets cover every value once and differ in
  // size by at most one. With n = 61, bucket 0 is [0, 1) and bucket 59 is [59, 61). Since n is
  // greater than SERIES_POINTS here, no bucket is empty and to - from is never 0.
  for (std::size_t i = 0; i < SERIES_POINTS; ++i) {
    const std::size_t from = i * n / SERIES_POINTS;
    const std::size_t to = (i + 1) * n / SERIES_POINTS;
    double sum = 0.0;
    for (std::size_t k = from; k < to; ++k) sum += v[k];
    out.push_back(r(sum / static_cast<double>(to - from), 3));
  }
  return out;
}

// All figures are computed from the unrounded samples and rounded only when stored, so rounding
// errors do not add up. The stall in particular uses the raw p99 and target, and can differ in the
// last digit from the difference of the two stored fields.
Json timer_record(int target_fps, const std::vector<double>& samples_ms) {
  const double target = 1000.0 / target_fps;
  const std::vector<double> s = sorted(samples_ms);
  const double p99 = percentile(s, 99);
  std::size_t within = 0;
  // A sleep is on time when it lies within 15% of the target on either side. At 240 fps the target
  // is 4.167 ms, so 3.542 to 4.792 ms counts, and waking too early lowers the consistency just as
  // waking too late does.
  for (double x : samples_ms) within += std::abs(x - target) <= 0.15 * target ? 1 : 0;
  const Json series = downsample(Json(samples_ms));
  const double consistency =
      samples_ms.empty() ? 0.0 : 100.0 * static_cast<double>(within) / static_cast<double>(samples_ms.size());
  // series_bucket tells a chart how many sleeps one point stands for: 300 samples reduced to 60
  // points give 5.0, and 40 samples kept as they are give 1.0.
  return Json{
      {"target_fps", target_fps},
      {"target_ms", r(target, 3)},
      {"avg_ms", r(mean(samples_ms), 3)},
      {"p99_ms", r(p99, 3)},
      {"max_ms", r(s.empty() ? 0.0 : s.back(), 3)},
      {"jitter_ms", r(population_stdev(samples_ms), 3)},
      {"consistency_pct", r(consistency, 1)},
      {"stall_p99_ms", r(std::max(0.0, p99 - target), 3)},
      {"series_ms", series},
      {"series_frames", samples_ms.size()},
      {"series_bucket",
       series.empty() ? 0.0
                      : r(static_cast<double>(samples_ms.size()) / static_cast<double>(series.size()), 1)}};
}

// The mean and p99 are converted from milliseconds to microseconds, because typical gaps would
// vanish in rounding: 0.0004 ms is stored as 0.4 us. The maximum stays in milliseconds, the unit
// in which gated_metric reads it.
Json spin_record(const std::vector<double>& gaps_ms) {
  const std::vector<double> s = sorted(gaps_ms);
  return Json{{"avg_us", r(mean(gaps_ms) * 1000.0, 2)},
              {"p99_us", r(percentile(s, 99) * 1000.0, 2)},
              {"max_ms", r(s.empty() ? 0.0 : s.back(), 3)},
              {"samples", gaps_ms.size()}};
}

Json measure_timer_precision(int target_fps, int frames) {
  const PerfCounter counter;
  // The interval is cut to whole nanoseconds, 4166666 at 240 fps, while timer_record judges
  // against the exact 1000 / 240 ms. The difference is below one nanosecond.
  const auto interval_ns = static_cast<std::int64_t>(1e9 / target_fps);
  std::vector<double> samples;
  // A negative frame count is raised to 0 before the cast, which would otherwise turn it into a
  // huge size. The loop then takes no samples and the record holds zeros and an empty series.
  samples.reserve(static_cast<std::size_t>(std::max(0, frames)));
  for (int i = 0; i < frames; ++i) {
    const std::int64_t start = counter.now();
    // The fallback is chosen anew for each frame. When the high-resolution sleep reports an error,
    // the ordinary sleep follows inside the same timed section, so the failed attempt is part of
    // that sample.
    if (platform::clock().high_resolution_sleep_ns(interval_ns) != platform::err::success) {
      platform::clock().sleep_ns(interval_ns);
    }
    samples.push_back(counter.ms(counter.now() - start));
  }
  return timer_record(target_fps, samples);
}

// The end is fixed in clock ticks before the loop: at a frequency of 10,000,000 per second, 0.6 s
// is 6,000,000 ticks. Everything done between two clock reads becomes part of the next gap, so
// work added to this loop would be reported as scheduling delay.
Json measure_scheduling_jitter(double duration_s) {
  const PerfCounter counter;
  std::int64_t last = counter.now();
  const std::int64_t end =
      last + static_cast<std::int64_t>(duration_s * static_cast<double>(counter.frequency));
  std::vector<double> gaps;
  for (std::int64_t now = counter.now(); now < end; now = counter.now()) {
    gaps.push_back(counter.ms(now - last));
    last = now;
  }
  return spin_record(gaps);
}

double stall_p99_ms(const Json& timer) {
  // A stored stall is still clamped, so a negative value in a record reads as 0. Without the
  // field, a p99 of 5.2 against a target of 4.167 gives 1.033.
  if (const auto stored = finite_field(timer, "stall_p99_ms")) return std::max(0.0, *stored);
  return std::max(
      0.0, finite_field(timer, "p99_ms").value_or(0.0) - finite_field(timer, "target_ms").value_or(0.0));
}

std::optional<double> finite_field(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number() || it->is_boolean()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// An unknown metric name gives nothing rather than an error. Two different sources are called
// jitter: sched_max_ms reads the spin record under "jitter", while timer_jitter_ms reads the
// deviation inside timer_240.
std::optional<double> gated_metric(const Json& run, std::string_view metric) {
  if (!run.is_object()) return std::nullopt;
  if (metric == "score") return finite_field(run, "score");
  // A missing record is replaced by a null value, which finite_field rejects because it is not an
  // object.
  if (metric == "sched_max_ms")
    return finite_field(run.contains("jitter") ? run.at("jitter") : Json(), "max_ms");
  const Json& timer = run.contains("timer_240") ? run.at("timer_240") : Json();
  if (metric == "consistency_pct") return finite_field(timer, "consistency_pct");
  if (metric == "timer_jitter_ms") return finite_field(timer, "jitter_ms");
  // The object check is needed because stall_p99_ms counts missing fields as 0. Without it, a run
  // that has no 240 Hz record would appear to have a perfect stall of 0.
  if (metric == "stall_p99_ms")
    return timer.is_object() ? std::optional<double>(stall_p99_ms(timer)) : std::nullopt;
  return std::nullopt;
}

int composite_score(const Json& timer, const Json& /*jitter*/) {
  return static_cast<int>(r(idle_measurement::score(timer), 0));
}

// The stages run strictly one after another so that none disturbs the timing of the next. A failed
// network stage is replaced by a failure record and the run goes on, but a failure in the other
// stages discards the whole run.
Json run_benchmark(BenchmarkObserver* observer, const Stages& stages) {
  const auto timer = stages.timer ? stages.timer : measure_timer_precision;
  const auto spin = stages.spin ? stages.spin : measure_scheduling_jitter;
  const auto network = stages.network ? stages.network : default_network;

  mark(observer, "timer_240");
  Json timer_240 = timer(240, core::capacity::bench_frames(300));
  mark(observer, "timer_144");
  Json timer_144 = timer(144, core::capacity::bench_frames(200));
  mark(observer, "scheduler_jitter");
  // A sampler thread running during the spin would be measured as scheduler stalls.
  safe_observe(observer, "pause_sampling", [](BenchmarkObserver& o) { o.pause_sampling(); });
  Json jitter;
  // Sampling has to resume on both ways out of the spin. The catch does this before passing the
  // error on; otherwise a failed spin would leave the observer paused after the run.
  try {
    jitter = spin(0.6);
  } catch (...) {
    safe_observe(observer, "resume_sampling", [](BenchmarkObserver& o) { o.resume_sampling(); });
    throw;
  }
  safe_observe(observer, "resume_sampling", [](BenchmarkObserver& o) { o.resume_sampling(); });
  mark(observer, "network");
  Json net;
  try {
    net = network();
  } catch (const std::exception& e) {
    net = network_probe::failed_network(e.what());
  }
  mark(observer, "final_snapshot");
  const auto memory = platform::system().global_memory_status_ex();
  if (!memory.ok()) throw std::runtime_error("GlobalMemoryStatusEx failed: " + std::to_string(memory.error));
  const auto [current_mhz, max_mhz] = processor_clock();
  // The score has to be taken here, because the record below moves timer_240 away.
  const int score = composite_score(timer_240, jitter);
  Json run = {{"timestamp", static_cast<double>(platform::clock().wall_ns()) / 1e9},
              {"timer_240", std::move(timer_240)},
              {"timer_144", std::move(timer_144)},
              {"jitter", std::move(jitter)},
              {"network", std::move(net)},
              {"mem_available_gb", r(static_cast<double>(memory.value.avail_phys) / 1e9, 2)},
              {"mem_percent", memory.value.memory_load},
              {"cpu_freq_mhz", static_cast<long long>(r(current_mhz, 0))},
              {"score", score},
              {"score_version", SCORE_VERSION}};
  // The maximum clock is written only when it was reported, so readers must treat the field as
  // optional. The current clock is present in each run, with 0 for unreported.
  if (std::isfinite(max_mhz) && max_mhz > 0) run["cpu_freq_max_mhz"] = static_cast<long long>(r(max_mhz, 0));
  return run;
}

// Only the timer stage is used, even when the others are supplied. The score is read before the
// probe is moved into the result, and it keeps its decimals, unlike the score of a full run.
Json measure_responsiveness_score(const Stages& stages) {
  const auto timer = stages.timer ? stages.timer : measure_timer_precision;
  const std::int64_t start = platform::clock().monotonic_ns();
  Json timer_240 = timer(240, core::capacity::bench_frames(300));
  const double score = idle_measurement::score(timer_240);
  return Json{{"score", score},
              {"score_version", SCORE_VERSION},
              {"measurement_version", idle_measurement::VERSION},
              {"timer_240", std::move(timer_240)},
              {"elapsed_s", static_cast<double>(platform::clock().monotonic_ns() - start) / 1e9}};
}

Json measure_score_noise(int passes, const std::function<void()>& before_run, const RunFn& run) {
  const RunFn one = run ? run : [] { return run_benchmark(nullptr); };
  std::vector<Json> runs;
  // At least two runs are attempted, because a spread cannot be seen in one. The before_run call
  // stands outside the try block, so its exception leaves the function, while one from the run
  // itself only costs that pass.
  for (int i = 0; i < std::max(2, passes); ++i) {
    if (before_run) before_run();  // a refusal ends the estimate
    try {
      runs.push_back(one());
    } catch (...) {  // a run that fails is not counted
    }
  }
  // A run without a score counts as 0 in the estimate.
  const auto read = [](const Json& run, std::string_view metric) -> std::optional<double> {
    if (metric == "score") return gated_metric(run, "score").value_or(0.0);
    return gated_metric(run, metric);
  };
  Json noise = {{"passes", runs.size()}, {"score_version", SCORE_VERSION}, {"metrics", Json::object()}};
  // A null mean marks a metric that could not be estimated. Its threshold is then the fixed floor,
  // so a comparison still has a usable limit.
  const auto unmeasured = [&](const NoiseFloor& f) {
    noise["metrics"][std::string(f.metric)] = {
        {"mean", nullptr}, {"stdev", 0.0}, {"floor", f.floor}, {"threshold", f.floor}};
  };
  if (runs.size() < 2) {
    for (const NoiseFloor& f : NOISE_FLOORS) unmeasured(f);
    // Dereferencing is valid here and below because the reader above gives a value for "score" in
    // all cases.
    noise["mean"] = runs.empty() ? 0.0 : *read(runs.front(), "score");
    noise["stdev"] = 0.0;
    noise["threshold"] = 2.0;
    return noise;
  }
  for (const NoiseFloor& f : NOISE_FLOORS) {
    std::vector<double> values;
    for (const Json& one_run : runs) {
      if (const auto v = read(one_run, f.metric)) values.push_back(*v);
    }
    // One run without the metric makes it unmeasured, even if the others have it: three runs of
    // which two hold sched_max_ms give the plain floor of 0.5.
    if (values.size() != runs.size()) {
      unmeasured(f);
      continue;
    }
    const double sd = population_stdev(values);
    // The threshold is twice the deviation but never below the floor. For a floor of 2.0, a
    // deviation of 1.633 gives 3.266 and one of 0.8 gives 2.0.
    noise["metrics"][std::string(f.metric)] = {{"mean", r(mean(values), 3)},
                                               {"stdev", r(sd, 3)},
                                               {"floor", f.floor},
                                               {"threshold", r(std::max(f.floor, 2.0 * sd), 3)}};
  }
  std::vector<double> scores;
  for (const Json& one_run : runs) scores.push_back(*read(one_run, "score"));
  // The score is also reported at the top level, with coarser rounding than in the metrics: a
  // deviation of 1.633 gives a threshold of 3.3 here and 3.266 there.
  const double sd = population_stdev(scores);
  noise["mean"] = r(mean(scores), 1);
  noise["stdev"] = r(sd, 2);
  noise["threshold"] = r(std::max(2.0, 2.0 * sd), 1);
  return noise;
}

}  // namespace tavrin::capture::benchmark
