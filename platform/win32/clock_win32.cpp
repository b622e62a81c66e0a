// Clock on Windows: QueryPerformanceCounter, GetSystemTimePreciseAsFileTime,
// waits on a condition variable (so a stop request ends a sleep), one-shot
// timer-queue timers, waitable timers and waits on an address.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tavrin/platform/clock.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

std::int64_t qpc_ns() {
  static const std::int64_t freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  // Split to avoid overflow of c * 1e9.
  std::int64_t whole = c.QuadPart / freq;
  std::int64_t rest = c.QuadPart % freq;
  return whole * 1000000000LL + rest * 1000000000LL / freq;
}

struct QueueTimer final : TimerState {
  HANDLE timer = nullptr;
  std::function<void()> callback;
  std::atomic<bool> started{false};
  std::atomic<DWORD> callback_thread{0};
  std::mutex m;
  bool deleted = false;

  static VOID CALLBACK fire(PVOID param, BOOLEAN) {
    auto* self = static_cast<QueueTimer*>(param);
    if (self->started.exchange(true)) return;
    self->callback_thread = GetCurrentThreadId();
    self->callback();
  }

  bool cancel() override {
    std::lock_guard<std::mutex> lock(m);
    if (deleted) return false;
    deleted = true;
    bool stopped = !started.exchange(true);
    // From inside the callback: delete without waiting for it (it is us).
    HANDLE completion = callback_thread == GetCurrentThreadId() ? nullptr : INVALID_HANDLE_VALUE;
    DeleteTimerQueueTimer(nullptr, timer, completion);
    return stopped;
  }
  bool fired() const override { return started && callback_thread != 0; }
  ~QueueTimer() override {
    std::lock_guard<std::mutex> lock(m);
    if (!deleted) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  }
};

class Win32WaitableTimer final : public WaitableTimer {
 public:
  explicit Win32WaitableTimer(HANDLE timer) : timer_(timer) {}
  ~Win32WaitableTimer() override { CloseHandle(timer_); }
  Win32WaitableTimer(const Win32WaitableTimer&) = delete;
  Win32WaitableTimer& operator=(const Win32WaitableTimer&) = delete;

  WinError set(std::int64_t due_ns) override {
    // A negative due time is relative, in 100 ns units; round up so the
    // timer never fires early.
    LARGE_INTEGER due;
    due.QuadPart = -((due_ns > 0 ? due_ns : 0) + 99) / 100;
    if (due.QuadPart == 0) due.QuadPart = -1;
    return SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) ? err::success : GetLastError();
  }

  WinError cancel() override { return CancelWaitableTimer(timer_) ? err::success : GetLastError(); }

  bool wait(std::int64_t timeout_ns) override {
    DWORD ms = INFINITE;
    if (timeout_ns >= 0) {
      const std::int64_t rounded = (timeout_ns + 999999) / 1000000;
      ms = static_cast<DWORD>(std::min<std::int64_t>(rounded, INFINITE - 1));
    }
    return WaitForSingleObject(timer_, ms) == WAIT_OBJECT_0;
  }

 private:
  HANDLE timer_;
};

class Win32Clock final : public Clock {
 public:
  std::int64_t monotonic_ns() override { return qpc_ns(); }

  std::int64_t wall_ns() override {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    std::uint64_t v = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return filetime_to_unix_ns(v);
  }

  bool sleep_ns(std::int64_t ns, std::stop_token stop) override {
    return sleep_until_ns(monotonic_ns() + (ns > 0 ? ns : 0), stop);
  }

  bool sleep_until_ns(std::int64_t deadline_ns, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      if (stop.stop_requested()) return false;
      std::int64_t left = deadline_ns - monotonic_ns();
      if (left <= 0) return true;
      cv.wait_for(lock, stop, std::chrono::nanoseconds(left), [] { return false; });
    }
  }

  WinError high_resolution_sleep_ns(std::int64_t ns) override {
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
    constexpr DWORD kHighResolution = 0x00000002;
#else
    constexpr DWORD kHighResolution = CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
#endif
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS);
    if (timer == nullptr) return GetLastError();
    // A negative due time is relative, in 100 ns units; round up so the sleep
    // never ends early.
    LARGE_INTEGER due;
    due.QuadPart = -((ns > 0 ? ns : 0) + 99) / 100;
    WinError result = err::success;
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      result = GetLastError();
    } else if (WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) {
      result = GetLastError();
    }
    CloseHandle(timer);
    return result;
  }

  TimerHandle create_timer(std::int64_t due_ns, std::function<void()> callback) override {
    auto t = std::make_shared<QueueTimer>();
    t->callback = std::move(callback);
    DWORD due_ms = due_ns <= 0 ? 0 : static_cast<DWORD>((due_ns + 999999) / 1000000);
    if (!CreateTimerQueueTimer(&t->timer, nullptr, &QueueTimer::fire, t.get(), due_ms, 0,
                               WT_EXECUTEDEFAULT | WT_EXECUTEONLYONCE)) {
      return TimerHandle();
    }
    return TimerHandle(std::move(t));
  }

  Result<std::unique_ptr<WaitableTimer>> create_waitable_timer() override {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    if (timer == nullptr) return Result<std::unique_ptr<WaitableTimer>>::failure(GetLastError());
    return Result<std::unique_ptr<WaitableTimer>>::success(std::make_unique<Win32WaitableTimer>(timer));
  }

  WinError wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t undesired,
                           std::int64_t timeout_ns) override {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    // Whole milliseconds, rounded up so the wait never ends before its time.
    DWORD ms = INFINITE;
    if (timeout_ns >= 0)
      ms = static_cast<DWORD>(std::min<std::int64_t>((timeout_ns + 999'999) / 1'000'000, INFINITE - 1));
    auto* address = const_cast<std::atomic<std::uint32_t>*>(&word);
    if (WaitOnAddress(address, &undesired, sizeof undesired, ms)) return err::success;
    return GetLastError();
  }

  void wake_by_address_all(const std::atomic<std::uint32_t>& word) override {
    WakeByAddressAll(const_cast<std::atomic<std::uint32_t>*>(&word));
  }

  Result<std::int32_t> local_utc_offset_minutes(std::int64_t unix_ns) override {
    std::uint64_t ticks = unix_ns_to_filetime(unix_ns);
    FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc_st, local_st;
    FILETIME local;
    if (!FileTimeToSystemTime(&utc, &utc_st) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc_st, &local_st) ||
        !SystemTimeToFileTime(&local_st, &local))
      return Result<std::int32_t>::failure(GetLastError());
    std::uint64_t local_ticks =
        (static_cast<std::uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
    std::int64_t diff = static_cast<std::int64_t>(local_ticks) - static_cast<std::int64_t>(ticks);
    // Whole minutes: the local time's milliseconds equal the UTC ones.
    return Result<std::int32_t>::success(static_cast<std::int32_t>(diff / 600000000));
  }

  std::uint32_t time_increment() override {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) return 156250;
    return increment;
  }
};

}  // namespace

std::unique_ptr<Clock> make_clock() { return std::make_unique<Win32Clock>(); }

}  // namespace tavrin::platform::win32
