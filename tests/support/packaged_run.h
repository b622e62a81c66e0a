// A packaged run of the program installed on the simulated PC, as the updater
// needs it: the packaged-run override, the tests' release key as the only key,
// the program at C:\Program Files\Tavrin\tavrin.exe, and a game mode engine
// of its own as the running one (none running a game). Undone in reverse.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/paths.h"
#include "game/game_mode.h"
#include "support/installed_program.h"
#include "support/update_release.h"

namespace tavrin::testing {

class PackagedRun {
 public:
  explicit PackagedRun(const std::string& sim_root) {
    core::paths::override_frozen_for_testing(true);
    hand_in_release_key();
    install_program(sim_root);
    previous_ = game::game_mode::GAME_MODE.exchange(engine_.get());
  }
  ~PackagedRun() {
    game::game_mode::GAME_MODE.store(previous_);
    hand_in_release_key(false);
    core::paths::override_frozen_for_testing(std::nullopt);
  }
  PackagedRun(const PackagedRun&) = delete;
  PackagedRun& operator=(const PackagedRun&) = delete;

  game::game_mode::GameModeEngine& engine() { return *engine_; }

 private:
  std::unique_ptr<game::game_mode::GameModeEngine> engine_ =
      std::make_unique<game::game_mode::GameModeEngine>();
  game::game_mode::GameModeEngine* previous_ = nullptr;
};

}  // namespace tavrin::testing
