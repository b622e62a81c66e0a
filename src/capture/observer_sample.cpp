// One sample of the benchmark observer: the baselines, the readers of a tick, the assembly of its
// record block by block, and the GPU clock telemetry sampler whose readings it carries.
#include "capture/observer_core.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/observer_common.h"
#include "core/number_format.h"
#include "observe/proc_snapshot.h"
#include "observe/shared_queries.h"
#include "observe/snapshot_validation.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::capture::benchmark_observer {

namespace {

using observer_common::append_key;
using observer_common::field_at;
using observer_common::is_number;
using observer_common::r;
using observer_common::record_of;
using observer_common::steady_s;
using observer_common::what_of_current;

}  // namespace

// ---- One sample ------------------------------------------------------------------

Sample BenchmarkObserver::Core::sample_once(Run* lane, std::shared_ptr<Tick> resume) {
  // A resumed tick brings the results it already holds, the overrun reader's failure among them,
  // so the work goes on at the next reader instead of starting over.
  std::shared_ptr<Tick> tick = resume ? std::move(resume) : std::make_shared<Tick>();
  // An opened tick keeps its first start time, so the elapsed time of a handed-over sample
  // includes what the overrun reader cost.
  if (!tick->opened) tick->began = steady_s();
  Sample out;
  try {
    // The first successful call only primes and returns null. Should prime() throw, `primed` stays
    // false and the next call primes again.
    if (!primed) {
      prime();
    } else {
      // Opening a resumed tick again would move the delta baselines a second time and shrink its
      // windows to the moments since the hand-off.
      if (!tick->opened) open_tick(*tick);
      read_guarded(tick, lane);
      // The record is complete before data_mu is taken, so waiting for a provider inside collect()
      // does not hold up users of the ring.
      out = std::make_shared<const Json>(collect(*tick));
      std::lock_guard lock(data_mu);
      ring.push_back(out);
      if (ring.size() > MAX_SAMPLES) ring.pop_front();
    }
  } catch (const HandedOff&) {
    // This must get past the catch-all: the sample now belongs to the successor, which also counts
    // it. Going on here would count the tick twice.
    throw;
  } catch (...) {
    // A failed sample returns null but still counts in `calls` and `total_s` below.
    out.reset();
    warn("benchmark_observer: sample failed: " + what_of_current());
  }
  const double elapsed = steady_s() - tick->began;
  std::lock_guard lock(data_mu);
  total_s += elapsed;
  ++calls;
  // One slow call counts as one miss however long it took: with an interval of 1 s, 1.2 s and 3.5
  // s both add one, and exactly 1 s adds none.
  if (elapsed > interval_s) ++missed;
  return out;
}

// Each baseline has its own try, so one failing source does not keep the others from being primed.
// `primed` is set last, after the warm-up calls.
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
    // Without a sample per_process() stops after the attribution pass and does not ask for the
    // per-process GPU readings.
    per_process(nullptr);
  } catch (...) {
  }
  // The larger of the two, so that a first call never gets less time than a regular one.
  const double warm = std::max(PROVIDER_DEADLINE_S, WARMUP_DEADLINE_S);
  double ignored = 0;
  (void)provider(kGpu3d, gpu_reader(false, ignored), warm);
  (void)provider(kTemps, readers.temps ? readers.temps : std::function<Json()>(read_temps), warm);
  bool sys_pdh;
  {
    // The backend name is looked at under the lock, which is released before the slow warm-up
    // call.
    std::lock_guard lock(providers_mu);
    sys_pdh = sys.backend == "pdh";
  }
  if (sys_pdh) {
    std::function<Json()> fn = readers.system_counters;
    // Only the built-in reader needs the scheduler query primed first; an injected one is called
    // as it is.
    if (!fn)
      fn = [] {
        (void)observe::prime_scheduler_query();
        return observe::read_system_metrics(SYSTEM_SCHEDULER_METRICS);
      };
    (void)provider(kSysCounters, std::move(fn), warm);
  }
  // Only the excluded-names branch of per_process() uses this provider, so without such names the
  // expensive first call is spared.
  if (!view.excluded.empty()) (void)provider(kGpuPids, gpu_reader(true, ignored), warm);
  primed = true;
}

