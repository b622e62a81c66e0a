// A clock that answers every call with the installed platform's clock, for
// test clocks that change one or two answers and keep the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "tavrin/platform/clock.h"

namespace tavrin::testing {

class ForwardingClock : public platform::Clock {
 public:
  explicit ForwardingClock(platform::Clock& inner) : inner_(inner) {}
  std::int64_t monotonic_ns() override { return inner_.monotonic_ns(); }
  platform::Result<std::int64_t> query_performance_frequency() override {
    return inner_.query_performance_frequency();
  }
  platform::Result<std::int64_t> query_performance_counter() override {
    return inner_.query_performance_counter();
  }
  std::int64_t wall_ns() override { return inner_.wall_ns(); }
  bool sleep_ns(std::int64_t ns, std::stop_token stop = {}) override { return inner_.sleep_ns(ns, stop); }
  platform::WinError high_resolution_sleep_ns(std::int64_t ns) override {
    return inner_.high_resolution_sleep_ns(ns);
  }
  bool sleep_until_ns(std::int64_t deadline_ns, std::stop_token stop = {}) override {
    return inner_.sleep_until_ns(deadline_ns, stop);
  }
  platform::TimerHandle create_timer(std::int64_t due_ns, std::function<void()> callback) override {
    return inner_.create_timer(due_ns, std::move(callback));
  }
  std::uint32_t time_increment() override { return inner_.time_increment(); }
  platform::Result<std::unique_ptr<platform::WaitableTimer>> create_waitable_timer() override {
    return inner_.create_waitable_timer();
  }
  platform::Result<std::int32_t> local_utc_offset_minutes(std::int64_t unix_ns) override {
    return inner_.local_utc_offset_minutes(unix_ns);
  }
  platform::WinError wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t undesired,
                                     std::int64_t timeout_ns) override {
    return inner_.wait_on_address(word, undesired, timeout_ns);
  }
  void wake_by_address_all(const std::atomic<std::uint32_t>& word) override {
    inner_.wake_by_address_all(word);
  }

 protected:
  platform::Clock& inner() { return inner_; }

 private:
  platform::Clock& inner_;
};

}  // namespace tavrin::testing
