// The telemetry coordinator's own cost beside the live stream it rides on.
//
//   bench_telemetry [seconds=20]
//
// On a fresh simulated PC (the capturable game and the frame-capture tool's
// stand-in), runs one coordinator against the game for the seconds given,
// and the bare live stream over the same game for as long before and after
// it, read by one thread at the coordinator's cadence (the coordinator's run
// is compared with the mean of the two), and prints one JSON document: the
// coordinator's `status`, the self-overhead meter's reading and the ladder's
// steps, the program's CPU seconds for each run and their ratio (target: the
// coordinator costs at most 1.5x the bare stream), and one window's signal
// assembly and classification over a full frame ring (43,200 frames) beside a
// plain std::sort of the same frame times (target: at most 3x).
//
// Each run's CPU is also split into its start, its stop and the running
// window between them, each with its CPU per thread of the program (read
// from the host's per-thread run times, in nanoseconds). A start is a
// one-off (the stream's tool checks, on the coordinator's side the observer's
// first pass too), so the whole runs' ratio moves with the run's length; the
// window's ratio is the cost of riding along while a game is played, and the
// threads say whose it is.
//
// Last, the self-overhead meter's reading, which the tick takes every time,
// is timed on its own beside the three counters of this process it asks the
// platform for (cycles, memory, I/O): on the simulated PC those are answered
// from the host's /proc files, work the program would not do on Windows, where
// each is one kernel query. Each is read once every 100 ms (medians of 20), so
// that, like the tick's, it mostly finds its caches cold.
#include <dirent.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/bottleneck_signals.h"
#include "capture/presentmon.h"
#include "capture/presentmon_owned.h"
#include "capture/presentmon_stream.h"
#include "capture/self_meter.h"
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

// The run time in seconds of every live thread of this process by thread id,
// with its name, from the host's /proc/self/task (the bench runs on the host).
struct ThreadTime {
  std::string name;
  double cpu_s = 0;
};
std::map<long, ThreadTime> thread_times() {
  std::map<long, ThreadTime> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const long tid = std::atol(e->d_name);
    if (tid <= 0) continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
    ThreadTime t;
    double ns = 0;
    if (!std::getline(comm, t.name) || !(sched >> ns)) continue;
    t.cpu_s = ns / 1e9;
    out[tid] = t;
  }
  ::closedir(dir);
  return out;
}

// The running window of one run: its process CPU, and each thread's CPU in it
// by name (threads of one name added up; the bench's own thread, which
// starts, reads and stops, as "caller").
struct Window {
  double start_s = 0;  // process CPU from before the start to the window
  double window_s = 0;
  double stop_s = 0;  // process CPU from the window's end through the stop
  double seconds = 0;
  std::map<long, ThreadTime> at_start, at_open, at_close;
  Json start_threads = Json::object();
  Json threads = Json::object();
  Json stop_threads = Json::object();
};

// Each thread's CPU between two readings by name (threads of one name added
// up; the bench's own thread as "caller"; a thread that ended in between is
// not in the later reading, and what it spent is in the process CPU only).
Json thread_deltas(const std::map<long, ThreadTime>& before, const std::map<long, ThreadTime>& after) {
  const long caller = static_cast<long>(::gettid());
  std::map<std::string, double> by_name;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    by_name[tid == caller ? "caller" : t.name] += t.cpu_s - (was != before.end() ? was->second.cpu_s : 0.0);
  }
  Json out = Json::object();
  for (const auto& [name, cpu] : by_name)
    if (cpu >= 0.0005) out[name] = round_to(cpu, 1000);
  return out;
}

void begin_run(Window& w) { w.at_start = thread_times(); }

void open_window(Window& w, double run_before) {
  w.at_open = thread_times();
  w.start_s = process_cpu_s() - run_before;
  w.start_threads = thread_deltas(w.at_start, w.at_open);
}

double close_window(Window& w, double run_before, double opened_wall) {
  const double now = process_cpu_s();
  w.window_s = now - run_before - w.start_s;
  w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() -
              opened_wall;
  w.at_close = thread_times();
  w.threads = thread_deltas(w.at_open, w.at_close);
  return now;
}

void end_run(Window& w) { w.stop_threads = thread_deltas(w.at_close, thread_times()); }

double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Json window_json(const Window& w) {
  return Json{{"start_cpu_s", round_to(w.start_s, 1000)}, {"window_cpu_s", round_to(w.window_s, 1000)},
              {"window_s", round_to(w.seconds, 100)},     {"stop_cpu_s", round_to(w.stop_s, 1000)},
              {"start_threads_cpu_s", w.start_threads},   {"window_threads_cpu_s", w.threads},
              {"stop_threads_cpu_s", w.stop_threads}};
}

