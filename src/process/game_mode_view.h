// What process control reads of the game mode engine: the names it watches as
// games, the games it learned, and the pid of the game being played. The
// engine lives in the game library, which sits above process control, so it
// hands process control this view when it is built; until then (and in a
// program built without it) there is no engine, which reads as no registered
// game and no active game.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::process {

class GameModeView {
 public:
  virtual ~GameModeView() = default;
  // The watched game executable names: the catalogue's signatures plus the
  // games added or learned.
  virtual std::vector<std::string> game_exe_list() const = 0;
  // The names of the games the engine learned.
  virtual std::vector<std::string> learned_games() const = 0;
  // The pid of the game being played; absent while no game is active.
  virtual std::optional<std::uint32_t> active_game_pid() const = 0;
};

// Installs the engine's view (nullptr: none) and answers the one it replaces.
std::shared_ptr<const GameModeView> set_game_mode_view(std::shared_ptr<const GameModeView> view);

// The installed view; nullptr while there is no engine.
std::shared_ptr<const GameModeView> game_mode_view();

}  // namespace tavrin::process
