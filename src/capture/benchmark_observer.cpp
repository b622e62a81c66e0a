/*
 * Controls the life of a background sampler and hands out what it gathered, while the sampling
 * itself stays in a shared Core. Starting takes one sample on the calling thread and then launches
 * the loop with its own references to the Core and to a Run, the record through which that loop is
 * told to stop and reports that it ended. Three Core mutexes divide the state: life_mu guards the
 * thread and run, data_mu the samples, stage, windows and counters, and providers_mu the telemetry
 * side. Readers copy under the matching lock, so they can be called while the loop is adding
 * samples.
 */
#include "capture/benchmark_observer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture/observer_common.h"
#include "capture/observer_core.h"
#include "capture/observer_summary.h"
#include "core/capacity.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::capture::benchmark_observer {

namespace {

using observer_common::r;
using observer_common::steady_s;
using observer_common::what_of_current;

double platform_seconds() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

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
    // The slowest of the three wins: tier "mid" with a floor of 1000 gives 1000, and with a floor
    // of 600 it gives 750.
    return std::max({interval_by_tier(tier), floor, SAMPLE_FLOOR_MS});
  } catch (...) {
    warn("benchmark_observer: capacity tier unavailable: " + what_of_current());
    return 500;
  }
}

// safe_observe calls this from its catch handlers inside a noexcept function, where an escaping
// exception would end the process. Building the message can itself throw, so that failure is
// swallowed too.
void log_ignored_failure(std::string_view method, const std::string& error) noexcept {
  try {
    warn("benchmark observer ." + std::string(method) + "() failed (ignored): " + error);
  } catch (...) {
  }
}

// ---- Public operations ------------------------------------------------------------------

namespace {

// Joins the run's first sampling thread once the run has ended, unless that
// thread was left inside a reader that overran: it ends when the reader returns.
void join_or_leave(std::thread& thread, Run& run) {
  if (!thread.joinable()) return;
  bool handed_off;
  {
    // The flag is copied and the lock released before joining, because a thread that is just
    // finishing may still need this mutex.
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
  // A negative value means no usable request: a missing, non-finite, huge or negative interval
  // falls back to the capacity default. The magnitude check also keeps the cast to an integer
  // defined. A request of 300.9 becomes 300 ms, while 100 is accepted and then raised to the 250
  // ms floor.
  long long ms = -1;
  if (options.interval_ms && std::isfinite(*options.interval_ms) && std::abs(*options.interval_ms) < 1e12)
    ms = static_cast<long long>(std::trunc(*options.interval_ms));
  if (ms < 0 || !options.interval_ms) ms = sample_interval_ms(options.capacity);
  c.interval_s = static_cast<double>(std::max<long long>(ms, SAMPLE_FLOOR_MS)) / 1000.0;
  // Clamping keeps the narrowing to int lossless and turns zero or a negative count into 1.
  c.top_n = static_cast<int>(std::clamp<long long>(options.top_n.value_or(TOP_N), 1, 1'000'000));
  c.clock = options.clock ? std::move(options.clock) : std::function<double()>(platform_seconds);
  c.exclusion_policy = std::move(options.exclusion_policy);
  // The view is pinned from the policy stored just above, so these two steps must keep their
  // order.
  c.view = pin_exclusion_view(c.exclusion_policy);
  c.readers = std::move(options.readers);
}

BenchmarkObserver::~BenchmarkObserver() {
  stop();
  // Destroying a std::thread that is still joinable terminates the process, so one left over from
  // a timed-out stop has to be detached here.
  std::lock_guard lock(core_->life_mu);
  // A thread that did not end keeps the core alive on its own and ends when it wakes.
  if (core_->thread.joinable()) core_->thread.detach();
}

void BenchmarkObserver::start() noexcept {
  try {
    Core& c = *core_;
    std::lock_guard life(c.life_mu);
    // A joinable thread may belong to a loop that ended after an earlier stop gave up waiting.
    // That one is reaped and replaced; a loop still alive makes this call do nothing, so two loops
    // never share the Core.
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
    // Each start gets a fresh Run, so a stop request left in an old one cannot reach the new loop.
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
      // The request is published as a flag, an address-wait word and a condition variable, so a
      // waiter on either mechanism wakes. Waiting on the condition variable releases the run's
      // mutex, which lets the loop record its end.
      c.run->stop = true;
      c.run->stop_word.store(1);
      platform::clock().wake_by_address_all(c.run->stop_word);
      c.run->cv.notify_all();
      const bool ended = c.run->cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                                            [&] { return c.run->ended; });
      // join_or_leave locks this same mutex, so it must be free before that call.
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
    // These steps also run when no loop was started or the wait timed out.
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

// The argument is ignored: whichever stage is current gives way to the between-stages marker.
void BenchmarkObserver::stage_stop(std::optional<std::string>) noexcept { mark_stage(kBetweenStages); }

void BenchmarkObserver::pause_sampling(double wait_s) noexcept {
  Core& c = *core_;
  std::shared_ptr<GpuTelemetrySampler> held;
  {
    // Holding a shared reference keeps the sampler alive through the pause without keeping
    // providers_mu locked meanwhile.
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
  // The flag goes up before the wait for a sample already in progress. The deadline starts only
  // now, so time spent pausing the GPU sampler does not shorten it; when it passes, the call
  // returns even if that sample is unfinished.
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
    // A stage supplied by the caller is kept; otherwise the window takes the stage current at the
    // moment of attaching, or null if none is set.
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
  // Without calls the averages are null, not zero. With 4 calls taking 0.02 s in total at a 0.5 s
  // interval, avg_ms is 5.0 and duty_cycle is 0.01.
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
  // The walk counters are laid over the provider's own fields, so a key present in both shows the
  // counter.
  for (const auto& [key, value] : core_->walk_counters.items()) proc[key] = value;
  return Json{{"gpu", core_->gpu.to_json()}, {"sys", core_->sys.to_json()}, {"proc", std::move(proc)}};
}

Json BenchmarkObserver::summary() const {
  const Core& c = *core_;
  // Inputs are copied in two separate short locks and the summary is built with neither held, so a
  // long build does not hold up sampling. The two groups may therefore stem from slightly
  // different moments.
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
    // A summary that throws leaves this empty, and the coverage is then judged without one.
    got = summary();
  } catch (...) {
  }
  return exclusion_coverage_of(got, core_->view.active);
}

double BenchmarkObserver::interval_s() const { return core_->interval_s; }
int BenchmarkObserver::top_n() const { return core_->top_n; }

// After a stop that timed out this stays true until the loop reports its end. It takes life_mu, so
// it also blocks while a stop is waiting.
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
  // Provider time is the total carried over from retired workers plus the current reading of each
  // live one, both taken under the same lock.
  t.provider_cpu_s = core_->retired_worker_cpu_s;
  t.walk_s = core_->walk_s;
  t.walks = core_->walks;
  for (const auto& [name, w] : core_->workers) t.provider_cpu_s += w->thread_cpu_s();
  return t;
}

}  // namespace tavrin::capture::benchmark_observer
