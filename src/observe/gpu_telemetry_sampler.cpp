/*
 * A background worker calls the reader, stamps each result with the sampler's clock and appends it
 * to a bounded deque; consumers copy from that deque under one mutex and so never wait for a
 * reader call. start creates the worker, Core::run is its whole life including the exit steps, and
 * stop signals it and waits with a time limit. Sampler and worker each hold a shared_ptr to the
 * same Core, so either may go first. The pause check and the mark for a read in flight share one
 * locked step. The JSON functions at the end hold no state and turn one reading or block into
 * records.
 */
#include "observe/gpu_telemetry_sampler.h"
#include "core/thread_cpu.h"

#include "core/json_values.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::observe {

using core::Json;

namespace {

constexpr const char* kSamplerLogger = "gpu_telemetry";
constexpr std::int64_t kPausedWaitNs = 1'000'000'000;  // a paused loop wakes at most once a second

double platform_seconds() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

// Scales, rounds halves away from zero and scales back: 1.2345 at 2 decimals goes 123.45, 123,
// 1.23.
double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// A figure too long for the buffer is cut short by snprintf instead of overrunning it.
std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

void debug(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::debug, kSamplerLogger, message);
}

}  // namespace

// sample_block writes these keys by hand in this order and sizes its record from this list, so a
// new field has to be added in both places.
const std::vector<std::string>& BLOCK_FIELDS() {
  static const std::vector<std::string> f = {"clock_mhz",        "clock_max_mhz", "clock_pct_of_max",
                                             "power_w",          "power_limit_w", "power_limit_pct",
                                             "temp_c",           "thermal_flag",  "power_cap_flag",
                                             "hw_slowdown_flag", "reasons_active"};
  return f;
}

// Both append_flat_keys overloads write these keys by hand in the same order, so the list and the
// two functions must change together.
const std::vector<std::pair<std::string, std::string>>& FLAT_UNITS() {
  static const std::vector<std::pair<std::string, std::string>> u = {{"gpu_clock_mhz", "MHz"},
                                                                     {"gpu_clock_pct_of_max", "%"},
                                                                     {"gpu_power_limit_pct", "%"},
                                                                     {"gpu_thermal_flag_pct", "%"},
                                                                     {"gpu_power_cap_pct", "%"}};
  return u;
}

// Everything the worker shares with the sampler; the worker holds it too, so
// a worker left running past its sampler still has what it touches.
struct GpuTelemetrySampler::Core {
  // Settled at construction.
  std::function<GpuTelemetryReading()> reader;
  double interval = 1.0;
  std::function<double()> clock;
  std::size_t history_max = HISTORY_MAX;
  std::function<void(double, double)> on_reading;
  double max_age = gpu_telemetry::MAX_AGE_S;
  std::string source;
  std::optional<double> declared_cost;
  std::shared_ptr<gpu_telemetry::SamplerWorker> flag = std::make_shared<gpu_telemetry::SamplerWorker>();

  // The sampler's lock: history, totals, failures, closed, closer, worker.
  // Taken before the stalled list's lock, never after it.
  mutable std::mutex mu;
  // Oldest reading at the front. Failed calls are kept too, as unavailable readings, which latest
  // steps over.
  std::deque<GpuTelemetryReading> history;
  std::uint64_t calls = 0;
  // The totals only grow and feed overhead; the undrained pair is set back to zero by the drain
  // calls, so draining does not disturb the totals.
  double wall_total = 0.0, cpu_total = 0.0, wall_undrained = 0.0, cpu_undrained = 0.0;
  std::uint64_t failures = 0;
  // Stays set after later calls succeed, so it names the latest failure and not the present state.
  std::optional<std::string> last_failure;
  // Goes to true in stop or close_reader and never back, which is what makes a stopped sampler
  // final.
  bool closed = false;
  std::function<void()> closer;
  std::optional<std::thread> worker;
  std::thread::id worker_id;
  // Set under `mu` before the thread is created and cleared near the end of run, so is_alive and
  // the wait in stop cover the worker's exit steps too.
  bool worker_running = false;
  std::condition_variable ended_cv;  // signalled under `mu` when the worker ends

  // Pause and in-flight state.
  bool paused = false;  // the run event clear
  bool in_read = false;
  std::condition_variable in_read_cv;
  std::stop_source stop_source;  // a fresh one per start
  // A stop_source cannot be reset after it fires, so resume and stop put a fresh one here right
  // after firing the old one.
  std::stop_source wake;         // fired by resume and stop to end a paused wait