// These readings run directly on the calling thread, outside the provider deadlines. `opened` is
// set last, so an opened tick has all of its values and delta windows taken.
void BenchmarkObserver::Core::open_tick(Tick& tick) {
  {
    // Time and stage are read under one lock, so the record's stage is the one in force at its
    // `t`.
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

// Both paths fill the same `got` slots, so collect() need not know which one ran. On the lane,
// `next` is the resume point: if call 1 overruns, hand_over() stores its failure in slot 1 and
// sets `next` to 2, and the new thread starts with call 2.
void BenchmarkObserver::Core::read_guarded(const std::shared_ptr<Tick>& tick, Run* lane) {
  if (lane != nullptr) {
    // On the sampling thread the readers run in place, one after the other,
    // each under the run's watchdog: no hand-off and no wake-up per reader.
    while (tick->next < kGuardedCalls) {
      Guarded g = guarded(tick->next);
      // A ready answer is used without running a reader. When inline_call() throws HandedOff, the
      // two lines below are skipped, because the tick is then the successor's to change.
      CallResult got = g.answer ? std::move(*g.answer) : inline_call(*lane, tick, g);
      tick->got[tick->next] = std::move(got);
      ++tick->next;
    }
    // (The watchdog's timer stays set: the loop re-arms it for the next sample.)
    return;
  }
  // Any other caller waits on the provider workers. The GPU usage and the
  // temperatures do not depend on each other: both calls go out together.
  Guarded gpu = guarded(kGpuCall);
  Guarded temps = guarded(kTempsCall);
  PendingCall gpu_call = begin(gpu.name, std::move(gpu.fn), gpu.deadline_s);
  PendingCall temps_call = begin(temps.name, std::move(temps.fn), temps.deadline_s);
  // The GPU reading has to be finished before the system counters are asked for, as those reuse
  // its collect; starting all three calls together would lose that.
  tick->got[kGpuCall] = finish(gpu_call);
  Guarded sys_call = guarded(kSysCall);
  tick->got[kSysCall] = sys_call.answer
                            ? std::move(*sys_call.answer)
                            : provider(sys_call.name, std::move(sys_call.fn), sys_call.deadline_s);
  // Waited for last, since it ran alongside the others: with GPU 0.2 s, counters 0.1 s and
  // temperatures 0.5 s, the whole takes about 0.5 s rather than 0.8 s.
  tick->got[kTempsCall] = finish(temps_call);
  tick->next = kGuardedCalls;
}

// Moves most values out of the tick, so it can run only once per tick. The order matters:
// gpu_clock_block() may fill in the `temps` block written before it, and per_process() comes last
// because the adjusted values are worked out from the record so far.
Json BenchmarkObserver::Core::collect(Tick& tick) {
  // The 8 are `t` to `temps`; each system metric has a flat key, followed by `sys_counters`; the
  // flat GPU keys are followed by `gpu_clocks` and `top_procs`. A new key in the record belongs in
  // this sum.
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
  // The counters are built outside the lock and only swapped in under it; an unchanged key leaves
  // the published ones in place.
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
    walk_s = attribution.walk_s();
    walks = attribution.walks();
  }
  if (!sample) return;
  append_key(*sample, "top_procs", std::move(got.top_procs));
  if (view.excluded.empty()) return;
  double deadline = PROVIDER_DEADLINE_S;
  const GpuMapping mapping = gpu_mapping_of(provider(kGpuPids, gpu_reader(true, deadline), deadline));
  // Without a finished walk the record still gets an `excluded` block, with empty lists and the
  // reason, so its keys stay the same from tick to tick.
  Json excluded = got.excluded.value_or(Json{{"apps", Json::object()},
                                             {"pending", Json::array()},
                                             {"walk_failed", "no completed per-process walk this window"}});
  AdjustInputs inputs;
  inputs.mem_total = mem_total;
  // A failed processor count leaves the field as AdjustInputs set it up; it does not cost the
  // whole sample.
  try {
    inputs.logical_processors = readers.logical_processors
                                    ? readers.logical_processors()
                                    : static_cast<long long>(platform::system().get_active_processor_count());
  } catch (...) {
  }
  // Worked out before `excluded` is moved into the sample; the other way round it would read a
  // moved-from value.
  Json adjusted = adjusted_values(*sample, excluded, mapping, inputs);
  append_key(*sample, "excluded", std::move(excluded));
  append_key(*sample, "adjusted", std::move(adjusted));
}

// Busy share of the time between two readings. If kernel time grew by 80, 60 of it idle, and user
// time by 20, the whole is 100 and the result is 40.0. Null means that there is no usable window.
Json BenchmarkObserver::Core::cpu_pct() {
  CpuTimes now;
  try {
    now = readers.cpu_times ? readers.cpu_times() : read_cpu_times();
  } catch (...) {
    // Dropping the baseline keeps the next window from spanning the failed reading, so the next
    // good reading also gives null and only starts a new window.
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
  // No time counted, or totals that went back: dividing would give nonsense. The new baseline is
  // already in place for the next tick.
  if (d_total <= 0) return nullptr;
  const double d_idle = static_cast<double>(now.idle) - static_cast<double>(prev->idle);
  return r(std::clamp((1.0 - d_idle / d_total) * 100.0, 0.0, 100.0), 1);
}

// A momentary reading with no baseline. Any failure becomes an unavailable block that names the
// source, and `mem_total` then keeps its last value.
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
      // The min() keeps the used part at zero should more be available than the total. With 16e9
      // total and 4e9 available the result is 75.0.
      percent = r(static_cast<double>(f.total - std::min(f.available, f.total)) /
                      static_cast<double>(f.total) * 100.0,
                  1);
    }
    // Kept for per_process(), which passes it on to the adjusted values; zero is stored as
    // unknown.
    mem_total = f.total > 0 ? std::optional(f.total) : std::nullopt;
    Json out = record_of(3);
    append_key(out, "available", true);
    append_key(out, "percent", percent);
    // Decimal megabytes: 4e9 bytes give 4000.0.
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
  // An empty result means the source lacks this counter; the block then shows null, which is not
  // the same as a delta of zero.
  std::optional<double> (*get)(const Totals&);
  bool integral;
};

