// What the parts of the benchmark observer share: its core (the state behind one
// observer), one sample in the making, and one sampling thread's run with the
// watch over the reader it calls. Private to the observer's own files.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/benchmark_observer.h"
#include "capture/observer_attribution.h"
#include "capture/observer_log.h"
#include "capture/observer_providers.h"
#include "core/cadence_governor.h"
#include "observe/gpu_telemetry_sampler.h"
#include "tavrin/platform/clock.h"

namespace tavrin::capture::benchmark_observer {

namespace gov = core::cadence_governor;
namespace gt = observe::gpu_telemetry;
using observe::GpuTelemetrySampler;

struct Backend {
  std::string backend;
  std::optional<std::string> reason;
  Json to_json() const {
    return Json{{"backend", backend}, {"reason", reason ? Json(*reason) : Json(nullptr)}};
  }
};

using SteadyTime = std::chrono::steady_clock::time_point;

inline SteadyTime steady_after(SteadyTime from, double seconds) {
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds));
}

// The guarded readers of one sample, in call order: the system counters
// follow the GPU usage so that they ride its PDH collect.
enum GuardedReader : std::size_t { kGpuCall, kSysCall, kTempsCall, kGuardedCalls };

// The name the sampling thread carries while it runs a guarded reader, made once.
inline std::string_view guarded_thread_name(std::size_t which) {
  static const std::array<std::string, kGuardedCalls> names = {std::string(kThreadName) + "-" + kGpu3d,
                                                               std::string(kThreadName) + "-" + kSysCounters,
                                                               std::string(kThreadName) + "-" + kTemps};
  return names[which];
}

// One sample in the making. When a reader overruns on the sampling thread,
// the thread that finishes the sample is another one: everything read so far
// lives here, not on the stuck thread's stack.
struct Tick {
  double began = 0;
  bool opened = false;
  Json t, stage, cpu, mem, disk, net;
  std::array<CallResult, kGuardedCalls> got;
  std::size_t next = 0;  // the next guarded reader to call
};

// Thrown on a sampling thread whose reader came back after the watchdog had
// handed its sample to a successor: the thread leaves without touching the
// observer again.
struct HandedOff {};

// One sampling thread's run: its own stop flag, so a stuck thread of an
// earlier run can never be revived by a later start.
struct Run {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // 1 once stopped, set beside `stop`: the sampling thread waits out its slot
  // on this word, one system call a wait (the condition variable, which takes
  // its mutex back and wakes on unlocking it, only where the platform has no
  // wait on an address).
  std::atomic<std::uint32_t> stop_word{0};
  bool ended = false;
  // The run's first thread was left inside a reader; it is never joined.
  bool handed_off = false;

  // The watch over the reader running on the sampling thread. The sampling
  // thread sets the timer to each reader's deadline before calling it and,
  // once the sample is done, re-arms it for the next sample's first reader;
  // re-arming wakes nobody, so the watchdog wakes only when a reader is due
  // (or the run closes) and a healthy run never wakes it.
  std::mutex watch_mu;
  std::unique_ptr<platform::WaitableTimer> timer;  // set under watch_mu
  bool watching = false;                           // a watchdog thread runs for this run
  bool closed = false;                             // the run is over: the watchdog ends
  bool armed = false;
  std::uint64_t armed_seq = 0;
  // The calls the watchdog gave up on whose threads have not yet come back:
  // each such thread must leave, however many calls were given up on since.
  std::vector<std::uint64_t> taken_seqs;
  std::string armed_name;
  std::string_view armed_thread_name;  // "benchmark-observer-{name}"
  std::uint32_t sampler_tid = 0;       // the thread the armed reader runs on
  double armed_deadline_s = 0;
  SteadyTime armed_due;
  std::shared_ptr<Tick> armed_tick;
  bool timer_set = false;  // the timer may still expire, at timer_due
  SteadyTime timer_due;
  double timer_deadline_s = 0;  // the deadline a reader last set the timer for
  double watchdog_cpu_s = 0;    // not yet counted in a tick

  // Ends the watch: the watchdog wakes and leaves.
  void close_watch() {
    std::lock_guard lock(watch_mu);
    closed = true;
    if (timer) (void)timer->set(0);
  }
};

struct BenchmarkObserver::Core {
  double interval_s = 0.5;
  int top_n = TOP_N;
  std::function<double()> clock;
  std::optional<Json> exclusion_policy;
  ExclusionView view;  // pinned at construction
  Readers readers;