Json run_coordinator(double seconds, double& cpu_s, Window& w) {
  const Json policy = tavrin::observe::capture_policy_for_target(std::string(kGameName));
  begin_run(w);
  const double before = process_cpu_s();
  tc::TelemetryCoordinator c;
  Json started = c.start(kGamePid, std::string(kGameName), policy);
  open_window(w, before);
  const double opened = wall_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double closed = close_window(w, before, opened);
  Json status = c.status();
  // The governor can only lengthen the ladder's interval; say by how much.
  Json governed;
  for (const auto& l : tavrin::core::cadence_governor::status().loops)
    if (l.name == tc::GOVERNOR_LOOP)
      governed = Json{{"interval_s", l.interval_s}, {"stretched", l.stretched}, {"duty", l.duty}};
  Json stopped = c.stop();
  const double after = process_cpu_s();
  end_run(w);
  cpu_s = after - before;
  w.stop_s = after - closed;
  return Json{{"start", started["frames"]},
              {"frames_reason", started["frames_reason"]},
              {"status", status},
              {"self_meter", status["self"]},
              {"ladder_steps", status["state_history"]},
              {"governor", governed},
              {"stop", stopped}};
}

// The bare stream, read once per `interval_s` on this thread as the tick reads it.
Json run_bare_stream(double seconds, double interval_s, double& cpu_s, Window& w) {
  const Json policy = tavrin::observe::capture_policy_for_target(std::string(kGameName));
  begin_run(w);
  const double before = process_cpu_s();
  auto stream = std::make_shared<cap::PresentMonStream>(kGamePid, std::string(kGameName));
  const Json started = stream->start(policy);
  open_window(w, before);
  const double opened = wall_s();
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
  const double closed = close_window(w, before, opened);
  const Json stopped = stream->stop();
  const double after = process_cpu_s();
  end_run(w);
  cpu_s = after - before;
  w.stop_s = after - closed;
  return Json{{"started", started["started"]}, {"rows", rows}, {"stopped", stopped["stopped"]}};
}

// This thread's CPU in microseconds, from the host (the bench runs on the host).
double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The meter's reading beside the platform's counters it reads, medians of
// `reads` each, one read per gap.
Json time_meter(int reads) {
  constexpr auto kGap = std::chrono::milliseconds(100);
  tavrin::capture::self_meter::SelfMeter meter;
  auto& procs = tavrin::platform::processes();
  auto self =
      procs.open_process(tavrin::platform::process_query_limited_information, procs.current_process_id());
  if (!self.ok()) return Json{{"available", false}};
  (void)meter.read();
  std::vector<double> reading_us, counters_us;
  for (int i = 0; i < reads; ++i) {
    std::this_thread::sleep_for(kGap);
    double t0 = thread_cpu_us();
    (void)meter.read();
    reading_us.push_back(thread_cpu_us() - t0);
    std::this_thread::sleep_for(kGap);
    t0 = thread_cpu_us();
    (void)self.value.cycle_time();
    (void)self.value.memory_info();
    (void)self.value.io_counters();
    counters_us.push_back(thread_cpu_us() - t0);
  }
  return Json{{"reads", reads},
              {"gap_ms", kGap.count()},
              {"reading_us", round_to(tavrin::bench::median(reading_us), 10)},
              {"process_counters_us", round_to(tavrin::bench::median(counters_us), 10)}};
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
    // The coordinator's run stands between two runs of the bare stream, and
    // is compared with their mean: the first run of a process pays first
    // touches the later ones reuse (the stream's reader cost a quarter more
    // in a first run), and the host's load drifts over a minute; both fall
    // on the two sides alike this way.
    double coordinator_cpu = 0, before_cpu = 0, after_cpu = 0;
    Window coordinator_window, before_window, after_window;
    const double interval_s = tc::TelemetryCoordinator().base_interval_ms() / 1000.0;
    Json before = run_bare_stream(seconds, interval_s, before_cpu, before_window);
    Json coordinator = run_coordinator(seconds, coordinator_cpu, coordinator_window);
    Json after = run_bare_stream(seconds, interval_s, after_cpu, after_window);
    const double bare_cpu = (before_cpu + after_cpu) / 2;
    const auto per_s = [](const Window& w) { return w.window_s / std::max(w.seconds, 1e-9); };
    const double cw = per_s(coordinator_window);
    const double bw = (per_s(before_window) + per_s(after_window)) / 2;
    tavrin::core::protected_files::release_runtime_lease();
    Json doc{{"seconds", seconds},
             {"coordinator", std::move(coordinator)},
             {"bare_stream", Json{{"before", std::move(before)}, {"after", std::move(after)}}},
             {"cpu_s", Json{{"coordinator", round_to(coordinator_cpu, 1000)},
                            {"bare_stream", round_to(bare_cpu, 1000)},
                            {"bare_stream_before", round_to(before_cpu, 1000)},
                            {"bare_stream_after", round_to(after_cpu, 1000)},
                            {"ratio", bare_cpu > 0 ? round_to(coordinator_cpu / bare_cpu, 100) : 0.0},
                            {"target", "<= 1.5"}}},
             // The same runs without their starts and stops: CPU per second
             // of the running window, and whose it was.
             {"steady_cpu", Json{{"coordinator_pct_of_one_cpu", round_to(cw * 100, 1000)},
                                 {"bare_stream_pct_of_one_cpu", round_to(bw * 100, 1000)},
                                 {"ratio", bw > 0 ? round_to(cw / bw, 100) : 0.0},
                                 {"coordinator", window_json(coordinator_window)},
                                 {"bare_stream_before", window_json(before_window)},
                                 {"bare_stream_after", window_json(after_window)}}},
             {"full_ring", time_full_ring(7)},
             {"self_meter_reading", time_meter(20)}};
    std::printf("%s\n", doc.dump(2).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_telemetry: %s\n", e.what());
    return 1;
  }
}