// Turns two readings of running totals into the growth between them. The caller owns the baseline,
// and each successful reading replaces it, even when the window is then discarded; a failed or
// missing reading clears it.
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
  // Replaced before any check, so after a counter reset the next window is measured from the new,
  // lower totals and recovers by itself.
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
    // One counter going back, say from 5000 to 200, discards the whole block, including keys
    // already appended, as the other deltas may span the same reset.
    if (d < 0) return unavailable(std::string(n) + " counter went backwards (reset/wrap) - window discarded");
    append_key(out, key, whole ? Json(static_cast<std::uint64_t>(d)) : Json(d));
  }
  return out;
}

// Passes a missing counter on as missing; turning it into 0 would produce a false delta.
std::optional<double> as_double(const std::optional<std::uint64_t>& v) {
  return v ? std::optional(static_cast<double>(*v)) : std::nullopt;
}

// One missing direction counts as zero: 30 ms of reads and no write figure give 30. Only when both
// are missing is the result empty.
std::optional<double> busy_of(const DiskTotals& d) {
  if (!d.read_time_ms && !d.write_time_ms) return std::nullopt;
  return d.read_time_ms.value_or(0.0) + d.write_time_ms.value_or(0.0);
}

}  // namespace

// Each call ends one window and starts the next, so a second call within a tick would split the
// figures between two results.
Json BenchmarkObserver::Core::disk_block() {
  static const std::array<DeltaKey<DiskTotals>, 3> keys = {{
      {"read_bytes", [](const DiskTotals& d) { return as_double(d.read_bytes); }, true},
      {"write_bytes", [](const DiskTotals& d) { return as_double(d.write_bytes); }, true},
      {"busy_ms", busy_of, false},
  }};
  return delta_block<DiskTotals, 3>("disk", disk_base, readers.disk, read_disk_totals, keys);
}

// Has its own baseline, so a failed network reading does not disturb the disk window.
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
  // Infinity and NaN are turned away here, since clamp() would make the first look like a real 0
  // or 100 and let the second through.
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
  // Shared by temps_block() and gpu_clock_block(), so a GPU temperature has the same form
  // whichever source it came from.
  Json out = record_of(2);
  append_key(out, "available", true);
  append_key(out, "c", r(c, 1));
  return out;
}

}  // namespace

// The two sensors are judged separately, so one can be missing without the other. Both keys are
// written in every case, which gpu_clock_block() relies on.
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
        // The bounds themselves are excluded, and NaN fails both comparisons. A value outside
        // falls through to the unavailable entry below.
        if (c > -50.0 && c < 150.0) {
          append_key(out, key, celsius(c));
          continue;
        }
      }
    }
    // The reason of a failed call comes first, then the reader's own text for this sensor, then
    // this general one.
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

