#include "capture/benchmark_observer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/observer_attribution.h"
#include "capture/observer_common.h"
#include "capture/observer_summary.h"
#include "core/cadence_governor.h"
#include "core/capacity.h"
#include "core/com_thread.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "observe/gpu_telemetry_sampler.h"
#include "observe/proc_snapshot.h"
#include "observe/shared_queries.h"
#include "observe/snapshot_validation.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::capture::benchmark_observer {

namespace gov = core::cadence_governor;
namespace gt = observe::gpu_telemetry;
using observe::GpuTelemetrySampler;

namespace {

using observer_common::append_key;
using observer_common::field_at;
using observer_common::is_number;
using observer_common::r;
using observer_common::record_of;
using observer_common::steady_s;
using observer_common::what_of_current;

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kObserverLogger, std::move(message));
}
void warn(std::string message) { log(core::log_hook::Level::warning, std::move(message)); }
void debug(std::string message) { log(core::log_hook::Level::debug, std::move(message)); }

double platform_seconds() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

struct Backend {
  std::string backend;
  std::optional<std::string> reason;
  Json to_json() const {
    return Json{{"backend", backend}, {"reason", reason ? Json(*reason) : Json(nullptr)}};
  }
};

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime steady_after(SteadyTime from, double seconds) {
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds));
}

// The guarded readers of one sample, in call order: the system counters
// follow the GPU usage so that they ride its PDH collect.
enum GuardedReader : std::size_t { kGpuCall, kSysCall, kTempsCall, kGuardedCalls };

// The name the sampling thread carries while it runs a guarded reader, made once.
std::string_view guarded_thread_name(std::size_t which) {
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
  bool ended = false;
  // The run's first thread was left inside a reader; it is never joined.
  bool handed_off = false;

  // The watch over the reader running on the sampling thread. The sampling
  // thread sets the timer to each reader's deadline before calling it and
  // cancels it once the sample's readers are done; re-arming wakes nobody,
  // so the watchdog wakes only when a reader is due (or the run closes) and
  // a healthy run never wakes it.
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
  double armed_deadline_s = 0;
  SteadyTime armed_due;
  std::shared_ptr<Tick> armed_tick;
  bool timer_set = false;  // the timer may still expire, at timer_due
  SteadyTime timer_due;
  double watchdog_cpu_s = 0;  // not yet counted in a tick

  // Ends the watch: the watchdog wakes and leaves.
  void close_watch() {
    std::lock_guard lock(watch_mu);
    closed = true;
    if (timer) (void)timer->set(0);
  }
};

}  // namespace

int interval_by_tier(std::string_view tier) {
  if (tier == "minimal") return 2000;
  if (tier == "low") return 1000;
  if (tier == "mid") return 750;
  return 500;
}

int sample_interval_ms() { return sample_interval_ms(CapacitySource{}); }

int sample_interval_ms(const CapacitySource& source) {
  try {
    const std::string tier = source.tier ? source.tier() : core::capacity::tier();
    const int floor = source.floor_ms ? source.floor_ms() : core::capacity::core_interval_floor_for_this_pc();
    return std::max({interval_by_tier(tier), floor, SAMPLE_FLOOR_MS});
  } catch (...) {
    warn("benchmark_observer: capacity tier unavailable: " + what_of_current());
    return 500;
  }
}

void log_ignored_failure(std::string_view method, const std::string& error) noexcept {
  try {
    warn("benchmark observer ." + std::string(method) + "() failed (ignored): " + error);
  } catch (...) {
  }
}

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
  double walk_cpu_s = 0;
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

// ---- Providers ---------------------------------------------------------------

BenchmarkObserver::Core::PendingCall BenchmarkObserver::Core::begin(const char* name,
                                                                    std::function<Json()> fn,
                                                                    double deadline_s) {
  PendingCall call;
  call.name = name;
  call.deadline_s = deadline_s;
  {
    std::lock_guard lock(providers_mu);
    if (auto d = disabled.find(name); d != disabled.end()) {
      call.answer = CallResult{false, nullptr, d->second};
      return call;
    }
    auto& w = workers[name];
    if (!w) w = std::make_shared<ProviderWorker>(name);
    call.worker = w;
  }
  call.ticket = call.worker->submit(std::move(fn));
  return call;
}

CallResult BenchmarkObserver::Core::finish(PendingCall& call) {
  if (call.answer) return *call.answer;
  return settle(call.name, call.worker->wait(call.ticket, call.deadline_s));
}

CallResult BenchmarkObserver::Core::settle(const std::string& name, CallResult out) {
  std::lock_guard lock(providers_mu);
  if (out.ok) {
    failures[name] = 0;
    return out;
  }
  const int count = ++failures[name];
  if (out.reason.find("deadline exceeded") != std::string::npos || count >= MAX_CONSECUTIVE_FAILURES) {
    std::string reason = "disabled for this run: " + out.reason;
    warn("benchmark_observer: provider '" + name + "' " + reason);
    disabled.emplace(name, std::move(reason));
  }
  return out;
}

BenchmarkObserver::Core::Guarded BenchmarkObserver::Core::guarded(std::size_t which) {
  Guarded g;
  g.thread_name = guarded_thread_name(which);
  if (which == kGpuCall) {
    g.name = kGpu3d;
    g.fn = gpu_reader(false, g.deadline_s);
  } else if (which == kTempsCall) {
    g.name = kTemps;
    g.fn = readers.temps ? readers.temps : std::function<Json()>(read_temps);
  } else {
    g.name = kSysCounters;
    g.deadline_s = FAST_PROVIDER_DEADLINE_S;
    Backend b;
    {
      std::lock_guard lock(providers_mu);
      b = sys;
    }
    if (b.backend != "pdh") {
      g.answer = CallResult{false, nullptr, b.reason.value_or("PDH system counters unavailable")};
    } else {
      g.fn = readers.system_counters;
      if (!g.fn) g.fn = [] { return observe::read_system_metrics(SYSTEM_SCHEDULER_METRICS); };
    }
  }
  return g;
}

