// Test services for the measurement runs (the A/B test and Smart Optimize):
// no idle precondition, and the game, opt-in and administrator answers the
// test chooses; the scorer stays the test's own. Also the wait the route
// tests use for a run's worker to reach a state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "capture/fps_scorer.h"
#include "core/json_text.h"
#include "learn/evidence_context.h"
#include "learn/measurement_services.h"

namespace tavrin::testing {

inline void stub_measurement_services(learn::measurement::Services& s, std::function<bool()> game_active,
                                      std::function<bool()> opted_in, std::function<bool()> admin) {
  s.is_game_active = [game_active = std::move(game_active)] { return std::optional<bool>(game_active()); };
  s.audit_opt_in = std::move(opted_in);
  s.is_admin = std::move(admin);
  s.require_idle_benchmark = [] {};
}

// The game process both frame-metric tests play: its capture target.
inline core::Json played_game_target() {
  return core::Json{
      {"pid", 4242}, {"created", 1700000000.5}, {"name", "game.exe"}, {"path", "C:\\g\\game.exe"}};
}

// Installs an evidence context of one ready play session ("play-1") of
// `target` with a declared target of 144 fps; answers the sources it
// replaced, for the test to put back.
inline std::shared_ptr<const learn::evidence_context::Sources> install_play_session_context(
    const core::Json& target) {
  auto sources = std::make_shared<learn::evidence_context::Sources>();
  sources->active_evidence_context = [target] {
    return core::Json{{"key", "ctx-abc"},   {"partial", false}, {"reason", nullptr},
                      {"game", "game.exe"}, {"target", target}, {"session_id", "play-1"}};
  };
  sources->play_session_id = [] { return std::optional<std::string>("play-1"); };
  sources->target_fps = [](const std::string&) { return std::optional<int>(144); };
  return learn::evidence_context::set_sources(sources);
}

// A frame scorer whose every reading is `score()` frames per second, each a
// complete qualified window of that play session.
inline capture::fps_scorer::Choice scripted_frame_choice(std::function<double()> score,
                                                         const core::Json& target) {
  auto last = std::make_shared<core::Json>();
  capture::fps_scorer::Choice c;
  c.metric = "fps";
  c.meta = core::Json{{"target_fps", 144}};
  c.score.call = [score = std::move(score), last, target] {
    const double fps = score();
    *last = core::Json{{"qualification_version", 1},
                       {"collection_complete", true},
                       {"completion_state", "complete"},
                       {"capture_id", "cap"},
                       {"start_ts", 1.0},
                       {"end_ts", 16.0},
                       {"target", target},
                       {"session_id", "play-1"},
                       {"fps_p1", fps},
                       {"fps_avg", fps * 1.2},
                       {"fps_p1_integral", fps},
                       {"frametime_p99_ms", 8.0},
                       {"stutter_per_min", 0.0},
                       {"longest_over_budget_ms", 0.0}};
    return fps;
  };
  c.vector_fn = [last] { return std::optional<core::Json>(*last); };
  return c;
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
