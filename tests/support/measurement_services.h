// Test services for the measurement runs (the A/B test and Smart Optimize):
// no idle precondition, and the game, opt-in and administrator answers the
// test chooses; the scorer stays the test's own. Also the wait the route
// tests use for a run's worker to reach a state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "learn/measurement_services.h"

namespace tavrin::testing {

inline void stub_measurement_services(learn::measurement::Services& s, std::function<bool()> game_active,
                                      std::function<bool()> opted_in, std::function<bool()> admin) {
  s.is_game_active = [game_active = std::move(game_active)] { return std::optional<bool>(game_active()); };
  s.audit_opt_in = std::move(opted_in);
  s.is_admin = std::move(admin);
  s.require_idle_benchmark = [] {};
}

// Polls `done` for up to about twenty seconds; answers its last answer.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace tavrin::testing