CallResult BenchmarkObserver::Core::inline_call(Run& run, const std::shared_ptr<Tick>& tick, Guarded& call) {
  {
    std::lock_guard lock(providers_mu);
    if (auto d = disabled.find(call.name); d != disabled.end()) return CallResult{false, nullptr, d->second};
  }
  const double deadline = std::max(call.deadline_s, MIN_DEADLINE_S);
  std::uint64_t seq = 0;
  SteadyTime due;
  bool watched = false;
  {
    std::lock_guard lock(run.watch_mu);
    due = steady_after(std::chrono::steady_clock::now(), deadline);
    // A timer already due sooner stays: should it expire while this reader
    // runs, the watchdog sets it to this reader's due time.
    watched = run.timer_set && run.timer_due <= due;
    if (!watched) {
      watched = run.timer->set(static_cast<std::int64_t>(deadline * 1e9)) == platform::err::success;
      run.timer_set = watched;
      run.timer_due = due;
    }
    if (watched) {
      seq = ++run.armed_seq;
      run.armed = true;
      run.armed_name = call.name;
      run.armed_deadline_s = deadline;
      run.armed_due = due;
      run.armed_tick = tick;
    }
  }
  // Without the timer nothing would watch this reader here: its worker does.
  if (!watched) return provider(call.name, std::move(call.fn), call.deadline_s);
  // While the reader runs, this thread is the provider's worker: should the
  // reader hang, the thread is left to it under the provider's name.
  (void)platform::processes().set_current_thread_description(call.thread_name);
  CallResult out;
  try {
    out.value = call.fn();
    out.ok = true;
  } catch (...) {
    out.ok = false;
    out.reason = describe_current_exception();
  }
  bool taken = false;
  {
    std::lock_guard lock(run.watch_mu);
    const auto it = std::find(run.taken_seqs.begin(), run.taken_seqs.end(), seq);
    taken = it != run.taken_seqs.end();
    if (taken) {
      run.taken_seqs.erase(it);
    } else {
      run.armed = false;
      run.armed_tick.reset();
    }
  }
  if (taken) throw HandedOff{};
  // (The thread takes its own name back once the sample's readers are done.)
  // An answer after the deadline counts as none, as it does from a worker.
  if (std::chrono::steady_clock::now() > due) out = CallResult{false, nullptr, deadline_exceeded(deadline)};
  return settle(call.name, std::move(out));
}

CallResult BenchmarkObserver::Core::provider(const char* name, std::function<Json()> fn, double deadline_s) {
  PendingCall call = begin(name, std::move(fn), deadline_s);
  return finish(call);
}

double BenchmarkObserver::Core::drain_workers() {
  std::vector<std::shared_ptr<ProviderWorker>> current;
  {
    std::lock_guard lock(providers_mu);
    for (auto& [name, w] : workers) current.push_back(w);
  }
  double total = 0;
  for (auto& w : current) {
    try {
      total += w->drain_cpu_s();
    } catch (...) {
    }
  }
  return total;
}

void BenchmarkObserver::Core::shutdown_workers() {
  std::map<std::string, std::shared_ptr<ProviderWorker>, std::less<>> gone;
  {
    std::lock_guard lock(providers_mu);
    gone.swap(workers);
  }
  for (auto& [name, w] : gone) {
    w->shutdown();
    std::lock_guard lock(providers_mu);
    retired_worker_cpu_s += w->thread_cpu_s();
  }
}

void BenchmarkObserver::Core::choose_backends() {
  Backend g{"wmi", std::nullopt}, s{"none", std::nullopt}, p{"listing", std::nullopt};
  if (!FAST_TELEMETRY) {
    g.reason = s.reason = p.reason = "FAST_TELEMETRY disabled";
  } else {
    Json caps;
    try {
      caps = readers.pdh_capabilities ? readers.pdh_capabilities() : observe::capabilities();
    } catch (...) {
      caps = Json{{"available", false}, {"reason", "capability probe raised: " + what_of_current()}};
    }
    if (!caps.is_object()) caps = Json{{"available", false}};
    auto flag = [&](const char* key) {
      const char* k = caps.contains(key) ? key : "available";
      return caps.contains(k) && caps[k].is_boolean() && caps[k].get<bool>();
    };
    const std::optional<std::string> why = caps.contains("reason") && caps["reason"].is_string()
                                               ? std::optional(caps["reason"].get<std::string>())
                                               : std::nullopt;
    if (flag("gpu_available"))
      g.backend = "pdh";
    else
      g.reason = why.value_or("PDH GPU counters unavailable");
    if (flag("system_available"))
      s.backend = "pdh";
    else
      s.reason = why.value_or("PDH system counters unavailable");
    std::pair<bool, std::optional<std::string>> probe;
    try {
      probe = readers.snapshot_probe
                  ? readers.snapshot_probe()
                  : std::pair{observe::proc_snapshot::available(), observe::proc_snapshot::why_not()};
    } catch (...) {
      probe = {false, "layout probe raised: " + what_of_current()};
    }
    if (probe.first)
      p.backend = "ntquery";
    else
      p.reason = probe.second.value_or("NtQuerySystemInformation unavailable");
  }
  {
    std::lock_guard lock(providers_mu);
    gpu = g;
    sys = s;
    proc = p;
  }
  for (const auto& [entry, b] : {std::pair{"gpu", &g}, std::pair{"sys", &s}, std::pair{"proc", &p}})
    if (b->reason)
      log(core::log_hook::Level::info, std::string("benchmark_observer: ") + entry + " using the '" +
                                           b->backend + "' back end (" + *b->reason + ")");
}

std::function<Json()> BenchmarkObserver::Core::gpu_reader(bool by_pid, double& deadline) {
  if (by_pid ? bool(readers.gpu_engines_by_pid) : bool(readers.gpu_usage)) {
    deadline = PROVIDER_DEADLINE_S;
    if (by_pid) return readers.gpu_engines_by_pid;
    return [f = readers.gpu_usage] { return Json(f()); };
  }
  bool pdh;
  {
    std::lock_guard lock(providers_mu);
    pdh = gpu.backend == "pdh";
  }
  if (pdh) {
    deadline = FAST_PROVIDER_DEADLINE_S;
    if (by_pid) return [] { return observe::read_gpu_engines_by_pid(); };
    return [] { return Json(observe::read_gpu_usage()); };
  }
  deadline = PROVIDER_DEADLINE_S;
  if (by_pid) return [] { return read_gpu_engines_by_pid_wmi(); };
  return [] { return Json(read_gpu_usage_wmi()); };
}

