// The application's two calls of game-setting recovery: start-up's step that
// finishes what a crashed run left journaled, and the quit's preparation,
// which waits while a blocking recovery fails. Both are thin adapters over
// game_recovery's recover_pending.
#pragma once

#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"

namespace tavrin::app {

// Start-up: {ok, message} of recover_pending.
GameSettingRecovery recover_pending_game_settings();

// The quit's view of game-setting recovery.
class GameRecoveryAdapter : public GameRecoveryShutdown {
 public:
  Result recover_pending() override;
};

// Records the adapter as the loaded game recovery of this process.
void load_game_recovery();

}  // namespace tavrin::app
