// The benchmark observer's sampling thread: its loop on the sampling grid, the reader it calls in
// place under the run's watchdog, and the hand-off of a sample whose reader overran to a new thread.
#include "capture/observer_core.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "capture/observer_common.h"
#include "core/com_thread.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::capture::benchmark_observer {

namespace {

using observer_common::steady_s;
using observer_common::what_of_current;

// Waits out `wait_s` unless the run stops first: true when it stopped. The
// word is looked at before the platform is called, so a thread whose stop
// timed out leaves without touching a platform that may be gone.
bool wait_or_stop(Run& run, double wait_s) {
  const SteadyTime until = steady_after(std::chrono::steady_clock::now(), wait_s);
  for (;;) {
    if (run.stop_word.load() != 0) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= SteadyTime::duration::zero()) return false;
    const platform::WinError e = platform::clock().wait_on_address(
        run.stop_word, 0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    // Woken, the word changed or the time is up: the loop looks again.
    if (e != platform::err::success && e != platform::err::timeout) break;
  }
  std::unique_lock lock(run.mu);
  return run.cv.wait_until(lock, until, [&] { return run.stop; });
}

}  // namespace

// ---- Sampling loop --------------------------------------------------------------------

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
      run.timer_deadline_s = deadline;
    }
    if (watched) {
      seq = ++run.armed_seq;
      run.armed = true;
      run.armed_name = call.name;
      run.armed_thread_name = call.thread_name;
      run.armed_deadline_s = deadline;
      run.armed_due = due;
      run.armed_tick = tick;
    }
  }
  // Without the timer nothing would watch this reader here: its worker does.
  if (!watched) return provider(call.name, std::move(call.fn), call.deadline_s);
  // While the reader runs, this thread is the provider's worker: should the
  // reader hang, the watchdog leaves the thread to it under the provider's
  // name (a reader that answers in time costs no rename).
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
  // An answer after the deadline counts as none, as it does from a worker.
  if (std::chrono::steady_clock::now() > due) out = CallResult{false, nullptr, deadline_exceeded(deadline)};
  return settle(call.name, std::move(out));
}

void BenchmarkObserver::Core::loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run,
                                   std::shared_ptr<Tick> resume) {
  auto& procs = platform::processes();
  (void)procs.set_current_thread_description(kThreadName);
  {
    // A successor after a hand-off takes the watch over from here on.
    std::lock_guard lock(run->watch_mu);
    run->sampler_tid = procs.current_thread_id();
  }
  // The guarded readers run on this thread, WMI among them.
  (void)tavrin::core::com_thread::ensure_com();
  const double interval = core->interval_s;
  double wait = interval;
  if (!resume) core->schedule.next_due = steady_s() + interval;
  // Without a watchdog the readers go to the provider workers as for any caller.
  Run* lane = resume || start_watchdog(core, run) ? run.get() : nullptr;
  double cpu_mark = core::thread_cpu_seconds();
  try {
    for (;;) {
      if (!resume && wait_or_stop(*run, wait)) break;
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
      const double cpu_now = core::thread_cpu_seconds();
      (void)gov::report(kGovernorLoop, std::max(0.0, cpu_now - cpu0) + watchdog_cpu + core->drain_workers(),
                        elapsed);
      long long skipped = 0;
      wait = core->schedule.advance(ended, elapsed, interval, skipped);
      if (lane != nullptr) {
        // The next sample's first reader starts after this wait at the earliest:
        // the timer is set now to that reader's deadline from then, in place of a
        // cancel here and a set then. Due no later than the reader, it covers it.
        std::lock_guard lock(run->watch_mu);
        if (run->timer_set && !run->closed) {
          const double ahead = wait + run->timer_deadline_s;
          run->timer_set = run->timer->set(static_cast<std::int64_t>(ahead * 1e9)) == platform::err::success;
          run->timer_due = steady_after(std::chrono::steady_clock::now(), ahead);
        }
      }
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
      // The thread cannot leave the reader before this lock is free: it is
      // named while it surely lives.
      if (run->sampler_tid != 0)
        (void)platform::processes().set_thread_description(run->sampler_tid, run->armed_thread_name);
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
    const double cpu_now = core::thread_cpu_seconds();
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

}  // namespace tavrin::capture::benchmark_observer
