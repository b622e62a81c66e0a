/*
 * Runs the same pending recovery for start-up and quit, translating its result for each;
 * exceptions are caught only on the quit's side.
 */
#include "app/game_recovery_hooks.h"

#include <exception>

#include "game/game_recovery.h"

namespace tavrin::app {

GameSettingRecovery recover_pending_game_settings() {
  const game::game_recovery::Result r = game::game_recovery::recover_pending();
  return {r.ok, r.message};
}

GameRecoveryShutdown::Result GameRecoveryAdapter::recover_pending() {
  try {
    const game::game_recovery::Result r = game::game_recovery::recover_pending();
    // Success reports blocking as false whatever r.blocking says; a failure passes r.blocking on,
    // so the quit can tell which failures must hold it.
    return {r.ok, r.message, r.ok ? std::optional<bool>(false) : std::optional<bool>(r.blocking)};
  } catch (const std::exception& e) {
    // The quit never raises: a recovery that could not even run blocks it.
    return {false, e.what(), true};
  }
}

void load_game_recovery() {
  static GameRecoveryAdapter adapter;
  update_loaded_services([](ShutdownServices& s) { s.game_recovery = &adapter; });
}

}  // namespace tavrin::app
