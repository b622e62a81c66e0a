// The application's game-event listener and its workers. Every game event is
// pushed to the dashboard as `game_event` {type, data}; a launch starts a
// worker that records the game in the library and queues its artwork; a
// committed play session starts one that records the session as learning
// evidence and one that applies a supported title's configuration preset now
// that the game has closed. The listener runs on the game watcher's thread and
// does no store write, process inspection or artwork work there (except, while
// the application closes, the session's evidence). Workers are threads of
// their own, one per event, never joined; each catches and logs every failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::game::game_mode {
class GameModeEngine;
}

namespace tavrin::app::game_events {

// What the listener and the workers ask of the rest of the application; each
// empty member falls back to the real one (the live pushes' sink has none: no
// push is made without one).
struct Services {
  std::function<void(std::string_view type, const core::Json& data)> push_game_event;
  std::function<std::optional<std::uint32_t>()> active_game_pid;
  std::function<bool()> is_closing;
  std::function<bool()> auto_mutations_allowed;
  std::function<bool(std::string_view part)> part_allowed;
};
// Replaces the services (tests, and the entry once the pushes exist).
void set_services(Services services);

// The listener: registered first among the game-event listeners.
void game_event_callback(std::string_view kind, const core::Json& data);
// Start-up's registration of the listener on the engine.
void register_game_event_callback(game::game_mode::GameModeEngine& engine);

// The workers; nothing but the listener calls them (tests call them directly).
void library_launch_worker(const std::string& label);
// A running game other than the one followed ({name, pid, label}): recorded
// as a launch under its label (its executable's name where the label says
// nothing), with the process's image path.
void library_running_worker(const core::Json& data);
void library_evidence_worker(const core::Json& data);
void config_preset_worker(const core::Json& data);
// The preset decision for one played game; the caller holds CONFIG_PRESET_LOCK.
void config_preset_decide(const std::string& game, const core::Json& entry, const std::string& title,
                          const std::string& label, const std::string& name);

// Tests: waits until no worker thread started by the listener runs.
void wait_for_workers_for_testing();

}  // namespace tavrin::app::game_events
