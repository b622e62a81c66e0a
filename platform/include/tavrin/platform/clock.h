// Facility: Clock. Time as Windows gives it to a process: a monotonic counter
// (QueryPerformanceCounter / GetTickCount64), the UTC wall clock
// (GetSystemTimePreciseAsFileTime), thread sleeps and one-shot timer-queue
// timers. Every timed wait of the system goes through it, so tests can drive
// time without sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// 100 ns intervals between 1601-01-01 (the FILETIME origin) and the UNIX epoch.
inline constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ULL;

// UNIX-epoch nanoseconds <-> FILETIME ticks (100 ns since 1601, UTC).
inline std::uint64_t unix_ns_to_filetime(std::int64_t ns) {
  return static_cast<std::uint64_t>(ns / 100) + filetime_unix_epoch;
}
inline std::int64_t filetime_to_unix_ns(std::uint64_t ft) {
  return (static_cast<std::int64_t>(ft) - static_cast<std::int64_t>(filetime_unix_epoch)) * 100;
}

// The backend's side of a timer.
class TimerState {
 public:
  virtual ~TimerState() = default;
  // See TimerHandle::cancel.
  virtual bool cancel() = 0;
  virtual bool fired() const = 0;
};

// A one-shot timer (CreateTimerQueueTimer with Period 0). Move-only; dropping
// the handle deletes the timer as DeleteTimerQueueTimer with INVALID_HANDLE_VALUE
// does: a timer that has not fired never fires, and a callback already running
// on another thread is waited for.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerState> s) : state_(std::move(s)) {}
  ~TimerHandle() { cancel(); }
  TimerHandle(TimerHandle&& o) noexcept = default;
  TimerHandle& operator=(TimerHandle&& o) noexcept {
    if (this != &o) {
      cancel();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;

  bool valid() const { return static_cast<bool>(state_); }

  // Deletes the timer. True when it was stopped before its callback started;
  // false when it had fired (or is firing) already or the handle is empty.
  // Waits for a running callback unless called from that callback itself.
  bool cancel() {
    if (!state_) return false;
    bool stopped = state_->cancel();
    state_.reset();
    return stopped;
  }

  // True once the callback has started.
  bool fired() const { return state_ && state_->fired(); }

 private:
  std::shared_ptr<TimerState> state_;
};

// A synchronization waitable timer (CreateWaitableTimerExW without the
// manual-reset flag). Setting it again replaces its due time and wakes no
// thread that waits on it: only the timer's expiry does. So one thread can
// keep re-arming a deadline that another waits on without waking it while
// each deadline is met. A signal already given stays through a cancel until
// a wait takes it; whether setting a new due time clears it differs (Wine
// keeps it, and so does the simulated PC), so a waiter must re-check its
// deadline after waking. Dropping it closes the handle.
class WaitableTimer {
 public:
  virtual ~WaitableTimer() = default;
  // SetWaitableTimer with a relative due time and no period: signalled once
  // `due_ns` of monotonic time have passed (0 or less: at once).
  virtual WinError set(std::int64_t due_ns) = 0;
  // CancelWaitableTimer: a pending expiry never comes; a signal already
  // given stays until waited for.
  virtual WinError cancel() = 0;
  // WaitForSingleObject: true once signalled (the wait takes the signal),
  // false when `timeout_ns` passed first; a negative timeout waits for ever.
  virtual bool wait(std::int64_t timeout_ns) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // QueryPerformanceCounter in nanoseconds: monotonic, never steps, origin at boot.
  virtual std::int64_t monotonic_ns() = 0;

  // QueryPerformanceFrequency: counts per second (10 MHz on current Windows).
  // Fails only where the hardware has no usable counter; callers fall back.
  virtual Result<std::int64_t> query_performance_frequency() {
    return Result<std::int64_t>::success(10000000);
  }

  // QueryPerformanceCounter: the same monotonic counter in those counts.
  virtual Result<std::int64_t> query_performance_counter() {
    return Result<std::int64_t>::success(monotonic_ns() / 100);
  }

  // GetTickCount64: milliseconds since boot, from the same counter.
  std::uint64_t get_tick_count64() { return static_cast<std::uint64_t>(monotonic_ns() / 1000000); }

  // GetSystemTimePreciseAsFileTime as UNIX-epoch nanoseconds (UTC). Steps when
  // the system time is set; never use it to measure intervals.
  virtual std::int64_t wall_ns() = 0;

  // GetSystemTimePreciseAsFileTime as a FILETIME (100 ns since 1601, UTC).
  std::uint64_t get_system_time_as_file_time() { return unix_ns_to_filetime(wall_ns()); }

  // Sleep: blocks the calling thread for `ns` of monotonic time (0 or less yields).
  // With a stop token the sleep ends early when stop is requested; answers true
  // when the full time passed, false when it was stopped.
  virtual bool sleep_ns(std::int64_t ns, std::stop_token stop = {}) = 0;

  // A relative thread sleep at the finest resolution the system offers:
  // CreateWaitableTimerExW with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
  // SetWaitableTimer with a relative due time, WaitForSingleObject. Lasts at
  // least `ns`. Fails with the Windows code when no such timer can be made
  // (87 where the system refuses the high-resolution flag); the caller then
  // sleeps with sleep_ns.
  virtual WinError high_resolution_sleep_ns(std::int64_t ns) = 0;

  // Sleeps until the monotonic clock reaches `deadline_ns`; answers as sleep_ns.
  virtual bool sleep_until_ns(std::int64_t deadline_ns, std::stop_token stop = {}) = 0;

  // CreateTimerQueueTimer (one-shot): `callback` runs once, on the clock's
  // timer thread, when `due_ns` of monotonic time have passed. Callbacks of one
  // clock run one at a time; they must not throw.
  virtual TimerHandle create_timer(std::int64_t due_ns, std::function<void()> callback) = 0;

  // CreateWaitableTimerExW (a synchronization timer, not yet set). Runs on
  // the host's monotonic time, also in the simulated PC (a test moving the
  // clock by hand does not move it). Fails with the Windows code.
  virtual Result<std::unique_ptr<WaitableTimer>> create_waitable_timer() {
    return Result<std::unique_ptr<WaitableTimer>>::failure(err::not_supported);
  }

  // WaitOnAddress on a 32-bit word: blocks while `word` holds `undesired`, for
  // at most `timeout_ns` of monotonic time (negative: for ever), until
  // wake_by_address_all on the same word. Answers success once woken or when
  // the word no longer holds `undesired`, and 1460 (ERROR_TIMEOUT) when the
  // time passed first. A wake can also come with the word unchanged, as on
  // Windows: the caller looks at the word again. One system call a wait where
  // a condition variable takes its mutex back. Runs on the host's monotonic
  // time, also in the simulated PC. Where there is none, answers 50 and the
  // caller waits some other way.
  virtual WinError wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t undesired,
                                   std::int64_t timeout_ns) {
    (void)word;
    (void)undesired;
    (void)timeout_ns;
    return err::not_supported;
  }

  // WakeByAddressAll: wakes every thread waiting on `word`.
  virtual void wake_by_address_all(const std::atomic<std::uint32_t>& word) { (void)word; }

  // GetSystemTimeAdjustment: the clock interrupt period in 100 ns units.
  virtual std::uint32_t time_increment() = 0;

  // SystemTimeToTzSpecificLocalTime(nullptr, ...) at the UTC instant `unix_ns`,
  // answered as the local time's offset from UTC in minutes (east positive:
  // +60 for Central European winter time, daylight saving included). Fails
  // where the system gives no time-zone answer.
  virtual Result<std::int32_t> local_utc_offset_minutes(std::int64_t unix_ns) {
    (void)unix_ns;
    return Result<std::int32_t>::failure(err::not_supported);
  }
};

}  // namespace tavrin::platform