  // Both stop and the worker's exit come here. The closer is moved out under the lock, so the
  // second caller finds it empty, and it runs with the lock released so a slow closer does not
  // block consumers.
  void close_reader() {
    std::function<void()> c;
    {
      std::lock_guard lock(mu);
      closed = true;
      c = std::exchange(closer, nullptr);
    }
    if (!c) return;
    // An exception must not get out of here: run calls this outside its own try block, and an
    // exception leaving a thread function ends the process.
    try {
      c();
    } catch (const std::exception& e) {
      debug(std::string("gpu_telemetry: reader close failed: ") + e.what());
    } catch (...) {
      debug("gpu_telemetry: reader close failed: unknown error");
    }
  }

  // Runs the reader with `mu` free, then stores the outcome in one locked step. A throwing reader
  // still adds a history entry and still counts as a call.
  void call_once() {
    // `in_read` is already set, together with the pause check.
    double wall0 = clock();
    double cpu0 = core::thread_cpu_seconds();
    GpuTelemetryReading reading;
    std::optional<std::string> failure;
    try {
      reading = reader();
    } catch (const std::exception& e) {
      failure = std::string("reader failed: ") + e.what();
    } catch (...) {
      failure = "reader failed: unknown error";
    }
    // Clamped because a supplied clock might step back, and a negative span would shrink the
    // totals.
    double wall = std::max(0.0, clock() - wall0);
    double cpu = std::max(0.0, core::thread_cpu_seconds() - cpu0);
    if (failure) reading = gpu_telemetry::unavailable(*failure, source);
    // Overwrites whatever `t` the reader set, so ages count from the end of the call on the
    // sampler's own clock.
    reading.t = clock();
    {
      std::lock_guard lock(mu);
      // Cleared in the same locked step that stores the reading, so a pause that saw the call end
      // also finds its reading in history.
      in_read = false;
      if (failure) {
        failures += 1;
        last_failure = failure;
      }
      // Appended first and trimmed after: with a limit of 3, the fourth reading pushes out the
      // first. The constructor keeps the limit at 1 or more, so the new entry survives.
      history.push_back(std::move(reading));
      while (history.size() > history_max) history.pop_front();
      calls += 1;
      wall_total += wall;
      cpu_total += cpu;
      wall_undrained += wall;
      cpu_undrained += cpu;
    }
    in_read_cv.notify_all();
    // Called without the lock, so the callback may use the sampler. The read mark is already
    // cleared, so pause can return while the callback still runs.
    if (on_reading) {
      try {
        on_reading(cpu, wall);
      } catch (const std::exception& e) {
        debug(std::string("gpu_telemetry: on_reading failed: ") + e.what());
      } catch (...) {
        debug("gpu_telemetry: on_reading failed: unknown error");
      }
    }
    // Covers the reader only. Time spent in on_reading is not subtracted from the next wait and
    // lengthens the period.
    last_wall = wall;
  }

  double last_wall = 0.0;  // the worker's own

  // Each pass either waits out a pause or makes one call and sleeps for the rest of the interval.
  // The first call comes without a wait.
  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::stop_token wake_token;
      bool is_paused;
      {
        // The pause check and the in-flight mark are one step, so a pause
        // that returns has no call starting behind it.
        std::lock_guard lock(mu);
        is_paused = paused;
        if (is_paused) {
          // The token is taken under the lock because resume fires and replaces `wake` in one
          // locked step; taken later, it could belong to the new source and miss that resume.
          wake_token = wake.get_token();
        } else {
          in_read = true;
        }
      }
      if (is_paused) {
        // resume and stop fire `wake`.
        (void)platform::clock().sleep_ns(kPausedWaitNs, wake_token);
        continue;
      }
      call_once();
      // With an interval of 1.0 s, a call of 0.3 s leaves a wait of 0.7 s, and a call of 1.4 s
      // leaves none. A stop cuts this sleep short; a pause does not.
      double wait = std::max(0.0, interval - last_wall);
      (void)platform::clock().sleep_ns(static_cast<std::int64_t>(wait * 1e9), stop);
    }
  }

  // The worker's entry point, holding its own share of the Core. The reader is closed and the exit
  // reported before worker_running is cleared, so a stop that sees the worker ended also finds
  // those steps done.
  static void run(std::shared_ptr<Core> self, std::stop_token stop) {
    (void)platform::processes().set_current_thread_description(THREAD_NAME);
    try {
      self->loop(stop);
    } catch (...) {
      debug("gpu_telemetry: sampler loop ended by an error");
    }
    self->close_reader();
    gpu_telemetry::worker_exited(self->flag);
    {
      // Changed under the lock so that stop cannot miss the signal between testing its condition
      // and going to sleep.
      std::lock_guard lock(self->mu);
      self->worker_running = false;
    }
    self->ended_cv.notify_all();
  }
};

