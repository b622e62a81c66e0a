/*
 * Keeps one system query (GPU included) and one scheduler query for the whole process and turns
 * their readings into JSON. Each sits in a Slot that builds it on demand, shares it between
 * callers, remembers a failed build for a while and drops it when another platform is installed.
 * The metric and capability functions report an unavailable query as data, while the two GPU read
 * functions throw PdhUnavailable. close_shared_query empties both slots, and a later call builds
 * afresh.
 */
#include "observe/shared_queries.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::observe {

namespace {

// Monotonic time, so that setting the system clock can't stretch or cut the retry pause.
double monotonic_s() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

// One process-wide query with its remembered build failure. What was built
// for one installed platform is never served for the next (tests install many
// machines in one process).
template <class Q>
struct Slot {
  std::mutex mu;  // plain: held while building, taken again only to clear
  // These two are atomic because get() first reads them without the lock; failure and failed_at
  // are touched only under mu.
  std::atomic<std::shared_ptr<Q>> query;
  std::atomic<std::uint64_t> installation{0};
  std::optional<std::string> failure;
  double failed_at = 0.0;

  std::shared_ptr<Q> get() {
    const std::uint64_t now_installed = platform::installation();
    // The usual path takes no lock. It relies on the locked part below emptying query before it
    // stores the new installation number: whoever sees the new number can't get the old platform's
    // query.
    if (installation.load() == now_installed) {
      auto q = query.load();
      if (q && !q->closed()) return q;
    }
    // Declared before the lock, so it is destroyed after the lock is released and this reference
    // to the old query isn't dropped under mu.
    std::shared_ptr<Q> stale;
    std::lock_guard lk(mu);
    if (installation.load() != now_installed) {
      stale = query.exchange(nullptr);
      failure.reset();
      installation.store(now_installed);
    }
    // Looks again, since another thread may have built the query while this one waited for mu.
    if (auto q = query.load(); q && !q->closed()) return q;
    if (failure) {
      // Within the pause the remembered reason is thrown again without a new build, which spares
      // frequent callers a repeated failing attempt.
      if (monotonic_s() - failed_at < SHARED_RETRY_S) throw PdhUnavailable(*failure);
      failure.reset();
    }
    try {
      // Built while mu is held, so callers arriving together wait and share one query instead of
      // each building their own.
      auto q = std::make_shared<Q>();
      query.store(q);
      return q;
    } catch (const PdhUnavailable& e) {
      // Remembered for a while only: a driver restart can bring the counters back.
      failure = e.reason();
      failed_at = monotonic_s();
      throw PdhUnavailable(e.reason(), e.status());
    }
  }

  // Hands the slot's reference to the caller, who can then close the query without holding mu.
  // Forgetting the failure lets the next get() try at once.
  std::shared_ptr<Q> take() {
    std::lock_guard lk(mu);
    failure.reset();
    return query.exchange(nullptr);
  }
};

Slot<SystemPdhQuery>& system_slot() {
  static Slot<SystemPdhQuery> s;
  return s;
}

Slot<SchedulerPdhQuery>& scheduler_slot() {
  static Slot<SchedulerPdhQuery> s;
  return s;
}

Json unavailable_map(const std::string& name, const std::string& unit, const std::string& reason) {
  MetricReading m;
  m.metric = name;
  m.unit = unit;
  m.reason = reason;
  return m.to_dict();
}

}  // namespace

// This and shared_system_query return the same object, so closing one closes the other.
std::shared_ptr<SystemPdhQuery> shared_gpu_query() { return system_slot().get(); }
std::shared_ptr<SystemPdhQuery> shared_system_query() { return system_slot().get(); }
std::shared_ptr<SchedulerPdhQuery> shared_scheduler_query() { return scheduler_slot().get(); }

bool prime_scheduler_query() {
  try {
    // Building the query can fail and so can priming it; a failed build is logged and becomes
    // false.
    return shared_scheduler_query()->prime(std::nullopt, false);
  } catch (const PdhUnavailable& e) {
    core::log_hook::emit(core::log_hook::Level::debug, "shared_queries",
                         "scheduler query unavailable: " + e.reason());
    return false;
  }
}

void close_shared_query() {
  // One lock after the other, never together; the queries are closed once
  // both are released.
  auto system = system_slot().take();
  auto scheduler = scheduler_slot().take();
  // Callers still holding a pointer keep the object alive but now have a closed query; get()
  // builds a new one, as the slot is empty.
  if (system) system->close();
  if (scheduler) scheduler->close();
}

