// The application's side of the game watcher.
#include "app/game_mode_hooks.h"

#include "core/log_hook.h"
#include "game/game_library.h"
#include "game/game_mode.h"

namespace tavrin::app {

StopAnswer GameModeStop::stop_watching() {
  const game::game_mode::WatchAnswer a = engine_.stop_watching();
  return {a.ok, a.message};
}

bool GameModeStop::watcher_alive() { return engine_.watcher_alive(); }

bool GameModeStop::has_lowered_priorities() { return engine_.probalance_active() > 0; }

bool GameModeStop::restore_lowered_priorities() {
  try {
    return engine_.restore_probalance();
  } catch (...) {
    // The entries stay; the preparation asks again.
    return false;
  }
}

void add_manual_games() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  if (!engine) return;
  // The library re-checks each name against a fresh read of the exclusion
  // rules; the engine refuses unsafe and protected names once more.
  for (const std::string& exe : game::game_library::manually_added_exes()) engine->add_game(exe);
}

void start_game_watcher() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  if (!engine) return;
  const game::game_mode::WatchAnswer a = engine->start_watching();
  if (!a.ok)
    core::log_hook::emit(core::log_hook::Level::warning, "game_mode",
                         "Game watcher not started: " + a.message);
}

}  // namespace tavrin::app
