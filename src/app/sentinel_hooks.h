// The sentinel engine and its auto-restorer as the application uses them:
// built once, the engine's hooks installed in the change journal (so every
// journaled write of this process is the system's own, not drift), the
// restorer given the shutdown gate's closing probe, and their adapters for the
// mode transition and the quit (the restorer stops before the engine). The program's start-up and every
// headless worker install it through the one registration of recovery owners (app/recovery_owners.h).
#pragma once

#include "app/routes/mode_api.h"
#include "app/runtime_shutdown.h"

namespace tavrin::app::sentinel_hooks {

// Builds the engine and the restorer (once per process), installs the
// engine's journal hooks, makes both the mode transition's workers and
// records their quit adapters. Installing again installs the same.
void install();

// The runtime start-up's sentinel step: the engine's game-event listener on
// the game mode engine (the frame-rate history of committed sessions), its
// drift feed to the auto-restorer's queue and its refresh signal to the
// auto-restorer's flap reset. Throws when the game mode engine is not built
// or a registration is refused.
void register_runtime_hooks();

// Whether the change journal's hooks are the engine's.
bool journal_hooks_installed();

// The engine as the mode transition starts, stops and reads it (built on
// first use).
mode_api::SentinelEngineService& engine_service();

// The engine as the quit's preparation stops it: stop(2.0).
StoppableWorker& engine_shutdown();

// The auto-restorer as the mode transition starts, stops and reads it (built
// on first use).
mode_api::AutoRestorerService& restorer_service();

// The auto-restorer as the quit's preparation stops it: stop(2.0).
StoppableWorker& restorer_shutdown();

}  // namespace tavrin::app::sentinel_hooks
