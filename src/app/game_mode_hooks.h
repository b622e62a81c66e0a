// The application's side of the game watcher: start-up steps 19 and 22 and
// the quit's view of the game mode engine.
#pragma once

#include "app/runtime_shutdown.h"

#include <functional>
#include <memory>

#include "learn/situation_collector.h"
#include "protect/restore_everything.h"

namespace tavrin::game::game_mode {
class GameModeEngine;
class SessionLearner;
class SituationLearner;
}  // namespace tavrin::game::game_mode
namespace tavrin::learn::learning {
class LearningEngine;
}
namespace tavrin::learn::situational {
class SituationEngine;
}

namespace tavrin::app {

// The quit's view of the engine.
class GameModeStop final : public GameModeShutdown {
 public:
  explicit GameModeStop(game::game_mode::GameModeEngine& engine) : engine_(engine) {}
  StopAnswer stop_watching() override;
  bool watcher_alive() override;
  bool frame_health_alive() override;
  bool has_suspended_apps() override;
  bool resume_suspended_apps() override;
  bool has_lowered_priorities() override;
  bool restore_lowered_priorities() override;
  bool drain_resource_learning(double timeout_s) override;
  bool resource_save_alive() override;

 private:
  game::game_mode::GameModeEngine& engine_;
};

// Restore everything's game check: running while a game runs (judged from
// the live processes, GameModeEngine::game_running_now), unknown when that
// cannot be told.
protect::restore_everything::Activity restore_game_activity(const game::game_mode::GameModeEngine& engine);

// Start-up step 19: every game the user added to the library by hand that
// is still admissible joins the watcher's game list.
void add_manual_games();

// Start-up step 22: starts the game watcher of the built engine; a refusal
// is logged and the application runs on without it.
void start_game_watcher();

// The learning engine as the game mode engine asks it: its per-game calls.
std::shared_ptr<game::game_mode::SessionLearner> session_learner(learn::learning::LearningEngine& engine);

// The collector's clocks and sources for each collection (empty: the
// platform's own).
using CollectorClocks = std::function<learn::situation_collector::CollectorRuntime()>;

// The situation engine as the game mode engine asks it: its labels, rows and
// commit, the session runtimes on the one evidence store and the continuous
// situation collector.
std::shared_ptr<game::game_mode::SituationLearner> situation_learner(
    learn::situational::SituationEngine& engine, CollectorClocks clocks = {});

}  // namespace tavrin::app
