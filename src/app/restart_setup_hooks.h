// The application's side of the restart setup: what its runtime reads of the
// running application (the shutdown gate, the automation consent, the
// benchmark slot and the game mode engine), its start-up steps, and restore
// everything's opt-out and closing note.
#pragma once

#include <functional>

#include "core/json_text.h"
#include "protect/restart_setup_runtime.h"

namespace tavrin::app {

// Records the runtime's opt-out and closing note with restore everything's
// collaborators (the program's start-up and the headless worker). Safe to
// call again.
void load_restart_setup();

// The running application as the runtime reads it.
protect::restart_setup_runtime::Application restart_setup_application();

// Start-up step 20: initialises the runtime with the application and
// `publish`, which pushes `restart_setup` to every dashboard.
void initialize_restart_setup(std::function<void(const core::Json&)> publish);

// Start-up step 21: the runtime's game-event listener, after the sentinel's.
// Without a built game mode engine nothing is registered.
void register_restart_setup_listener();

}  // namespace tavrin::app