// ---- One sample ------------------------------------------------------------------

Sample BenchmarkObserver::Core::sample_once(Run* lane, std::shared_ptr<Tick> resume) {
  std::shared_ptr<Tick> tick = resume ? std::move(resume) : std::make_shared<Tick>();
  if (!tick->opened) tick->began = steady_s();
  Sample out;
  try {
    if (!primed) {
      prime();
    } else {
      if (!tick->opened) open_tick(*tick);
      read_guarded(tick, lane);
      out = std::make_shared<const Json>(collect(*tick));
      std::lock_guard lock(data_mu);
      ring.push_back(out);
      if (ring.size() > MAX_SAMPLES) ring.pop_front();
    }
  } catch (const HandedOff&) {
    throw;
  } catch (...) {
    out.reset();
    warn("benchmark_observer: sample failed: " + what_of_current());
  }
  const double elapsed = steady_s() - tick->began;
  std::lock_guard lock(data_mu);
  total_s += elapsed;
  ++calls;
  if (elapsed > interval_s) ++missed;
  return out;
}

void BenchmarkObserver::Core::prime() {
  // The first reading of every delta window is meaningless, so this pass
  // takes the baselines, pays the expensive first calls under the warm-up
  // deadline and records nothing.
  choose_backends();
  (void)cpu_pct();
  try {
    (void)disk_block();
  } catch (...) {
  }
  try {
    (void)net_block();
  } catch (...) {
  }
  try {
    per_process(nullptr);
  } catch (...) {
  }
  const double warm = std::max(PROVIDER_DEADLINE_S, WARMUP_DEADLINE_S);
  double ignored = 0;
  (void)provider(kGpu3d, gpu_reader(false, ignored), warm);
  (void)provider(kTemps, readers.temps ? readers.temps : std::function<Json()>(read_temps), warm);
  bool sys_pdh;
  {
    std::lock_guard lock(providers_mu);
    sys_pdh = sys.backend == "pdh";
  }
  if (sys_pdh) {
    std::function<Json()> fn = readers.system_counters;
    if (!fn)
      fn = [] {
        (void)observe::prime_scheduler_query();
        return observe::read_system_metrics(SYSTEM_SCHEDULER_METRICS);
      };
    (void)provider(kSysCounters, std::move(fn), warm);
  }
  if (!view.excluded.empty()) (void)provider(kGpuPids, gpu_reader(true, ignored), warm);
  primed = true;
}

void BenchmarkObserver::Core::open_tick(Tick& tick) {
  {
    std::lock_guard lock(data_mu);
    tick.t = clock();
    tick.stage = stage ? Json(*stage) : Json(nullptr);
  }
  tick.cpu = cpu_pct();
  tick.mem = mem_block();
  tick.disk = disk_block();
  tick.net = net_block();
  tick.opened = true;
}

void BenchmarkObserver::Core::read_guarded(const std::shared_ptr<Tick>& tick, Run* lane) {
  if (lane != nullptr) {
    // On the sampling thread the readers run in place, one after the other,
    // each under the run's watchdog: no hand-off and no wake-up per reader.
    bool renamed = false;
    while (tick->next < kGuardedCalls) {
      Guarded g = guarded(tick->next);
      renamed |= !g.answer;
      CallResult got = g.answer ? std::move(*g.answer) : inline_call(*lane, tick, g);
      tick->got[tick->next] = std::move(got);
      ++tick->next;
    }
    if (renamed) {
      {
        // Nothing is in flight until the next sample: the watchdog's timer stops.
        std::lock_guard lock(lane->watch_mu);
        (void)lane->timer->cancel();
        lane->timer_set = false;
      }
      (void)platform::processes().set_current_thread_description(kThreadName);
    }
    return;
  }
  // Any other caller waits on the provider workers. The GPU usage and the
  // temperatures do not depend on each other: both calls go out together.
  Guarded gpu = guarded(kGpuCall);
  Guarded temps = guarded(kTempsCall);
  PendingCall gpu_call = begin(gpu.name, std::move(gpu.fn), gpu.deadline_s);
  PendingCall temps_call = begin(temps.name, std::move(temps.fn), temps.deadline_s);
  tick->got[kGpuCall] = finish(gpu_call);
  Guarded sys_call = guarded(kSysCall);
  tick->got[kSysCall] = sys_call.answer
                            ? std::move(*sys_call.answer)
                            : provider(sys_call.name, std::move(sys_call.fn), sys_call.deadline_s);
  tick->got[kTempsCall] = finish(temps_call);
  tick->next = kGuardedCalls;
}

Json BenchmarkObserver::Core::collect(Tick& tick) {
  static const std::size_t kKeys = 8 + SYSTEM_METRIC_UNITS().size() + 1 + observe::FLAT_UNITS().size() + 2;
  // With names excluded the pass adds its accounting and the adjusted values.
  Json s = record_of(kKeys + (view.excluded.empty() ? 0 : 2));
  append_key(s, "t", std::move(tick.t));
  append_key(s, "stage", std::move(tick.stage));
  append_key(s, "cpu_pct", std::move(tick.cpu));
  append_key(s, "mem", std::move(tick.mem));
  append_key(s, "disk", std::move(tick.disk));
  append_key(s, "net", std::move(tick.net));
  append_key(s, "gpu", gpu_block(tick.got[kGpuCall]));
  append_key(s, "temps", temps_block(tick.got[kTempsCall]));
  sys_block(s, std::move(tick.got[kSysCall]));
  gpu_clock_block(s);
  per_process(&s);
  return s;
}

