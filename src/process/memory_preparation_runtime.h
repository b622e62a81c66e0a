// The runtime behind requested memory preparation: it binds the game mode
// engine and a busy probe, gives the workflow its adapter (protected storage,
// boot identity, game facts, admission, candidates, pressure samples, the
// optimization lock and the trim on a held process handle), runs the one
// worker thread "MemoryPreparation" when the user asks for a preparation, and
// offers the switch, the approvals, the selection view, cancellation and the
// hooks of game mode, restore everything and shutdown.
//
// Neither loading the module nor reading its status samples counters, lists
// processes or reads files: only a request or a selection view does. A game
// launch or stutter can only stop or postpone preparation, never cause a trim.
// No operation raises to its caller.
//
// What lives above process control (the recovery catalog's boot identity, the
// launch-changes consent, the application's closing state) comes in through
// Services, handed over by the application.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "process/memory_workflow.h"

namespace tavrin::process::memory_preparation_runtime {

using Json = nlohmann::ordered_json;

inline constexpr const char* STATE_FILE = "memory_preparation.json";
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 131072;
inline constexpr const char* PREFS_FILE = "game_mode_prefs.json";
inline constexpr std::size_t MAX_PREFS_BYTES = 65536;
inline constexpr double CONFIGURE_GRACE = 30.0;
inline constexpr const char* WORKER_NAME = "MemoryPreparation";
inline constexpr const char* PERMISSION_REFUSED =
    "Memory preparation needs the active mode and the launch-changes consent.";

// The game mode engine as memory preparation uses it.
class PreparationEngine {
 public:
  virtual ~PreparationEngine() = default;
  // The engine's memory preparation facts: enabled, generation, busy,
  // watching, detection_ready, scan_complete, clock_domain, collected_at,
  // game_count, game_active.
  virtual Json memory_preparation_context() = 0;
  // Saves the trim-on-launch switch; answers {ok, preference_saved, enabled}.
  virtual Json set_memory_preparation_enabled(bool enabled) = 0;
  // The trim-on-launch switch as it stands.
  virtual Json trim_on_launch() = 0;
};

struct Services {
  // The recovery catalog's boot identity, created when missing.
  std::function<std::optional<std::string>()> boot;
  // Whether the automation consent allows launch changes.
  std::function<bool()> launch_changes;
  // The memory observation for a boot, taking a fresh sample (the shared
  // system counter query when empty).
  std::function<Json(const std::string& boot)> sample;
};
// Replaces the services; answers the previous ones.
Services set_services(Services services);

// The status view (see memory_workflow::to_json).
Json status();
// Binds the engine and the busy probe and builds a fresh workflow; refused
// while a worker is starting or alive.
Json configure(std::shared_ptr<PreparationEngine> engine, std::function<Json()> busy = {});
Json request_preparation();
Json set_enabled(const Json& enabled);
Json approve_application(const std::string& path, const Json& approved);
Json available_applications();
Json cancel(const std::string& reason = "Preparation was cancelled.");
Json note_game_activity(const std::string& trigger);
// {ok, preference_saved, enabled, busy}, or ok false with a reason.
Json disable_for_restore();
// Cancels and waits up to `timeout` (0 to 2 s) for the worker: true when no
// worker is starting or alive.
bool prepare_shutdown(double timeout = 1.0);
// Whether a worker is starting or alive.
bool worker_busy();

// Forgets the engine, the workflow and the services (tests); waits for a worker.
void reset();

}  // namespace tavrin::process::memory_preparation_runtime