// Writes each metric twice: as a plain number or null directly in the sample, and with its unit
// and reason inside `sys_counters`. Every metric of the table gets both, even when the call
// failed.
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
  // Refers to the block's own fields, so the entry appended last can be read back below, whichever
  // branch made it.
  auto& fields = block.get_ref<Json::object_t&>();
  for (const auto& [name, unit] : SYSTEM_METRIC_UNITS()) {
    bool found = false;
    if (ok) {
      // The end check has to come first, as an end iterator has no key. A reading out of order
      // costs a search but is still found.
      auto it = next != readings.end() && next.key() == name ? next : readings.find(name);
      if (it != readings.end()) {
        // The reader builds each reading at its size: the sample keeps it
        // as it came.
        if (it->is_object()) {
          // Only the value is moved out; the key stays in `readings`, so the iterator is still
          // good for the step to the next one.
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
    // The number counts only if the reader also marked it available; a value beside `available:
    // false` becomes null in the flat key.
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
    // The shared pointer keeps the sampler alive while it is read without the lock, even if
    // stop_gpu_sampler() lets go of it meanwhile.
    held = sampler;
    status = gpu_status;
  }
  std::optional<gt::GpuTelemetryReading> reading;
  double max_age = gt::MAX_AGE_S;
  if (held) {
    try {
      const double own = held->max_age_s();
      // The sampler's own limit replaces the default only when it is positive.
      if (own > 0) max_age = own;
      reading = held->latest();
    } catch (...) {
      reading = gt::unavailable("GPU telemetry read failed: " + what_of_current());
    }
  }
  Json block = observe::sample_block(reading, max_age);
  const bool available = block.value("available", false);
  // The stored status explains why there is no sampler. While one is held, the block's own reason
  // stands.
  if (!available && !held && status) block["reason"] = *status;
  // An unavailable block has no flat figures: each is null. An available
  // one was made of the reading, whose fields the flat keys read directly.
  const gt::GpuTelemetryReading* served = available ? &*reading : nullptr;
  observe::append_flat_keys(sample, served);
  if (served && served->temp_c) {
    Json& gpu_temp = sample["temps"]["gpu"];
    // Only fills a gap: a GPU temperature the temperature reader delivered is kept. The same range
    // applies as in temps_block().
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
    // A live worker is left alone, so two never run side by side. A dead one is first cleared away
    // through stop_gpu_sampler(), which also takes back its governor loop.
    if (old->is_alive()) {
      std::lock_guard lock(providers_mu);
      gpu_status = "GPU telemetry worker is still running; restart deferred";
      return;
    }
    stop_gpu_sampler();
  }
  auto set_status = [&](std::optional<std::string> s) {
    // Takes providers_mu itself, so it must be called without that lock held.
    std::lock_guard lock(providers_mu);
    gpu_status = std::move(s);
  };
  if (!GPU_TELEMETRY_SAMPLER) {
    set_status("GPU telemetry sampler is switched off in this build");
    return;
  }
  // Tells the catch below whether there is a governor loop to take back.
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
    // The closer is copied into the options, so the flag is shared between the copies; exchange()
    // lets only the first caller through.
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
    // Anything but "declared", an absent kind included, is registered as a polling loop.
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
      // Closes the reader of a sampler that did not start, then passes the error on to the outer
      // catch, which takes back the loop and records the reason.
      close_once();
      throw;
    }
    // Published only once started, and in one step with clearing the status, so gpu_clock_block()
    // does not see a new sampler beside an old reason.
    std::lock_guard lock(providers_mu);
    sampler = std::move(fresh);
    nvml_reason = choice.nvml_reason;
    gpu_status.reset();
  } catch (...) {
    if (registered) (void)gov::unregister(gt::GOVERNOR_LOOP);
    std::string why;
    try {
      // Thrown again only to sort it by type; both handlers below end it here, so a failed start
      // does not reach the caller.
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
    // Called without providers_mu, so a slow stop does not block ticks that need the lock.
    held->stop();
  } catch (...) {
    debug("benchmark_observer: GPU telemetry sampler stop failed: " + what_of_current());
  }
  (void)gov::unregister(gt::GOVERNOR_LOOP);
  std::lock_guard lock(providers_mu);
  // A worker that outlived the stop stays in `sampler`: that is how the next start notices it and
  // defers. Dropping it here would allow a second worker beside it.
  if (held->is_alive()) {
    gpu_status = "GPU telemetry worker is still stopping (a driver query did not return); restart deferred";
  } else {
    sampler.reset();
    gpu_status = "GPU telemetry sampler stopped";
  }
}

}  // namespace tavrin::capture::benchmark_observer