// Only settles the options; no thread runs until start.
GpuTelemetrySampler::GpuTelemetrySampler(SamplerOptions o) : core_(std::make_shared<Core>()) {
  Core& c = *core_;
  c.reader =
      o.reader ? std::move(o.reader) : std::function<GpuTelemetryReading()>(gpu_telemetry::read_vendor);
  // 0.001 becomes 0.02 and NaN or infinity becomes 1.0. An infinite interval would give the loop a
  // wait that no 64-bit nanosecond count can hold.
  c.interval = std::isfinite(o.interval_s) ? std::max(MIN_INTERVAL_S, o.interval_s) : 1.0;
  c.clock = o.clock ? std::move(o.clock) : std::function<double()>(platform_seconds);
  c.history_max = std::max<std::size_t>(1, o.history);
  c.on_reading = std::move(o.on_reading);
  // Zero, negative and NaN limits all fail the comparison and take the default.
  c.max_age = o.max_age_s && *o.max_age_s > 0 ? *o.max_age_s : gpu_telemetry::MAX_AGE_S;
  c.source = std::move(o.source);
  c.closer = std::move(o.closer);
  c.declared_cost = o.declared_cost_s;
}

// A loop that ended by an error has marked the sampler closed, so stop is skipped and the thread
// handle may still be here to let go.
GpuTelemetrySampler::~GpuTelemetrySampler() {
  if (!stopped()) stop();
  std::optional<std::thread> t;
  {
    std::lock_guard lock(core_->mu);
    t = std::exchange(core_->worker, std::nullopt);
  }
  // Destroying a std::thread that is still joinable would end the process.
  if (t && t->joinable()) t->detach();  // a stalled worker keeps its own share of the core
}

void GpuTelemetrySampler::start() {
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  // Tested before worker_running, so a start after stop throws even while a hung worker is still
  // going.
  if (c.closed) throw std::logic_error("GPU sampler is stopped; open a fresh reader to restart");
  if (c.worker_running) return;
  if (c.worker && c.worker->joinable()) c.worker->join();  // an ended worker of an earlier start
  c.stop_source = std::stop_source();
  gpu_telemetry::worker_starting(c.flag);
  c.worker_running = true;
  std::stop_token token = c.stop_source.get_token();
  // The captured shared_ptr is the worker's own share of the Core.
  c.worker.emplace([self = core_, token] { Core::run(self, token); });
  c.worker_id = c.worker->get_id();
}

// Signals under the lock, waits for the worker up to the limit, then joins or detaches it. A
// repeated call finds the handle gone and returns without waiting.
void GpuTelemetrySampler::stop(double timeout_s) {
  Core& c = *core_;
  std::optional<std::thread> worker;
  bool running;
  {
    std::lock_guard lock(c.mu);
    running = c.worker_running;
    c.closed = true;
    c.stop_source.request_stop();
    // From here on latest answers from history again and not with PAUSED_REASON.
    c.paused = false;
    c.wake.request_stop();
    c.wake = std::stop_source();
    worker = std::exchange(c.worker, std::nullopt);
  }
  if (!worker) {
    // A worker left running by an earlier stop closes the reader itself.
    if (!running) c.close_reader();
    return;
  }
  // Reached when the reader or on_reading calls stop on the worker itself, where waiting would be
  // waiting for its own end.
  if (worker->get_id() == std::this_thread::get_id()) {
    worker->detach();  // the worker closes the reader on its way out
    return;
  }
  bool ended;
  {
    std::unique_lock lock(c.mu);
    // A negative limit counts as 0 and tests the condition once.
    ended = c.ended_cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                                [&] { return !c.worker_running; });
    if (!ended) gpu_telemetry::register_stalled(c.flag);  // sampler lock, then the list's
  }
  if (!ended) {
    core::log_hook::emit(core::log_hook::Level::warning, kSamplerLogger,
                         "gpu_telemetry: sampler thread did not stop within " + one_decimal(timeout_s) +
                             "s (a driver query is hung); left as a daemon; cleanup deferred to its exit");
    worker->detach();
    return;
  }
  // Short, because the worker clears worker_running as one of its last steps. The close after it
  // normally finds the closer already taken.
  worker->join();
  c.close_reader();
}

// After a stop that timed out this stays true until the hung call returns, while stopped is
// already true.
bool GpuTelemetrySampler::is_alive() const {
  std::lock_guard lock(core_->mu);
  return core_->worker_running;
}

