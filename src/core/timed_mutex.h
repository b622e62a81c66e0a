#pragma once
// A timed mutex built on std::mutex and std::condition_variable.
//
// std::timed_mutex waits through pthread_mutex_clocklock, which the
// ThreadSanitizer runtime of this toolchain does not see: a lock taken with
// try_lock_for is then reported as an unlock of an unlocked mutex. This one
// waits on a condition variable, which every sanitizer models, and meets the
// same TimedLockable requirements (std::unique_lock, try_lock_for/until).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::core {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    std::unique_lock guard(state_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(state_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(state_);
    if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(state_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex state_;
  std::condition_variable freed_;
  bool held_ = false;
};

}  // namespace tavrin::core
