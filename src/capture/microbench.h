// Micro-benchmarks: the small instruments with which one change at a time is
// judged (compute throughput of one core, memory copy bandwidth, the idle
// responsiveness score, random-read disk throughput, network latency and the
// frame statistics of one capture), a noise estimate over repeated quick
// suites, and a percent change that respects each metric's direction. Metrics
// are only ever compared with themselves before and after a change.
//
// The instruments that reach outside the process (disk, network, frames)
// answer 0.0 when they could not measure: zero, a non-number or a non-finite
// value means "not measured" to every caller, never a reading.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/bandwidth_fingerprint.h"
#include "capture/presentmon_run.h"
#include "core/json_text.h"

namespace tavrin::capture::microbench {

// The metrics for which a larger value is better; every other is lower-is-better.
inline const std::vector<std::string> HIGHER_BETTER = {"cpu", "fps", "mem_bw", "disk_iops", "responsiveness"};

// Signed so that positive is better, one decimal; 0.0 when `before` is zero
// or absent.
double pct_change(const std::string& metric, std::optional<double> before, std::optional<double> after);

// The SuiteNoise record over suite readings: for "cpu", "mem_bw" and
// "responsiveness", {mean, stdev, threshold_pct}.
Json noise_record(const std::vector<Json>& suites);

// Thousands of loop operations completed in `ms`, one decimal.
double cpu_throughput(int ms = 160);
// One timed whole-buffer copy, GB/s with the bytes counted once, two decimals;
// absent `mb` = the capacity tier's probe size.
double memory_bandwidth(std::optional<int> mb = std::nullopt);
// The unrounded idle responsiveness score (the 240 Hz timer probe alone).
double responsiveness();
// Random 4 KiB reads per second on drive C; 0.0 on any failure.
double disk_iops();
// Average TCP connect time in ms to a public resolver; 0.0 on any failure.
double net_latency();

struct FrameReadingRequest {
  double seconds = 15;
  std::optional<std::string> process;  // absent = the active game
  Json target_fps;
  std::optional<Json> expected_target;
  std::optional<std::string> session_id;
};
// The timed capture these readings run (replaceable in tests).
using FrameCapture = std::function<CaptureResult(const CaptureRequest&)>;
FrameCapture set_frame_capture(FrameCapture capture);

// A copy of one qualified FrameMetrics, or an empty record; never raises.
Json frame_metrics(const FrameReadingRequest& request = {});
// `fps_avg` of one capture; 0.0 when unmeasurable.
double frame_fps(double seconds = 15, std::optional<std::string> process = std::nullopt);
// `fps_p1` of one capture; raises std::invalid_argument
// "No valid frame measurement was captured." unless it is finite and positive.
double frame_smoothness(double seconds = 15, std::optional<std::string> process = std::nullopt);

// The instruments a suite runs (replaceable in tests).
struct SuiteInstruments {
  std::function<double()> cpu = [] { return cpu_throughput(160); };
  std::function<double()> mem_bw = [] { return memory_bandwidth(); };
  std::function<double()> responsiveness = [] { return microbench::responsiveness(); };
  std::function<double()> disk_iops = [] { return microbench::disk_iops(); };
  std::function<double()> net_latency = [] { return microbench::net_latency(); };
};
// SuiteReading: cpu, mem_bw, responsiveness, ts, and in a full suite with
// heavy probes allowed disk_iops and net_latency.
Json suite(bool quick = true, const SuiteInstruments& instruments = {});
// At least two quick suites back to back (`passes` absent = the tier's), each
// after `before_pass`, whose errors propagate unchanged.
Json measure_noise(std::optional<int> passes = std::nullopt, const std::function<void()>& before_pass = {},
                   const SuiteInstruments& instruments = {});

}  // namespace tavrin::capture::microbench