// The per-process pass: `top_procs` and, while names are resource-excluded,
// the tick's accounting and adjusted values. The priming pass (no sample)
// only takes the baselines.
void BenchmarkObserver::Core::per_process(Json* sample) {
  std::string backend;
  {
    std::lock_guard lock(providers_mu);
    backend = proc.backend;
  }
  ProcessAttribution::Pass got = attribution.pass(clock(), backend, view, top_n, readers);
  // The walk's counters are written again only when they have changed.
  const auto key = attribution.description_key();
  const bool changed = described != key;
  Json counters;
  if (changed) {
    counters = Json::object();
    attribution.describe(counters);
    described = key;
  }
  {
    std::lock_guard lock(providers_mu);
    if (changed) walk_counters = std::move(counters);
    walk_cpu_s = attribution.walk_cpu_s();
    walks = attribution.walks();
  }
  if (!sample) return;
  append_key(*sample, "top_procs", std::move(got.top_procs));
  if (view.excluded.empty()) return;
  double deadline = PROVIDER_DEADLINE_S;
  const GpuMapping mapping = gpu_mapping_of(provider(kGpuPids, gpu_reader(true, deadline), deadline));
  Json excluded = got.excluded.value_or(Json{{"apps", Json::object()},
                                             {"pending", Json::array()},
                                             {"walk_failed", "no completed per-process walk this window"}});
  AdjustInputs inputs;
  inputs.mem_total = mem_total;
  try {
    inputs.logical_processors = readers.logical_processors
                                    ? readers.logical_processors()
                                    : static_cast<long long>(platform::system().get_active_processor_count());
  } catch (...) {
  }
  Json adjusted = adjusted_values(*sample, excluded, mapping, inputs);
  append_key(*sample, "excluded", std::move(excluded));
  append_key(*sample, "adjusted", std::move(adjusted));
}

Json BenchmarkObserver::Core::cpu_pct() {
  CpuTimes now;
  try {
    now = readers.cpu_times ? readers.cpu_times() : read_cpu_times();
  } catch (...) {
    cpu_base.reset();
    debug("benchmark_observer: system CPU times failed: " + what_of_current());
    return nullptr;
  }
  // Windows counts idle, DPC and interrupt time inside kernel time, so the
  // whole is kernel + user; adding idle again would count it twice.
  auto prev = std::exchange(cpu_base, now);
  if (!prev) return nullptr;
  const double d_total = (static_cast<double>(now.kernel) + static_cast<double>(now.user)) -
                         (static_cast<double>(prev->kernel) + static_cast<double>(prev->user));
  if (d_total <= 0) return nullptr;
  const double d_idle = static_cast<double>(now.idle) - static_cast<double>(prev->idle);
  return r(std::clamp((1.0 - d_idle / d_total) * 100.0, 0.0, 100.0), 1);
}

Json BenchmarkObserver::Core::mem_block() {
  static const std::string kNative = "GlobalMemoryStatusEx";
  const std::string& source = readers.memory ? readers.memory_source : kNative;
  try {
    MemoryFacts f = readers.memory ? readers.memory() : read_memory();
    double percent;
    if (f.percent) {
      percent = *f.percent;
    } else {
      if (f.total == 0) throw ReaderError(source + " reported zero total physical memory");
      percent = r(static_cast<double>(f.total - std::min(f.available, f.total)) /
                      static_cast<double>(f.total) * 100.0,
                  1);
    }
    mem_total = f.total > 0 ? std::optional(f.total) : std::nullopt;
    Json out = record_of(3);
    append_key(out, "available", true);
    append_key(out, "percent", percent);
    append_key(out, "available_mb", r(static_cast<double>(f.available) / 1e6, 1));
    return out;
  } catch (...) {
    return unavailable(source + " failed: " + what_of_current());
  }
}

namespace {

// One key of a delta block: its name, how it is read from the totals, and
// whether it is a whole number (byte and packet deltas stay integral).
template <class Totals>
struct DeltaKey {
  const char* key;
  std::optional<double> (*get)(const Totals&);
  bool integral;
};

template <class Totals, std::size_t N>
Json delta_block(const char* n, std::optional<Totals>& baseline,
                 const std::function<std::optional<Totals>()>& reader, std::optional<Totals> (*native)(),
                 const std::array<DeltaKey<Totals>, N>& keys) {
  std::optional<Totals> now;
  try {
    now = reader ? reader() : native();
  } catch (...) {
    baseline.reset();
    return unavailable(std::string(n) + " counters failed: " + what_of_current());
  }
  if (!now) {
    baseline.reset();
    return unavailable(std::string("no ") + n + " counters on this system");
  }
  auto prev = std::exchange(baseline, now);
  if (!prev) return unavailable("no baseline yet (first window)");
  Json out = record_of(1 + N);
  append_key(out, "available", true);
  for (const auto& [key, get, whole] : keys) {
    const auto a = get(*prev);
    const auto b = get(*now);
    if (!a || !b) {
      append_key(out, key, nullptr);
      continue;
    }
    const double d = *b - *a;
    if (d < 0) return unavailable(std::string(n) + " counter went backwards (reset/wrap) - window discarded");
    append_key(out, key, whole ? Json(static_cast<std::uint64_t>(d)) : Json(d));
  }
  return out;
}

std::optional<double> as_double(const std::optional<std::uint64_t>& v) {
  return v ? std::optional(static_cast<double>(*v)) : std::nullopt;
}

std::optional<double> busy_of(const DiskTotals& d) {
  if (!d.read_time_ms && !d.write_time_ms) return std::nullopt;
  return d.read_time_ms.value_or(0.0) + d.write_time_ms.value_or(0.0);
}

}  // namespace

Json BenchmarkObserver::Core::disk_block() {
  static const std::array<DeltaKey<DiskTotals>, 3> keys = {{
      {"read_bytes", [](const DiskTotals& d) { return as_double(d.read_bytes); }, true},
      {"write_bytes", [](const DiskTotals& d) { return as_double(d.write_bytes); }, true},
      {"busy_ms", busy_of, false},
  }};
  return delta_block<DiskTotals, 3>("disk", disk_base, readers.disk, read_disk_totals, keys);
}

Json BenchmarkObserver::Core::net_block() {
  static const std::array<DeltaKey<NetTotals>, 4> keys = {{
      {"bytes_sent", [](const NetTotals& n) { return as_double(n.bytes_sent); }, true},
      {"bytes_recv", [](const NetTotals& n) { return as_double(n.bytes_recv); }, true},
      {"packets_sent", [](const NetTotals& n) { return as_double(n.packets_sent); }, true},
      {"packets_recv", [](const NetTotals& n) { return as_double(n.packets_recv); }, true},
  }};
  return delta_block<NetTotals, 4>("net", net_base, readers.net, read_net_totals, keys);
}