  // Data lock: stage, ring, windows, overhead counters, skipped slots.
  mutable std::mutex data_mu;
  std::optional<std::string> stage;
  std::deque<Sample> ring;
  std::vector<Json> windows;
  double total_s = 0;
  long long calls = 0;
  long long missed = 0;
  long long skipped = 0;

  // Lifecycle lock: start and stop.
  std::mutex life_mu;
  std::shared_ptr<Run> run;
  std::thread thread;
  std::atomic<bool> paused{false};
  std::atomic<bool> in_sample{false};

  // Touched only by whichever thread runs sample_once.
  bool primed = false;
  std::optional<CpuTimes> cpu_base;
  std::optional<DiskTotals> disk_base;
  std::optional<NetTotals> net_base;
  std::optional<std::uint64_t> mem_total;
  Schedule schedule;
  ProcessAttribution attribution;

  // Provider bookkeeping; the lock is a leaf held only to look up or swap.
  mutable std::mutex providers_mu;
  std::map<std::string, std::shared_ptr<ProviderWorker>, std::less<>> workers;
  // Raised by any worker whose calls added CPU seconds since the last drain.
  std::shared_ptr<std::atomic<bool>> worker_cpu_pending = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, std::string, std::less<>> disabled;
  std::map<std::string, int, std::less<>> failures;
  Backend gpu{"wmi", "not resolved yet"};
  Backend sys{"none", "not resolved yet"};
  Backend proc{"listing", "not resolved yet"};
  std::shared_ptr<GpuTelemetrySampler> sampler;
  std::optional<std::string> gpu_status = "GPU telemetry sampler not started";
  std::optional<std::string> nvml_reason;
  Json walk_counters = Json::object();  // the per-process walk's, copied after a pass that changed them
  // What walk_counters were last written from (sampling thread only).
  std::optional<std::tuple<long long, long long, std::optional<double>, bool>> described;
  double walk_s = 0;
  long long walks = 0;

  // The bench's view of the whole cost.
  std::atomic<long long> ticks{0};
  double sampler_cpu_s = 0;         // under data_mu
  double retired_worker_cpu_s = 0;  // under providers_mu

  // `lane`: the run whose sampling thread calls the guarded readers itself
  // under its watchdog; none for every other caller, whose readers run on
  // the provider workers. `resume`: a sample a stuck thread left half done.
  Sample sample_once(Run* lane = nullptr, std::shared_ptr<Tick> resume = nullptr);
  void prime();
  void open_tick(Tick& tick);
  void read_guarded(const std::shared_ptr<Tick>& tick, Run* lane);
  Json collect(Tick& tick);

  // A provider call in two halves, so that independent readers of one tick
  // run side by side on their workers and the sampling thread waits once.
  struct PendingCall {
    std::string name;
    double deadline_s = PROVIDER_DEADLINE_S;
    std::shared_ptr<ProviderWorker> worker;
    ProviderWorker::Ticket ticket;
    std::optional<CallResult> answer;  // answered without a call (disabled)
  };
  PendingCall begin(const char* name, std::function<Json()> fn, double deadline_s);
  CallResult finish(PendingCall& call);
  CallResult settle(const std::string& name, CallResult out);
  // One guarded reader of a sample: what to call, or the answer without a call.
  struct Guarded {
    const char* name = "";
    std::string_view thread_name;  // "benchmark-observer-{name}"
    std::function<Json()> fn;
    double deadline_s = PROVIDER_DEADLINE_S;
    std::optional<CallResult> answer;
  };
  Guarded guarded(std::size_t which);
  CallResult inline_call(Run& run, const std::shared_ptr<Tick>& tick, Guarded& call);
  CallResult provider(const char* name, std::function<Json()> fn, double deadline_s);
  double drain_workers();
  void shutdown_workers();
  void choose_backends();
  std::function<Json()> gpu_reader(bool by_pid, double& deadline);

  Json cpu_pct();
  Json mem_block();
  Json disk_block();
  Json net_block();
  Json gpu_block(const CallResult& got);
  Json temps_block(const CallResult& got);
  void sys_block(Json& sample, CallResult got);
  void per_process(Json* sample);
  void gpu_clock_block(Json& sample);

  void start_gpu_sampler();
  void stop_gpu_sampler();

  static void loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run, std::shared_ptr<Tick> resume);
  static bool start_watchdog(const std::shared_ptr<Core>& core, const std::shared_ptr<Run>& run);
  static void watchdog(std::weak_ptr<Core> weak, std::shared_ptr<Run> run);
  static void hand_over(const std::weak_ptr<Core>& weak, const std::shared_ptr<Run>& run,
                        std::shared_ptr<Tick> tick, const std::string& name, double deadline_s);
};

}  // namespace tavrin::capture::benchmark_observer
