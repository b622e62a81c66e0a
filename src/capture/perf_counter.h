// The high-resolution performance counter the micro-benchmarks time on:
// counts, and seconds between two counts. Fails loudly: an instrument whose
// clock cannot be read has no figure to give.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::capture {

struct PerfCounter {
  std::int64_t frequency = 0;

  PerfCounter() {
    const auto f = platform::clock().query_performance_frequency();
    if (!f.ok() || f.value <= 0)
      throw std::runtime_error("QueryPerformanceFrequency failed: " + std::to_string(f.error));
    frequency = f.value;
  }
  std::int64_t now() const {
    const auto c = platform::clock().query_performance_counter();
    if (!c.ok()) throw std::runtime_error("QueryPerformanceCounter failed: " + std::to_string(c.error));
    return c.value;
  }
  double seconds(std::int64_t from, std::int64_t to) const {
    return static_cast<double>(to - from) / static_cast<double>(frequency);
  }
  double ms(std::int64_t counts) const {
    return static_cast<double>(counts) * 1000.0 / static_cast<double>(frequency);
  }
};

}  // namespace tavrin::capture