Json BenchmarkObserver::Core::gpu_block(const CallResult& got) {
  if (!got.ok) return unavailable(got.reason);
  if (!is_number(got.value) || !std::isfinite(got.value.get<double>()))
    return unavailable("non-numeric GPU reading: " + got.value.dump());
  Json out = record_of(2);
  append_key(out, "available", true);
  append_key(out, "usage_3d_pct", std::clamp(got.value.get<double>(), 0.0, 100.0));
  return out;
}

namespace {

// A sensor's reading in degrees Celsius, rounded as stored.
Json celsius(double c) {
  Json out = record_of(2);
  append_key(out, "available", true);
  append_key(out, "c", r(c, 1));
  return out;
}

}  // namespace

Json BenchmarkObserver::Core::temps_block(const CallResult& got) {
  const bool record = got.ok && got.value.is_object();
  Json out = record_of(2);
  static const std::array<std::array<const char*, 3>, 2> kKeys = {
      {{"cpu", "cpu_c", "cpu_reason"}, {"gpu", "gpu_c", "gpu_reason"}}};
  for (const auto& [key, value_key, reason_key] : kKeys) {
    if (record) {
      const auto v = got.value.find(value_key);
      if (v != got.value.end() && is_number(*v)) {
        const double c = v->get<double>();
        if (c > -50.0 && c < 150.0) {
          append_key(out, key, celsius(c));
          continue;
        }
      }
    }
    std::string reason = "no temperature sensor reading";
    if (!got.ok) {
      reason = got.reason;
    } else if (record) {
      const auto why = got.value.find(reason_key);
      if (why != got.value.end() && why->is_string()) reason = why->get<std::string>();
    }
    append_key(out, key, unavailable(std::move(reason)));
  }
  return out;
}

void BenchmarkObserver::Core::sys_block(Json& sample, CallResult got) {
  // `got` was read after the GPU usage of the same tick, so the counters rode
  // the collect the GPU reading just made instead of forcing a second one.
  bool ok = false;
  std::optional<std::string> failure;
  Json readings;
  if (!got.ok)
    failure = got.reason;
  else if (!got.value.is_object())
    failure = "non-dict system counter reading: " + got.value.dump();
  else {
    ok = true;
    readings = std::move(got.value);
  }
  Json block = record_of(2 + SYSTEM_METRIC_UNITS().size());
  append_key(block, "available", ok);
  append_key(block, "reason", failure ? Json(*failure) : Json(nullptr));
  // The reader answers its metrics in the table's order, so each is looked
  // for where the last one was found first.
  auto next = ok ? readings.begin() : Json::iterator();
  auto& fields = block.get_ref<Json::object_t&>();
  for (const auto& [name, unit] : SYSTEM_METRIC_UNITS()) {
    bool found = false;
    if (ok) {
      auto it = next != readings.end() && next.key() == name ? next : readings.find(name);
      if (it != readings.end()) {
        // The reader builds each reading at its size (one spare field at
        // most): the sample keeps it as it came.
        if (it->is_object()) {
          append_key(block, name, std::move(*it));
          found = true;
        }
        next = std::next(it);
      }
    }
    if (!found) {
      std::string why;
      if (failure)
        why = *failure;
      else if (is_scheduler_metric(name) && !SYSTEM_SCHEDULER_METRICS)
        why = "scheduler metrics are not collected in this build";
      else
        why = "the system counter provider returned no '" + name + "' reading";
      append_key(
          block, name,
          Json{{"metric", name}, {"value", nullptr}, {"unit", unit}, {"available", false}, {"reason", why}});
    }
    const Json& reading = fields.back().second;
    // A reading's fields come in the reader's order ("metric", "value",
    // "unit", "available", ...): each is looked for there first.
    const Json* avail = field_at(reading, 3, "available");
    const Json* value = field_at(reading, 1, "value");
    const bool usable = avail != nullptr && avail->is_boolean() && avail->get<bool>() && value != nullptr &&
                        is_number(*value);
    append_key(sample, name, usable ? Json(value->get<double>()) : Json(nullptr));
  }
  append_key(sample, "sys_counters", std::move(block));
}

void BenchmarkObserver::Core::gpu_clock_block(Json& sample) {
  std::shared_ptr<GpuTelemetrySampler> held;
  std::optional<std::string> status;
  {
    std::lock_guard lock(providers_mu);
    held = sampler;
    status = gpu_status;
  }
  std::optional<gt::GpuTelemetryReading> reading;
  double max_age = gt::MAX_AGE_S;
  if (held) {
    try {
      const double own = held->max_age_s();
      if (own > 0) max_age = own;
      reading = held->latest();
    } catch (...) {
      reading = gt::unavailable("GPU telemetry read failed: " + what_of_current());
    }
  }
  Json block = observe::sample_block(reading, max_age);
  const bool available = block.value("available", false);
  if (!available && !held && status) block["reason"] = *status;
  // An unavailable block has no flat figures: each is null. An available
  // one was made of the reading, whose fields the flat keys read directly.
  const gt::GpuTelemetryReading* served = available ? &*reading : nullptr;
  observe::append_flat_keys(sample, served);
  if (served && served->temp_c) {
    Json& gpu_temp = sample["temps"]["gpu"];
    if (!gpu_temp.value("available", false)) {
      const double c = *served->temp_c;
      if (c > -50.0 && c < 150.0) gpu_temp = celsius(c);
    }
  }
  append_key(sample, "gpu_clocks", std::move(block));
}

// ---- GPU clock telemetry sampler -----------------------------------------------------

