// A clock on which every sleep returns at once, having moved the monotonic
// time on by its length: a probe that waits on the clock (connect times,
// pauses between attempts, receive deadlines) runs through in no real time,
// and its times are exactly the modelled ones. Installed for a scope in place
// of the platform's clock; everything else is the platform clock's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "support/forwarding_clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::testing {

class SteppingClock final : public ForwardingClock {
 public:
  using ForwardingClock::ForwardingClock;
  std::int64_t monotonic_ns() override { return now_.load(); }
  bool sleep_ns(std::int64_t ns, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    if (ns > 0) now_ += ns;
    return true;
  }
  bool sleep_until_ns(std::int64_t deadline_ns, std::stop_token stop = {}) override {
    return sleep_ns(deadline_ns - now_.load(), stop);
  }
  platform::WinError high_resolution_sleep_ns(std::int64_t ns) override {
    sleep_ns(ns);
    return 0;
  }
  // The total time slept so far.
  std::int64_t elapsed_ns() const { return now_.load() - kStart; }

 private:
  static constexpr std::int64_t kStart = 1'000'000'000'000;
  std::atomic<std::int64_t> now_{kStart};
};

// Puts a SteppingClock in place of the platform's clock for its lifetime.
class ScopedSteppingClock {
 public:
  ScopedSteppingClock() : inner_(std::move(platform::current().clock)) {
    auto c = std::make_unique<SteppingClock>(*inner_);
    clock_ = c.get();
    platform::current().clock = std::move(c);
  }
  ~ScopedSteppingClock() { platform::current().clock = std::move(inner_); }
  ScopedSteppingClock(const ScopedSteppingClock&) = delete;
  ScopedSteppingClock& operator=(const ScopedSteppingClock&) = delete;
  SteppingClock& clock() { return *clock_; }

 private:
  std::unique_ptr<platform::Clock> inner_;
  SteppingClock* clock_ = nullptr;
};

}  // namespace tavrin::testing