bool GpuTelemetrySampler::stopped() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

bool GpuTelemetrySampler::paused() const {
  std::lock_guard lock(core_->mu);
  return core_->paused;
}

// The flag is set before the wait, and the wait releases the lock so the call in flight can
// finish. On a timeout it returns without a sign: later calls are held off, but that one is still
// running.
void GpuTelemetrySampler::pause(double wait_s) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  c.paused = true;
  c.in_read_cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, wait_s)),
                        [&] { return !c.in_read; });
}

void GpuTelemetrySampler::resume() {
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  if (!c.paused) return;
  c.paused = false;
  c.wake.request_stop();  // the paused wait ends and the loop calls the reader at once
  // Without a fresh source the next pause would get a token that has already fired, and its waits
  // would end at once.
  c.wake = std::stop_source();
}

// Searches from the newest entry for an available one, so while the reader fails the last good
// reading is served with a growing age.
std::optional<GpuTelemetryReading> GpuTelemetrySampler::latest(std::optional<double> max_age_s) const {
  const Core& c = *core_;
  std::optional<GpuTelemetryReading> newest;
  {
    std::lock_guard lock(c.mu);
    if (c.paused) return gpu_telemetry::unavailable(PAUSED_REASON, c.source);
    for (auto it = c.history.rbegin(); it != c.history.rend(); ++it) {
      if (it->available) {
        newest = *it;
        break;
      }
    }
  }
  if (!newest) return std::nullopt;
  // Worked out on the copy after the lock is released, since the clock may be the caller's own
  // function.
  double age = std::max(0.0, c.clock() - newest->t.value_or(0.0));
  // Compares the unrounded age: at a limit of 3.0, an age of 3.004 is refused although it would
  // round to 3.0.
  if (max_age_s && age > *max_age_s) return std::nullopt;
  newest->age_s = round_to(age, 2);
  return newest;
}

std::vector<GpuTelemetryReading> GpuTelemetrySampler::history() const {
  std::lock_guard lock(core_->mu);
  return std::vector<GpuTelemetryReading>(core_->history.begin(), core_->history.end());
}

Json GpuTelemetrySampler::overhead() const {
  const Core& c = *core_;
  std::lock_guard lock(c.mu);
  return Json{{"calls", c.calls},
              {"wall_s", round_to(c.wall_total, 3)},
              {"cpu_s", round_to(c.cpu_total, 4)},
              {"failures", c.failures},
              {"last_failure", c.last_failure ? Json(*c.last_failure) : Json(nullptr)},
              {"interval_s", c.interval}};
}

// Reading and zeroing are one locked step, so no call is counted twice. The CPU and wall drains
// lock separately, so a call that ends between them shows up in just one until the next round.
double GpuTelemetrySampler::drain_cpu_s() {
  std::lock_guard lock(core_->mu);
  return std::exchange(core_->cpu_undrained, 0.0);
}

double GpuTelemetrySampler::drain_wall_s() {
  std::lock_guard lock(core_->mu);
  return std::exchange(core_->wall_undrained, 0.0);
}

// These getters take no lock because the fields are set in the constructor and not changed
// afterwards.
double GpuTelemetrySampler::interval_s() const { return core_->interval; }
double GpuTelemetrySampler::max_age_s() const { return core_->max_age; }
const std::string& GpuTelemetrySampler::source() const { return core_->source; }
std::optional<double> GpuTelemetrySampler::declared_cost_s() const { return core_->declared_cost; }
std::shared_ptr<gpu_telemetry::SamplerWorker> GpuTelemetrySampler::worker_flag() const { return core_->flag; }

