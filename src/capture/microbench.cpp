/*
 * Runs short probes of processor, memory, timing, disk, network and frame rate, and gathers them
 * into JSON records that can be compared. A suite calls the instruments it is handed, and repeated
 * quick suites are reduced to a noise threshold for each metric. Frame readings go through a
 * replaceable capture hook, guarded by a mutex, and fall back to the built-in capture. Failure
 * handling differs by probe: some report 0.0 and others raise, so a zero can mean that no reading
 * was obtained.
 */
#include "capture/microbench.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "capture/benchmark.h"
#include "capture/capture_evidence.h"
#include "capture/perf_counter.h"
#include "capture/series_stats.h"
#include "core/capacity.h"
#include "core/number_format.h"
#include "net/network_module.h"
#include "optimize/disk_benchmark.h"
#include "process/game_mode_view.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::microbench {

namespace {

double r(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }

bool is_real(const Json& v) { return v.is_number() && !v.is_boolean(); }

// The public resolver the network module sets, on its TCP port 443.
const net::network::LatencyTarget LATENCY_TARGET{net::network::DNS_PRIMARY, 443, "Cloudflare"};
constexpr const char* NO_FRAME_READING = "No valid frame measurement was captured.";

std::mutex hooks_mutex;
FrameCapture frame_capture;

// Returns a copy made under the lock, so the hook itself runs unlocked. A long capture does not
// block a replacement, and a hook may call set_frame_capture without deadlocking.
template <typename T>
T current(const T& hook) {
  std::lock_guard lock(hooks_mutex);
  return hook;
}

// The image name of the game the engine reports as active, absent on any failure.
std::optional<std::string> active_game_name() {
  try {
    const auto view = process::game_mode_view();
    if (!view) return std::nullopt;
    const auto pid = view->active_game_pid();
    if (!pid) return std::nullopt;
    auto handle = platform::processes().open_process(platform::process_query_limited_information, *pid);
    if (!handle.ok()) return std::nullopt;
    const auto image = handle.value.image_name();
    if (!image.ok() || image.value.empty()) return std::nullopt;
    return platform::winpath::filename(image.value);
  } catch (...) {
    return std::nullopt;
  }
}

// The one-capture worker behind the frame readings.
Json read_frame_metrics(const FrameReadingRequest& request) {
  try {
    CaptureRequest capture_request;
    capture_request.seconds = request.seconds;
    // A process named in the request wins; the active game is looked up only without one, and may
    // itself be absent.
    capture_request.process = request.process ? request.process : active_game_name();
    capture_request.target_fps = request.target_fps;
    capture_request.expected_target = request.expected_target;
    capture_request.session_id = request.session_id;
    const FrameCapture hook = current(frame_capture);
    const CaptureResult result = hook ? hook(capture_request) : capture(capture_request);
    // An unqualified capture and a thrown error end the same way, as an empty object, so callers
    // must test for the fields they need.
    if (result.captured && is_qualified(result.metrics)) return result.metrics;
  } catch (...) {
  }
  return Json::object();
}

// The threshold is twice the coefficient of variation, but at least 3 percent. Readings of 100 and
// 104 have mean 102 and deviation 2, so 3.9; 100 and 102 would give 2.0 and are raised to 3.0.
// Fewer than two values cannot show spread and get 3.0 as well.
Json metric_noise(const std::vector<double>& values) {
  if (values.size() < 2)
    return Json{{"mean", values.empty() ? 0.0 : values.front()}, {"stdev", 0.0}, {"threshold_pct", 3.0}};
  const double mean = series_stats::mean(values);
  const double stdev = series_stats::population_stdev(values);
  const double cv = mean == 0.0 ? 0.0 : stdev / mean * 100.0;
  return Json{{"mean", r(mean, 2)}, {"stdev", r(stdev, 3)}, {"threshold_pct", r(std::max(3.0, 2.0 * cv), 1)}};
}

}  // namespace

// Positive means better for every metric: 100 to 110 is 10.0 if the metric is listed in
// HIGHER_BETTER and -10.0 otherwise. A missing value or a zero baseline gives 0.0, which looks the
// same as no change.
double pct_change(const std::string& metric, std::optional<double> before, std::optional<double> after) {
  if (!before || *before == 0.0 || !after) return 0.0;
  const double raw = (*after - *before) / std::fabs(*before) * 100.0;
  const bool higher = std::find(HIGHER_BETTER.begin(), HIGHER_BETTER.end(), metric) != HIGHER_BETTER.end();
  return r(higher ? raw : -raw, 1);
}

Json noise_record(const std::vector<Json>& suites) {
  Json out = Json::object();
  for (const char* key : {"cpu", "mem_bw", "responsiveness"}) {
    std::vector<double> values;
    // A suite without a usable number for this key is skipped, not counted as zero, so it cannot
    // distort the spread.
    for (const auto& s : suites)
      if (s.is_object() && s.contains(key) && is_real(s.at(key))) values.push_back(s.at(key).get<double>());
    out[key] = metric_noise(values);
  }
  return out;
}

