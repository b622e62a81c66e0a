// One restart prompt for both the restart setup and Smart Optimize: the
// setup's status with Smart Optimize's pending restart added, and the one
// restart choice that answers both.
#pragma once

#include "core/json_text.h"
#include "protect/restart_setup_runtime.h"

namespace tavrin::protect::restart_choice {

using core::Json;

inline constexpr const char* kChanged = "The pending restart changed. Check Settings.";
inline constexpr const char* kAlreadyRequested = "A restart has already been requested. Save your work.";
inline constexpr const char* kNotNow = "Finish the game and measurements before restarting.";
inline constexpr const char* kSavedForLater = "Saved for later.";

// A deep copy of `setup`; when Smart's `restart_required` is true, a pending
// restart with one item per Smart result waiting for it, and `can_restart`
// only while `application` is known and idle.
Json merge(const Json& setup, const Json& smart, const restart_setup_runtime::Application* application);

// The one restart choice ("now" or "later") while Smart Optimize waits for a
// restart: {ok, message?, status} or {ok: false, message}.
Json choose(const Json& choice);

}  // namespace tavrin::protect::restart_choice
