// Runs a call that waits on the platform clock with the sim's clock on manual
// time, moved on by a step each time a thread sleeps, so a wait of minutes on
// the clock takes moments of real time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "tavrin/platform/sim/time_control.h"

namespace tavrin::testing {

// `each(step)` runs before every move (step counts from 0).
inline void with_moving_clock(const std::function<void()>& body, const std::function<void(int)>& each = {},
                              std::chrono::milliseconds step_by = std::chrono::milliseconds(100)) {
  auto& control = platform::sim::clock_control();
  control.set_manual(true);
  std::atomic<bool> done{false};
  std::thread pump([&] {
    for (int step = 0; !done.load();) {
      const std::uint64_t ended = control.sleeps_ended();
      if (!control.wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;
      if (each) each(step);
      ++step;
      control.advance(step_by);
      (void)control.wait_for_sleeps_ended(ended + 1, std::chrono::seconds(1));
    }
  });
  struct Stop {
    std::atomic<bool>& done;
    std::thread& pump;
    ~Stop() {
      done = true;
      pump.join();
      platform::sim::clock_control().set_manual(false);
    }
  } stop{done, pump};
  body();
}

}  // namespace tavrin::testing