void BenchmarkObserver::Core::start_gpu_sampler() {
  std::shared_ptr<GpuTelemetrySampler> old;
  {
    std::lock_guard lock(providers_mu);
    old = sampler;
  }
  if (old) {
    if (old->is_alive()) {
      std::lock_guard lock(providers_mu);
      gpu_status = "GPU telemetry worker is still running; restart deferred";
      return;
    }
    stop_gpu_sampler();
  }
  auto set_status = [&](std::optional<std::string> s) {
    std::lock_guard lock(providers_mu);
    gpu_status = std::move(s);
  };
  if (!GPU_TELEMETRY_SAMPLER) {
    set_status("GPU telemetry sampler is switched off in this build");
    return;
  }
  bool registered = false;
  try {
    if (auto stalled = gt::stalled_reason()) {
      set_status(*stalled);
      return;
    }
    const gt::Availability av = readers.gpu_availability ? readers.gpu_availability() : gt::availability();
    if (!av.available) {
      set_status(av.reason.value_or("GPU telemetry unavailable"));
      return;
    }
    gt::ReaderChoice choice = readers.open_gpu_reader ? readers.open_gpu_reader() : gt::open_reader();
    if (!choice.available || !choice.read) {
      set_status(choice.reason.value_or("GPU telemetry unavailable"));
      return;
    }
    // The reader is closed exactly once, by the sampler or here after a failed start.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto close_once = [close = choice.close, closed] {
      if (close && !closed->exchange(true)) close();
    };
    observe::SamplerOptions o;
    o.reader = choice.read;
    o.interval_s = choice.interval_s.value_or(gt::SAMPLE_INTERVAL_S);
    o.clock = clock;
    o.max_age_s = choice.max_age_s;
    o.source = choice.source.value_or("nvidia-smi");
    o.closer = close_once;
    o.declared_cost_s = choice.declared_cost_s;
    o.on_reading = [](double cpu_s, double wall_s) { (void)gov::report(gt::GOVERNOR_LOOP, cpu_s, wall_s); };
    gov::LoopSpec spec;
    spec.kind = choice.governor_kind == std::optional<std::string>("declared") ? gov::LoopKind::declared
                                                                               : gov::LoopKind::poll;
    spec.ceiling_s = o.interval_s;
    spec.est_cost_s = choice.declared_cost_s;
    if (!gov::register_loop(gt::GOVERNOR_LOOP, o.interval_s, spec))
      debug("benchmark_observer: GPU telemetry governor registration refused");
    registered = true;
    auto fresh = std::make_shared<GpuTelemetrySampler>(std::move(o));
    try {
      fresh->start();
    } catch (...) {
      close_once();
      throw;
    }
    std::lock_guard lock(providers_mu);
    sampler = std::move(fresh);
    nvml_reason = choice.nvml_reason;
    gpu_status.reset();
  } catch (...) {
    if (registered) (void)gov::unregister(gt::GOVERNOR_LOOP);
    std::string why;
    try {
      throw;
    } catch (const std::exception& e) {
      why = "GPU telemetry sampler failed to start: " + describe_current_exception();
    } catch (...) {
      why = "GPU telemetry sampler failed to start: unknown: unknown error";
    }
    set_status(why);
    warn("benchmark_observer: " + why);
  }
}

void BenchmarkObserver::Core::stop_gpu_sampler() {
  std::shared_ptr<GpuTelemetrySampler> held;
  {
    std::lock_guard lock(providers_mu);
    held = sampler;
  }
  if (!held) return;
  try {
    held->stop();
  } catch (...) {
    debug("benchmark_observer: GPU telemetry sampler stop failed: " + what_of_current());
  }
  (void)gov::unregister(gt::GOVERNOR_LOOP);
  std::lock_guard lock(providers_mu);
  if (held->is_alive()) {
    gpu_status = "GPU telemetry worker is still stopping (a driver query did not return); restart deferred";
  } else {
    sampler.reset();
    gpu_status = "GPU telemetry sampler stopped";
  }
}

// ---- Sampling loop --------------------------------------------------------------------

void BenchmarkObserver::Core::loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run,
                                   std::shared_ptr<Tick> resume) {
  (void)platform::processes().set_current_thread_description(kThreadName);
  // The guarded readers run on this thread, WMI among them.
  (void)tavrin::core::com_thread::ensure_com();
  const double interval = core->interval_s;
  double wait = interval;
  if (!resume) core->schedule.next_due = steady_s() + interval;
  // Without a watchdog the readers go to the provider workers as for any caller.
  Run* lane = resume || start_watchdog(core, run) ? run.get() : nullptr;
  double cpu_mark = current_thread_cpu_s();
  try {
    for (;;) {
      if (!resume) {
        std::unique_lock lock(run->mu);
        if (run->cv.wait_for(lock, std::chrono::duration<double>(wait), [&] { return run->stop; })) break;
      }
      if (!resume && core->paused.load()) {
        core->schedule.next_due = steady_s() + interval;
        wait = interval;
        continue;
      }
      const double began = resume ? resume->began : steady_s();
      const double cpu0 = cpu_mark;  // the wake-up that led here belongs to this tick
      core->in_sample.store(true);
      (void)core->sample_once(lane, std::exchange(resume, nullptr));
      core->in_sample.store(false);
      const double ended = steady_s();
      const double elapsed = ended - began;
      double watchdog_cpu = 0;
      if (lane != nullptr) {
        std::lock_guard lock(run->watch_mu);
        watchdog_cpu = std::exchange(run->watchdog_cpu_s, 0.0);
      }
      // The tail of this pass (report, schedule, the next wait) counts in the next one.
      const double cpu_now = current_thread_cpu_s();
      (void)gov::report(kGovernorLoop, std::max(0.0, cpu_now - cpu0) + watchdog_cpu + core->drain_workers(),
                        elapsed);
      long long skipped = 0;
      wait = core->schedule.advance(ended, elapsed, interval, skipped);
      std::lock_guard lock(core->data_mu);
      core->skipped += skipped;
      core->sampler_cpu_s += std::max(0.0, cpu_now - cpu_mark) + watchdog_cpu;
      cpu_mark = cpu_now;
      core->ticks.fetch_add(1);
    }
  } catch (const HandedOff&) {
    // A successor carries the run on; this thread leaves without touching it.
    return;
  }
  // The observer may go away as soon as the run reads ended: let go of it first.
  core.reset();
  run->close_watch();
  std::lock_guard lock(run->mu);
  run->ended = true;
  run->cv.notify_all();
}

