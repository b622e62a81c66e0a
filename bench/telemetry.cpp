// The telemetry coordinator's own cost beside the live stream it rides on.
//
//   bench_telemetry [seconds=20]
//
// On a fresh simulated PC (the capturable game and the frame-capture tool's
// stand-in), runs one coordinator against the game for the seconds given,
// then the bare live stream over the same game for as long, read by one
// thread at the coordinator's cadence, and prints one JSON document: the
// coordinator's `status`, the self-overhead meter's reading and the ladder's
// steps, the program's CPU seconds for each run and their ratio (target: the
// coordinator costs at most 1.5x the bare stream), and one window's signal
// assembly and classification over a full frame ring (43,200 frames) beside a
// plain std::sort of the same frame times (target: at most 3x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/bottleneck_signals.h"
#include "capture/presentmon.h"
#include "capture/presentmon_owned.h"
#include "capture/presentmon_stream.h"
#include "capture/telemetry_coordinator.h"
#include "capture/telemetry_ladder.h"
#include "common/bench_sim.h"
#include "core/cadence_governor.h"
#include "core/json_text.h"
#include "core/runtime_lease.h"
#include "observe/capture_policy.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/sim.h"

namespace tc = tavrin::capture::telemetry_coordinator;
namespace cap = tavrin::capture;
using tavrin::core::Json;

namespace {

constexpr std::uint32_t kGamePid = 8344;
constexpr const char* kGameName = "SkylineRally.exe";

// The whole program's CPU seconds (every thread, the tool children left out).
double process_cpu_s() {
  auto self = tavrin::platform::processes().open_process(tavrin::platform::process_query_limited_information,
                                                         tavrin::platform::processes().current_process_id());
  if (!self.ok()) return 0.0;
  const auto t = self.value.times();
  return t.ok() ? static_cast<double>(t.value.kernel + t.value.user) / 1e7 : 0.0;
}

double round_to(double v, double f) { return static_cast<double>(static_cast<long long>(v * f + 0.5)) / f; }

Json run_coordinator(double seconds, double& cpu_s) {
  const Json policy = tavrin::observe::capture_policy_for_target(std::string(kGameName));
  const double before = process_cpu_s();
  tc::TelemetryCoordinator c;
  Json started = c.start(kGamePid, std::string(kGameName), policy);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Json status = c.status();
  // The governor can only lengthen the ladder's interval; say by how much.
  Json governed;
  for (const auto& l : tavrin::core::cadence_governor::status().loops)
    if (l.name == tc::GOVERNOR_LOOP)
      governed = Json{{"interval_s", l.interval_s}, {"stretched", l.stretched}, {"duty", l.duty}};
  Json stopped = c.stop();
  cpu_s = process_cpu_s() - before;
  return Json{{"start", started["frames"]},
              {"frames_reason", started["frames_reason"]},
              {"status", status},
              {"self_meter", status["self"]},
              {"ladder_steps", status["state_history"]},
              {"governor", governed},
              {"stop", stopped}};
}

// The bare stream, read once per `interval_s` on this thread as the tick reads it.
Json run_bare_stream(double seconds, double interval_s, double& cpu_s) {
  const Json policy = tavrin::observe::capture_policy_for_target(std::string(kGameName));
  const double before = process_cpu_s();
  auto stream = std::make_shared<cap::PresentMonStream>(kGamePid, std::string(kGameName));
  const Json started = stream->start(policy);
  std::int64_t cursor = 0;
  long long rows = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::duration<double>(interval_s));
    if (!stream->is_healthy()) continue;
    cap::CursorRead r = stream->after_cursor(cursor);
    cursor = r.cursor;
    rows += static_cast<long long>(r.rows.size());
  }
  const Json stopped = stream->stop();
  cpu_s = process_cpu_s() - before;
  return Json{{"started", started["started"]}, {"rows", rows}, {"stopped", stopped["stopped"]}};
}

// One window's assembly and classification over a full frame ring beside a
// plain sort of its frame times, medians of `runs`.
Json time_full_ring(int runs) {
  std::mt19937 rng(7);
  std::normal_distribution<double> ft(6.9, 0.6);
  std::vector<cap::FrameRecord> frames(cap::telemetry_ladder::FRAME_RING_CAP);
  std::vector<double> times(frames.size());
  double t = 1000.0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const double ms = std::max(1.0, ft(rng));
    t += ms;
    frames[i].set_real(cap::FrameKey::frametime_ms, ms);
    frames[i].set_real(cap::FrameKey::qpc_ms, t);
    frames[i].set_real(cap::FrameKey::gpu_time_ms, ms * 0.8);
    times[i] = ms;
  }
  std::vector<double> report_ms, sort_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    cap::bottleneck_signals::ReportWindow w;
    w.frames = frames;
    w.frame_metrics = cap::stream_metrics(frames);
    w.validation = Json::object();
    const Json report = cap::bottleneck_signals::bottleneck_report(w);
    if (!report.is_object()) std::abort();
    report_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::vector<double> copy = times;
    t0 = std::chrono::steady_clock::now();
    std::sort(copy.begin(), copy.end());
    sort_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (copy.front() > copy.back()) std::abort();
  }
  const double r = tavrin::bench::median(report_ms);
  const double s = tavrin::bench::median(sort_ms);
  return Json{{"frames", frames.size()},
              {"report_ms", round_to(r, 1000)},
              {"sort_ms", round_to(s, 1000)},
              {"ratio", s > 0 ? round_to(r / s, 100) : 0.0},
              {"target", "<= 3"}};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20.0;
  try {
    // The sim's gaming machine, whose game the stand-in tool can capture.
    tavrin::bench::BenchSim sim("telemetry", tavrin::platform::sim::default_profile);
    namespace pmc = tavrin::platform::sim::presentmon_control;
    pmc::Output out;
    pmc::set_output(sim.root(), out);
    if (!tavrin::core::protected_files::acquire_runtime_lease()) {
      std::fprintf(stderr, "bench_telemetry: the runtime lease is held elsewhere\n");
      return 1;
    }
    // The program makes the frame-capture start-up sweep (orphaned sessions and
    // receipts) once as it starts, long before anything streams; made here
    // before either run, so that one-off pass counts in neither.
    (void)cap::startup_sweep();
    double coordinator_cpu = 0, bare_cpu = 0;
    Json coordinator = run_coordinator(seconds, coordinator_cpu);
    const double interval_s = coordinator["status"]["interval_ms"].get<double>() / 1000.0;
    Json bare = run_bare_stream(seconds, interval_s, bare_cpu);
    tavrin::core::protected_files::release_runtime_lease();
    Json doc{{"seconds", seconds},
             {"coordinator", std::move(coordinator)},
             {"bare_stream", std::move(bare)},
             {"cpu_s", Json{{"coordinator", round_to(coordinator_cpu, 1000)},
                            {"bare_stream", round_to(bare_cpu, 1000)},
                            {"ratio", bare_cpu > 0 ? round_to(coordinator_cpu / bare_cpu, 100) : 0.0},
                            {"target", "<= 1.5"}}},
             {"full_ring", time_full_ring(7)}};
    std::printf("%s\n", doc.dump(2).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_telemetry: %s\n", e.what());
    return 1;
  }
}
