// The start-up re-apply of the learned profile: once, on a thread of its own,
// after a restart, put back the measured winners of a profile this program
// left applied, under every gate automatic changes must pass, holding the
// admission lock from the last test through the writes.
//
// Only a profile the protected recovery store names as applied counts: the
// profile file sits in the data folder, which the user's own programs can
// write, and must not start changes at every start on its own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tavrin::app::learned_profile {

// What the re-apply reads of the rest of the system; an empty member takes
// the process's own (rights, mode manager, consent store, game mode engine,
// shutdown gate, the profile store's apply with the module table and LEARNING).
struct ReapplyServices {
  std::function<bool()> is_admin;
  std::function<bool()> auto_mutations_allowed;
  std::function<std::string()> mode;
  std::function<bool(const std::string& part)> allowed;
  std::function<bool()> is_game_active;
  std::function<bool()> is_closing;
  std::function<core::Json()> apply;
};

// Runs the re-apply on the calling thread. Never raises.
void reapply_learned_profile(const std::string& reason, const ReapplyServices& services = {});

// Starts the re-apply with the reason "startup" on a detached thread.
void start_learned_profile_reapply();
// Waits for the start-up re-apply to end (the program's orderly end).
void join_learned_profile_reapply();

}  // namespace tavrin::app::learned_profile