bool BenchmarkObserver::Core::start_watchdog(const std::shared_ptr<Core>& core,
                                             const std::shared_ptr<Run>& run) {
  try {
    auto made = platform::clock().create_waitable_timer();
    if (made.error != platform::err::success || !made.value)
      throw std::runtime_error("no waitable timer (error " + std::to_string(made.error) + ")");
    std::lock_guard lock(run->watch_mu);
    run->timer = std::move(made.value);
    run->watching = true;
  } catch (...) {
    debug("benchmark_observer: watchdog timer unavailable: " + what_of_current());
    return false;
  }
  try {
    std::thread(Core::watchdog, std::weak_ptr<Core>(core), run).detach();
    return true;
  } catch (...) {
    debug("benchmark_observer: watchdog thread failed to start: " + what_of_current());
    std::lock_guard lock(run->watch_mu);
    run->watching = false;
    return false;
  }
}

void BenchmarkObserver::Core::watchdog(std::weak_ptr<Core> weak, std::shared_ptr<Run> run) {
  // The platform is read only under the watch lock with the run still open:
  // once the run has closed, the simulated or real PC may already be gone.
  // (The timer itself holds nothing of it and is waited on unlocked.)
  std::unique_lock lock(run->watch_mu);
  if (run->closed) return;
  // Counted before each wait, from the thread's start on: a healthy run never
  // wakes the watchdog, and its start still counts.
  double cpu_mark = 0;
  platform::WaitableTimer& timer = *run->timer;  // lives as long as the run
  while (!run->closed) {
    const auto now = std::chrono::steady_clock::now();
    if (run->armed && now >= run->armed_due) {
      // The reader missed its deadline: it keeps the thread it runs on, and
      // the sample goes on without it on a new sampling thread.
      run->armed = false;
      run->taken_seqs.push_back(run->armed_seq);
      std::shared_ptr<Tick> tick = std::move(run->armed_tick);
      const std::string name = run->armed_name;
      const double deadline = run->armed_deadline_s;
      lock.unlock();
      hand_over(weak, run, std::move(tick), name, deadline);
      lock.lock();
      continue;
    }
    // Woken before the reader in flight is due (a timer a little early, or
    // one set for a reader that has since answered): look again at its due time.
    if (run->armed) {
      run->timer_set =
          timer.set(std::chrono::duration_cast<std::chrono::nanoseconds>(run->armed_due - now).count()) ==
          platform::err::success;
      run->timer_due = run->armed_due;
    }
    const double cpu_now = current_thread_cpu_s();
    run->watchdog_cpu_s += std::max(0.0, cpu_now - cpu_mark);
    cpu_mark = cpu_now;
    lock.unlock();
    // A wait that fails (it never should) must not turn into a spin.
    if (!timer.wait(-1)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    run->timer_set = false;  // it expired (or is looked at again now)
  }
}

void BenchmarkObserver::Core::hand_over(const std::weak_ptr<Core>& weak, const std::shared_ptr<Run>& run,
                                        std::shared_ptr<Tick> tick, const std::string& name,
                                        double deadline_s) {
  {
    std::lock_guard lock(run->mu);
    run->handed_off = true;
  }
  std::shared_ptr<Core> core = weak.lock();
  try {
    if (!core || !tick) throw std::runtime_error("the observer is gone");
    tick->got[tick->next] = core->settle(name, CallResult{false, nullptr, deadline_exceeded(deadline_s)});
    ++tick->next;
    std::thread(Core::loop, std::move(core), run, std::move(tick)).detach();
    return;
  } catch (...) {
    warn("benchmark_observer: sampler thread could not be replaced: " + what_of_current());
  }
  // No thread carries the run on: it ends here.
  run->close_watch();
  std::lock_guard lock(run->mu);
  run->ended = true;
  run->cv.notify_all();
}

// ---- Public operations ------------------------------------------------------------------

namespace {

// Joins the run's first sampling thread once the run has ended, unless that
// thread was left inside a reader that overran: it ends when the reader returns.
void join_or_leave(std::thread& thread, Run& run) {
  if (!thread.joinable()) return;
  bool handed_off;
  {
    std::lock_guard lock(run.mu);
    handed_off = run.handed_off;
  }
  if (handed_off)
    thread.detach();
  else
    thread.join();
}

}  // namespace

BenchmarkObserver::BenchmarkObserver(ObserverOptions options) : core_(std::make_shared<Core>()) {
  Core& c = *core_;
  long long ms = -1;
  if (options.interval_ms && std::isfinite(*options.interval_ms) && std::abs(*options.interval_ms) < 1e12)
    ms = static_cast<long long>(std::trunc(*options.interval_ms));
  if (ms < 0 || !options.interval_ms) ms = sample_interval_ms(options.capacity);
  c.interval_s = static_cast<double>(std::max<long long>(ms, SAMPLE_FLOOR_MS)) / 1000.0;
  c.top_n = static_cast<int>(std::clamp<long long>(options.top_n.value_or(TOP_N), 1, 1'000'000));
  c.clock = options.clock ? std::move(options.clock) : std::function<double()>(platform_seconds);
  c.exclusion_policy = std::move(options.exclusion_policy);
  c.view = pin_exclusion_view(c.exclusion_policy);
  c.readers = std::move(options.readers);
}

BenchmarkObserver::~BenchmarkObserver() {
  stop();
  std::lock_guard lock(core_->life_mu);
  // A thread that did not end keeps the core alive on its own and ends when it wakes.
  if (core_->thread.joinable()) core_->thread.detach();
}

void BenchmarkObserver::start() noexcept {
  try {
    Core& c = *core_;
    std::lock_guard life(c.life_mu);
    if (c.thread.joinable()) {
      bool ended;
      {
        std::lock_guard lock(c.run->mu);
        ended = c.run->ended;
      }
      if (!ended) return;
      join_or_leave(c.thread, *c.run);
      c.run.reset();
    }
    (void)c.sample_once();
    auto run = std::make_shared<Run>();
    gov::LoopSpec spec;
    spec.kind = gov::LoopKind::exempt;
    if (!gov::register_loop(kGovernorLoop, c.interval_s, spec))
      debug("benchmark_observer: cadence governor registration refused");
    c.start_gpu_sampler();
    c.thread = std::thread(Core::loop, core_, run, nullptr);
    c.run = std::move(run);
  } catch (...) {
    warn("benchmark_observer: start failed: " + what_of_current());
  }
}

void BenchmarkObserver::stop(double timeout_s) noexcept {
  try {
    Core& c = *core_;
    std::lock_guard life(c.life_mu);
    if (c.run) {
      std::unique_lock lock(c.run->mu);
      c.run->stop = true;
      c.run->cv.notify_all();
      const bool ended = c.run->cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                                            [&] { return c.run->ended; });
      lock.unlock();
      if (ended) {
        join_or_leave(c.thread, *c.run);
        c.run.reset();
      } else {
        char buf[160];
        std::snprintf(
            buf, sizeof buf,
            "benchmark_observer: sampler thread did not stop within %.1fs - reference kept so start() "
            "refuses a duplicate",
            timeout_s);
        warn(buf);
      }
    }
    c.shutdown_workers();
    c.stop_gpu_sampler();
    (void)gov::unregister(kGovernorLoop);
  } catch (...) {
    warn("benchmark_observer: stop failed: " + what_of_current());
  }
}