Json read_system_metrics(bool include_scheduler, std::optional<double> vram_total_bytes) {
  Json out = core::record_of(SYSTEM_METRIC_UNITS().size() + SCHEDULER_METRIC_UNITS().size());
  std::shared_ptr<SystemPdhQuery> q;
  std::string failure;
  try {
    q = shared_system_query();
  } catch (const PdhUnavailable& e) {
    failure = e.reason();
  }
  // Stays absent when the system query is unavailable, and scheduler_pressure is then asked
  // without a core count.
  std::optional<int> cores;
  if (!q) {
    // A query that cannot be built is a legitimate answer, not an error.
    for (const auto& [name, unit] : SYSTEM_METRIC_UNITS()) out[name] = unavailable_map(name, unit, failure);
  } else {
    // Held over both reads, so no other holder of this mutex can come between the metrics and the
    // core count.
    std::lock_guard lk(q->mutex());
    // The metrics come once each, in their fixed order: appended without a
    // search of the record.
    for (auto& [name, reading] : q->system_metrics(true, vram_total_bytes))
      core::append_key(out, name, reading.to_dict());
    cores = q->per_core_pct(false).core_count;
  }
  // The system query's lock ended with its block, so the two query mutexes are never held together
  // here.
  if (!include_scheduler) return out;
  std::shared_ptr<SchedulerPdhQuery> s;
  try {
    s = shared_scheduler_query();
  } catch (const PdhUnavailable& e) {
    for (const auto& [name, unit] : SCHEDULER_METRIC_UNITS())
      out[name] = unavailable_map(name, unit, e.reason());
    // The system metrics already in out are still returned when only the scheduler query is
    // unavailable.
    return out;
  }
  std::lock_guard lk(s->mutex());
  out["processor_queue_length"] = s->processor_queue_length(true).to_dict();
  out["scheduler_pressure"] = s->scheduler_pressure(false, cores).to_dict();
  return out;
}

Json capabilities() {
  try {
    return shared_gpu_query()->capabilities();
  } catch (const PdhUnavailable& e) {
    // The build number lets a reader tell a Windows too old for GPU counters from one that should
    // have them.
    const int build = core::winexec::os_build();
    return Json{{"name", "gpu"},
                {"available", false},
                {"reason", e.reason()},
                {"pdh_path", pdh_dll_path()},
                {"counters", Json::object()},
                {"counters_ok", Json::array()},
                {"counters_failed", Json::array()},
                {"primed", false},
                {"windows_build", build},
                {"wddm_gpu_counters_expected", build >= WDDM_GPU_COUNTER_MIN_BUILD},
                {"stats", Json::object()}};
  }
}

Json system_capabilities() {
  Json scheduler;
  try {
    scheduler = shared_scheduler_query()->capabilities();
  } catch (const PdhUnavailable& e) {
    scheduler = Json{{"name", "scheduler"},
                     {"available", false},
                     {"reason", e.reason()},
                     {"counters", Json::object()},
                     {"counters_ok", Json::array()},
                     {"counters_failed", Json::array()},
                     {"primed", false},
                     {"stats", Json::object()}};
  }
  // Set after the try, so the interval is present whether or not the query could be built.
  scheduler["min_interval_s"] = SCHEDULER_MIN_INTERVAL_S;
  return Json{{"system", capabilities()}, {"scheduler", scheduler}};
}

double read_gpu_usage() {
  GpuUsageReading r = shared_gpu_query()->gpu_usage(true);
  // A plain double has no way to say unknown, so a missing value is thrown and can't pass for an
  // idle GPU.
  if (!r.value) throw PdhUnavailable(r.reason.value_or("GPU utilization unavailable"));
  return *r.value;
}

Json read_gpu_engines_by_pid() {
  GpuByPidReading r = shared_gpu_query()->gpu_engines_by_pid(true);
  if (!r.rows_by_pid) throw PdhUnavailable(r.reason.value_or("GPU per-pid engine rows unavailable"));
  Json rows = Json::object();
  // JSON object keys are text, so pid 4242 becomes "4242".
  for (const auto& [pid, list] : *r.rows_by_pid) rows[std::to_string(pid)] = list;
  // Partial rows are returned rather than refused; the caller must look at complete before
  // treating an absent pid as idle.
  return Json{{"rows_by_pid", rows}, {"complete", r.complete}};
}

}  // namespace tavrin::observe
