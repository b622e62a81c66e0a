// The sentinel engine as the application uses it: built once, its hooks
// installed in the change journal (so every journaled write of this process
// is the system's own, not drift), and its adapters for the mode transition
// and the quit. The program's start-up and every headless worker install it
// through the one registration of recovery owners (app/recovery_owners.h).
#pragma once

#include "app/routes/mode_api.h"
#include "app/runtime_shutdown.h"

namespace tavrin::app::sentinel_hooks {

// Builds the engine (once per process), installs its journal hooks, makes it
// the mode transition's engine and records its quit adapter. Installing again
// installs the same.
void install();

// The runtime start-up's sentinel step: the engine's game-event listener on
// the game mode engine (the frame-rate history of committed sessions) and its
// refresh signal to the auto-restorer's flap reset. Throws when the game mode
// engine is not built or a registration is refused.
void register_runtime_hooks();

// Whether the change journal's hooks are the engine's.
bool journal_hooks_installed();

// The engine as the mode transition starts, stops and reads it (built on
// first use).
mode_api::SentinelEngineService& engine_service();

// The engine as the quit's preparation stops it: stop(2.0).
StoppableWorker& engine_shutdown();

}  // namespace tavrin::app::sentinel_hooks