namespace {

template <class T>
Json reading_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The first test that fails gives the reason, and every reading field is then null; `source` is
// kept whenever a reading exists. A reading without an age is not treated as stale.
Json sample_block(const std::optional<GpuTelemetryReading>& reading, double max_age_s) {
  // Built once a tick on the observer's sampling thread: key by key, from the
  // reading's own fields, with no record of the reading made on the way.
  std::optional<std::string> why;
  if (!reading)
    why = "no GPU telemetry reading yet";
  else if (!reading->available)
    why = reading->reason.value_or("GPU telemetry unavailable");
  else if (reading->age_s && *reading->age_s > max_age_s)
    why = "stale: the newest GPU telemetry reading is " + one_decimal(*reading->age_s) + " s old (limit " +
          one_decimal(max_age_s) + " s)";
  // Null exactly when there is a reason, so the one test on `r` below stands for missing,
  // unavailable and stale alike.
  const GpuTelemetryReading* r = why ? nullptr : &*reading;
  Json block = core::record_of(4 + BLOCK_FIELDS().size());
  core::append_key(block, "available", r != nullptr);
  core::append_key(block, "reason", why ? Json(std::move(*why)) : Json(nullptr));
  core::append_key(block, "source", reading ? reading_or_null(reading->source) : Json(nullptr));
  core::append_key(block, "age_s", r ? reading_or_null(r->age_s) : Json(nullptr));
  // In the order of BLOCK_FIELDS.
  core::append_key(block, "clock_mhz", r ? reading_or_null(r->clock_mhz) : Json(nullptr));
  core::append_key(block, "clock_max_mhz", r ? reading_or_null(r->clock_max_mhz) : Json(nullptr));
  core::append_key(block, "clock_pct_of_max", r ? reading_or_null(r->clock_pct_of_max) : Json(nullptr));
  core::append_key(block, "power_w", r ? reading_or_null(r->power_w) : Json(nullptr));
  core::append_key(block, "power_limit_w", r ? reading_or_null(r->power_limit_w) : Json(nullptr));
  core::append_key(block, "power_limit_pct", r ? reading_or_null(r->power_limit_pct) : Json(nullptr));
  core::append_key(block, "temp_c", r ? reading_or_null(r->temp_c) : Json(nullptr));
  core::append_key(block, "thermal_flag", r ? reading_or_null(r->thermal_flag) : Json(nullptr));
  core::append_key(block, "power_cap_flag", r ? reading_or_null(r->power_cap_flag) : Json(nullptr));
  core::append_key(block, "hw_slowdown_flag", r ? reading_or_null(r->hw_slowdown_flag) : Json(nullptr));
  core::append_key(block, "reasons_active", r ? reading_or_null(r->reasons_active) : Json(nullptr));
  return block;
}

// All five keys are appended even for an unavailable block, as nulls. A block that is not an
// object, or has no `available` key, counts as unavailable.
void append_flat_keys(Json& record, const Json& block) {
  const auto avail = block.is_object() ? block.find("available") : block.end();
  const bool available = avail != block.end() && *avail == true;
  auto number = [&](const char* k) -> Json {
    if (!available) return nullptr;
    auto it = block.find(k);
    if (it == block.end() || !it->is_number()) return nullptr;
    return it->get<double>();
  };
  // 100 and 0 let a mean over samples read as a share: flagged in one of four samples gives 25.
  auto flag = [&](const char* k) -> Json {
    if (!available) return nullptr;
    auto it = block.find(k);
    if (it == block.end() || !it->is_boolean()) return nullptr;
    return it->get<bool>() ? 100.0 : 0.0;
  };
  // In the order of FLAT_UNITS.
  core::append_key(record, "gpu_clock_mhz", number("clock_mhz"));
  core::append_key(record, "gpu_clock_pct_of_max", number("clock_pct_of_max"));
  core::append_key(record, "gpu_power_limit_pct", number("power_limit_pct"));
  core::append_key(record, "gpu_thermal_flag_pct", flag("thermal_flag"));
  core::append_key(record, "gpu_power_cap_pct", flag("power_cap_flag"));
}

// Looks at neither `available` nor the age of the reading; the caller has to pass null for a
// reading the block would refuse.
void append_flat_keys(Json& record, const GpuTelemetryReading* served) {
  // What the block would answer: its figures as they are, its flags as 100 or 0.
  auto number = [&](const std::optional<double> GpuTelemetryReading::*field) -> Json {
    if (!served || !(served->*field)) return nullptr;
    return *(served->*field);
  };
  auto flag = [&](const std::optional<bool> GpuTelemetryReading::*field) -> Json {
    if (!served || !(served->*field)) return nullptr;
    return *(served->*field) ? 100.0 : 0.0;
  };
  // In the order of FLAT_UNITS.
  core::append_key(record, "gpu_clock_mhz", number(&GpuTelemetryReading::clock_mhz));
  core::append_key(record, "gpu_clock_pct_of_max", number(&GpuTelemetryReading::clock_pct_of_max));
  core::append_key(record, "gpu_power_limit_pct", number(&GpuTelemetryReading::power_limit_pct));
  core::append_key(record, "gpu_thermal_flag_pct", flag(&GpuTelemetryReading::thermal_flag));
  core::append_key(record, "gpu_power_cap_pct", flag(&GpuTelemetryReading::power_cap_flag));
}

Json flat_keys(const Json& block) {
  Json out = core::record_of(FLAT_UNITS().size());
  append_flat_keys(out, block);
  return out;
}

}  // namespace tavrin::observe
