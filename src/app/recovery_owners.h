// Everything restore everything needs from the subsystems above protection,
// installed by one function: the normal start-up and the headless
// "--restore-everything" worker both call it, so what the dashboard's restore
// can put back and what the uninstaller's can never drift apart.
//
// It builds the sentinel engine and installs its hooks in the change journal
// (the program's and the worker's journaled writes are the system's own, not
// drift), the registry catalog of game mode's own journal owner
// ("game_runtime"), the feature-journal owners whose records the replay
// reads (NVIDIA's driver settings and frame cap, game settings files, launch smoothness,
// startup items, the hosts file, the games' GPU preferences, the restart
// setup's Windows settings), the game settings
// replay's hooks into the presets, and learning's profile lock around the
// learned profile's update. Installing again replaces each with the same;
// nothing is started.
#pragma once

#include <string>
#include <vector>

namespace tavrin::app::recovery_owners {

// Installs every owner catalog, feature hook and replay hook.
void install();

// What is installed now, read back from each slot, in this order:
// "hooks:sentinel", "catalog:game_runtime", "feature:nvidia_settings",
// "feature:frame_cap",
// "feature:game_config", "feature:launch_smoothness", "feature:startup_items",
// "feature:hosts_file", "feature:gpu_preference", "feature:restart_setup",
// "replay:game_records", "replay:profile_lock".
// A slot that is empty is left out.
std::vector<std::string> installed();

// The same as one line for the log.
std::string installed_line();

}  // namespace tavrin::app::recovery_owners