double cpu_throughput(int ms) {
  const PerfCounter counter;
  // Multiplying before dividing keeps the ticks exact: 50 ms at 10,000,000 ticks per second is
  // 500,000.
  const std::int64_t deadline = counter.now() + static_cast<std::int64_t>(ms) * counter.frequency / 1000;
  // Volatile makes each batch's result observable, so the compiler cannot drop the arithmetic; the
  // loop works on a local copy to keep memory accesses out of the timing.
  volatile double value = 1.0001;
  std::int64_t ops = 0;
  // The deadline is tested only between batches: a run ends at most one batch late.
  while (counter.now() < deadline) {
    double v = value;
    // Each step depends on the previous one, and fmod keeps the value below 1000 so it cannot grow
    // to infinity.
    for (int i = 0; i < 4000; ++i) v = std::fmod(v * 1.0000001 + 1.0, 1000.0);
    value = v;
    ops += 4000;
  }
  // Thousands of operations over the whole run, not per second, so results compare only between
  // runs of equal length.
  return r(static_cast<double>(ops) / 1000.0, 1);
}

double memory_bandwidth(std::optional<int> mb) {
  const int size = mb ? *mb : core::capacity::mem_probe_mb();
  const std::size_t n = static_cast<std::size_t>(std::max(0, size)) * 1048576u;
  // Filling both buffers touches their memory before the clock starts, which keeps first-use page
  // faults out of the timed copy. A size of zero or less leaves them empty and the result is 0.0.
  std::vector<std::byte> source(n, std::byte{0}), destination(n, std::byte{0});
  const PerfCounter counter;
  const auto t0 = counter.now();
  if (n) std::memcpy(destination.data(), source.data(), n);
  const double seconds = counter.seconds(t0, counter.now());
  if (!(seconds > 0)) return 0.0;
  return r(static_cast<double>(n) / 1e9 / seconds, 2);  // bytes counted once
}

// Unlike the disk and network probes, a failure here reaches the caller, as does a missing score.
double responsiveness() {
  const Json run = benchmark::measure_responsiveness_score();
  return run.at("score").get<double>();
}

double disk_iops() {
  try {
    const auto result = optimize::storage::run_native_benchmark("C", 32);
    return static_cast<double>(result.rand_read_iops);
  } catch (...) {
    return 0.0;
  }
}

double net_latency() {
  try {
    const Json answer = net::network::run_native_latency_test(std::vector{LATENCY_TARGET}, 10, 1.5);
    // The answer is looked up by label and address together, so this text must match the key
    // format the latency test writes.
    const std::string key = LATENCY_TARGET.label + " (" + LATENCY_TARGET.address + ")";
    if (!answer.contains(key) || !answer[key].is_object()) return 0.0;
    const Json avg = answer[key].value("avg_ms", Json());
    if (!is_real(avg) || !std::isfinite(avg.get<double>())) return 0.0;
    return avg.get<double>();
  } catch (...) {
    return 0.0;
  }
}

FrameCapture set_frame_capture(FrameCapture capture) {
  std::lock_guard lock(hooks_mutex);
  // After the swap the parameter holds the previous hook, which is returned so a caller can put it
  // back later.
  std::swap(frame_capture, capture);
  return capture;
}

Json frame_metrics(const FrameReadingRequest& request) { return read_frame_metrics(request); }

// Returns 0.0 when nothing usable was captured, whereas frame_smoothness raises in that case.
double frame_fps(double seconds, std::optional<std::string> process) {
  const Json m = read_frame_metrics({seconds, std::move(process), {}, {}, {}});
  const Json fps = m.value("fps_avg", Json());
  if (!is_real(fps) || !std::isfinite(fps.get<double>())) return 0.0;
  return fps.get<double>();
}

double frame_smoothness(double seconds, std::optional<std::string> process) {
  const Json m = read_frame_metrics({seconds, std::move(process), {}, {}, {}});
  const Json p1 = m.value("fps_p1", Json());
  if (!is_real(p1) || !std::isfinite(p1.get<double>()) || !(p1.get<double>() > 0))
    throw std::invalid_argument(NO_FRAME_READING);
  return p1.get<double>();
}

Json suite(bool quick, const SuiteInstruments& instruments) {
  Json out = Json::object();
  out["cpu"] = instruments.cpu();
  out["mem_bw"] = instruments.mem_bw();
  out["responsiveness"] = instruments.responsiveness();
  out["ts"] = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  // Testing quick first skips the capacity query as well. When the heavy probes do not run, their
  // keys are absent rather than zero.
  if (!quick && core::capacity::heavy_probes_ok()) {
    out["disk_iops"] = instruments.disk_iops();
    out["net_latency"] = instruments.net_latency();
  }
  return out;
}

Json measure_noise(std::optional<int> passes, const std::function<void()>& before_pass,
                   const SuiteInstruments& instruments) {
  // At least two passes, even if one is requested, because metric_noise cannot derive a spread
  // from a single value.
  const int count = std::max(2, passes ? *passes : core::capacity::noise_passes());
  std::vector<Json> suites;
  for (int i = 0; i < count; ++i) {
    if (before_pass) before_pass();  // a refusal ends the estimate, never caught
    // Quick suites suffice, since noise_record reads none of the disk or network values.
    suites.push_back(suite(true, instruments));
  }
  return noise_record(suites);
}

}  // namespace tavrin::capture::microbench
