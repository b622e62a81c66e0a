// A stand-in for the game mode engine as process control reads it: the
// watched and learned game names and the active game, set by the test, and
// installed for the lifetime of the object. Header only, for the test
// programs that link process control.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/game_mode_view.h"

namespace tavrin::testing {

class FakeGameMode : public process::GameModeView {
 public:
  std::vector<std::string> game_exe_list() const override { return games; }
  std::vector<std::string> learned_games() const override { return learned; }
  std::optional<std::uint32_t> active_game_pid() const override { return active_pid; }

  std::vector<std::string> games;
  std::vector<std::string> learned;
  std::optional<std::uint32_t> active_pid;
};

// Installs a FakeGameMode while it lives, and puts back what stood before.
class InstalledGameMode {
 public:
  InstalledGameMode()
      : engine_(std::make_shared<FakeGameMode>()), previous_(process::set_game_mode_view(engine_)) {}
  ~InstalledGameMode() { process::set_game_mode_view(std::move(previous_)); }
  InstalledGameMode(const InstalledGameMode&) = delete;
  InstalledGameMode& operator=(const InstalledGameMode&) = delete;

  // The engine the view reads; the test changes its fields.
  FakeGameMode& operator*() { return *engine_; }
  FakeGameMode* operator->() { return engine_.get(); }

 private:
  std::shared_ptr<FakeGameMode> engine_;
  std::shared_ptr<const process::GameModeView> previous_;
};

}  // namespace tavrin::testing