void BenchmarkObserver::mark_stage(std::optional<std::string> name) noexcept {
  std::lock_guard lock(core_->data_mu);
  core_->stage = std::move(name);
}

void BenchmarkObserver::stage_stop(std::optional<std::string>) noexcept { mark_stage(kBetweenStages); }

void BenchmarkObserver::pause_sampling(double wait_s) noexcept {
  Core& c = *core_;
  std::shared_ptr<GpuTelemetrySampler> held;
  {
    std::lock_guard lock(c.providers_mu);
    held = c.sampler;
  }
  if (held) {
    try {
      held->pause(wait_s);
    } catch (...) {
      debug("benchmark_observer: GPU telemetry pause failed: " + what_of_current());
    }
  }
  c.paused.store(true);
  const double until = steady_s() + std::max(0.0, wait_s);
  while (c.in_sample.load() && steady_s() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void BenchmarkObserver::resume_sampling() noexcept {
  Core& c = *core_;
  c.paused.store(false);
  std::shared_ptr<GpuTelemetrySampler> held;
  {
    std::lock_guard lock(c.providers_mu);
    held = c.sampler;
  }
  if (!held) return;
  try {
    held->resume();
  } catch (...) {
    debug("benchmark_observer: GPU telemetry resume failed: " + what_of_current());
  }
}

void BenchmarkObserver::attach_presentmon(const Json& window) noexcept {
  try {
    if (!window.is_object()) return;
    Json copy = window;
    std::lock_guard lock(core_->data_mu);
    if (!copy.contains("stage")) copy["stage"] = core_->stage ? Json(*core_->stage) : Json(nullptr);
    core_->windows.push_back(std::move(copy));
  } catch (...) {
    debug("benchmark_observer: attach_presentmon failed: " + what_of_current());
  }
}

Sample BenchmarkObserver::sample_once() noexcept {
  try {
    return core_->sample_once();
  } catch (...) {
    return nullptr;
  }
}

std::vector<Sample> BenchmarkObserver::samples() const {
  std::lock_guard lock(core_->data_mu);
  return {core_->ring.begin(), core_->ring.end()};
}

Sample BenchmarkObserver::latest_snapshot() const {
  std::lock_guard lock(core_->data_mu);
  return core_->ring.empty() ? nullptr : core_->ring.back();
}

std::vector<Json> BenchmarkObserver::presentmon_windows() const {
  std::lock_guard lock(core_->data_mu);
  return core_->windows;
}

Json BenchmarkObserver::overhead() const {
  const Core& c = *core_;
  std::lock_guard lock(c.data_mu);
  const bool any = c.calls > 0;
  const double avg = any ? c.total_s / static_cast<double>(c.calls) : 0.0;
  return Json{{"samples", c.calls},
              {"total_s", r(c.total_s, 4)},
              {"avg_ms", any ? Json(r(avg * 1000.0, 3)) : Json(nullptr)},
              {"interval_ms", r(c.interval_s * 1000.0, 1)},
              {"duty_cycle", any ? Json(r(avg / c.interval_s, 4)) : Json(nullptr)},
              {"missed_deadlines", c.missed},
              {"skipped_intervals", c.skipped}};
}

Json BenchmarkObserver::telemetry_backends() const {
  std::lock_guard lock(core_->providers_mu);
  Json proc = core_->proc.to_json();
  for (const auto& [key, value] : core_->walk_counters.items()) proc[key] = value;
  return Json{{"gpu", core_->gpu.to_json()}, {"sys", core_->sys.to_json()}, {"proc", std::move(proc)}};
}

Json BenchmarkObserver::summary() const {
  const Core& c = *core_;
  SummaryInput in;
  {
    std::lock_guard lock(c.data_mu);
    in.samples.assign(c.ring.begin(), c.ring.end());
    in.windows = c.windows;
    in.total_s = c.total_s;
    in.calls = c.calls;
  }
  in.interval_s = c.interval_s;
  in.top_n = c.top_n;
  in.view = c.view;
  {
    std::lock_guard lock(c.providers_mu);
    in.sampler = c.sampler;
    in.gpu_status = c.gpu_status;
    in.nvml_reason = c.nvml_reason;
  }
  return build_summary(in);
}

Json BenchmarkObserver::exclusion_coverage() const {
  std::optional<Json> got;
  try {
    got = summary();
  } catch (...) {
  }
  return exclusion_coverage_of(got, core_->view.active);
}

double BenchmarkObserver::interval_s() const { return core_->interval_s; }
int BenchmarkObserver::top_n() const { return core_->top_n; }

bool BenchmarkObserver::is_running() const {
  std::lock_guard life(core_->life_mu);
  if (!core_->run) return false;
  std::lock_guard lock(core_->run->mu);
  return !core_->run->ended;
}

BenchmarkObserver::TickCost BenchmarkObserver::tick_cost() const {
  TickCost t;
  t.ticks = core_->ticks.load();
  {
    std::lock_guard lock(core_->data_mu);
    t.sampler_cpu_s = core_->sampler_cpu_s;
  }
  std::lock_guard lock(core_->providers_mu);
  t.provider_cpu_s = core_->retired_worker_cpu_s;
  t.walk_cpu_s = core_->walk_cpu_s;
  t.walks = core_->walks;
  for (const auto& [name, w] : core_->workers) t.provider_cpu_s += w->thread_cpu_s();
  return t;
}

}  // namespace tavrin::capture::benchmark_observer
