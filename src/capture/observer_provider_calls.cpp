// The benchmark observer's provider calls: a reader handed to its worker and waited on, the
// bookkeeping that disables a failing provider, and the choice of back ends.
#include "capture/observer_core.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/observer_common.h"
#include "core/log_hook.h"
#include "observe/proc_snapshot.h"
#include "observe/shared_queries.h"
#include "observe/snapshot_validation.h"

namespace tavrin::capture::benchmark_observer {

namespace {

using observer_common::what_of_current;

}  // namespace

// ---- Providers ---------------------------------------------------------------

BenchmarkObserver::Core::PendingCall BenchmarkObserver::Core::begin(const char* name,
                                                                    std::function<Json()> fn,
                                                                    double deadline_s) {
  PendingCall call;
  call.name = name;
  call.deadline_s = deadline_s;
  {
    // The lock covers the disabled and workers maps only. The submission happens after it is
    // released, so starting a thread or waiting for a worker's own lock does not hold up other
    // providers.
    std::lock_guard lock(providers_mu);
    // A disabled provider is answered from its stored reason, and no worker is created or woken
    // for it.
    if (auto d = disabled.find(name); d != disabled.end()) {
      call.answer = CallResult{false, nullptr, d->second};
      return call;
    }
    auto& w = workers[name];
    if (!w) w = std::make_shared<ProviderWorker>(name, worker_cpu_pending);
    // The call holds its own reference, so the worker outlives a shutdown_workers that empties the
    // map before finish is reached.
    call.worker = w;
  }
  call.ticket = call.worker->submit(std::move(fn));
  return call;
}

// An answer given by begin skips settle, so asking a disabled provider again neither raises its
// failure count nor logs another warning.
CallResult BenchmarkObserver::Core::finish(PendingCall& call) {
  if (call.answer) return *call.answer;
  return settle(call.name, call.worker->wait(call.ticket, call.deadline_s));
}

CallResult BenchmarkObserver::Core::settle(const std::string& name, CallResult out) {
  std::lock_guard lock(providers_mu);
  if (out.ok) {
    // One success clears the streak: two failures, a success and two more failures leave the count
    // at 2, and the provider stays enabled.
    failures[name] = 0;
    return out;
  }
  const int count = ++failures[name];
  // The match is on text. It catches both the message of deadline_exceeded and the refusal in
  // ProviderWorker::submit, so one overrun disables the provider at once while other failures need
  // three in a row. Changing either wording changes this rule.
  if (out.reason.find("deadline exceeded") != std::string::npos || count >= MAX_CONSECUTIVE_FAILURES) {
    std::string reason = "disabled for this run: " + out.reason;
    warn("benchmark_observer: provider '" + name + "' " + reason);
    disabled.emplace(name, std::move(reason));
  }
  // The call that triggers the disabling still returns its plain reason; later calls get the one
  // prefixed with "disabled for this run".
  return out;
}

// Only selects the reader, its thread name and its deadline; nothing is run here. When the answer
// is already set, there is no reader to run.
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
      // Copied under the lock because choose_backends replaces the back ends under the same lock.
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

CallResult BenchmarkObserver::Core::provider(const char* name, std::function<Json()> fn, double deadline_s) {
  PendingCall call = begin(name, std::move(fn), deadline_s);
  return finish(call);
}

// The flag is cleared before the workers are read. A worker raises it after adding its seconds, so
// CPU that arrives during the drain raises it again and is picked up by the next one.
double BenchmarkObserver::Core::drain_workers() {
  // Once a tick: with no call's CPU arrived since the last drain there is nothing to add.
  if (!worker_cpu_pending->exchange(false)) return 0.0;
  // Shared copies let each worker's own lock be taken without holding providers_mu, and keep the
  // workers alive meanwhile.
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
    // Taking the whole map leaves it empty, so a later begin creates a fresh worker instead of
    // reusing one that is ending.
    gone.swap(workers);
  }
  for (auto& [name, w] : gone) {
    w->shutdown();
    std::lock_guard lock(providers_mu);
    // The total covers finished calls, since a worker adds a call's CPU only once its reader has
    // returned.
    retired_worker_cpu_s += w->thread_cpu_s();
  }
}

void BenchmarkObserver::Core::choose_backends() {
  // Each source starts on its fallback and moves to the faster back end only when a probe confirms
  // it.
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
    // A missing specific key falls back to "available". With {"available": true, "gpu_available":
    // false} the GPU stays on WMI while the system counters use PDH. A value that is not a boolean
    // counts as false.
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
    // All three are published together after the probes have ended, so no reader waits on the lock
    // during a probe.
    std::lock_guard lock(providers_mu);
    gpu = g;
    sys = s;
    proc = p;
  }
  // A reason is set only for a source that stayed on its fallback, so a fast back end logs
  // nothing.
  for (const auto& [entry, b] : {std::pair{"gpu", &g}, std::pair{"sys", &s}, std::pair{"proc", &p}})
    if (b->reason)
      log(core::log_hook::Level::info, std::string("benchmark_observer: ") + entry + " using the '" +
                                           b->backend + "' back end (" + *b->reason + ")");
}

// A replaced reader wins over both native ones, then PDH, then WMI. The deadline is an output that
// has to match the choice: 0.5 s for PDH, 1.5 s for the other two.
std::function<Json()> BenchmarkObserver::Core::gpu_reader(bool by_pid, double& deadline) {
  if (by_pid ? bool(readers.gpu_engines_by_pid) : bool(readers.gpu_usage)) {
    deadline = PROVIDER_DEADLINE_S;
    if (by_pid) return readers.gpu_engines_by_pid;
    // The reader is captured by copy because an overrunning call may still use it after this
    // object has gone.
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

}  // namespace tavrin::capture::benchmark_observer
