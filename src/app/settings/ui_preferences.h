// The dashboard's appearance and walkthrough state, kept on the server side so
// that it does not depend on the web view's browser profile: the colour theme
// and how far the player has come through the first-run walkthrough. Nothing
// else is kept here (no browser data, permissions, tokens or work ids).
//
// The store "ui_preferences.json" is an object of exactly `schema` (1),
// `theme` and `journey`, at most 2048 bytes: in the administrator-only state
// folder when the process is elevated, in the data folder otherwise. A
// missing, oversized, unreadable or malformed store gives the defaults (and
// is left in place); every snapshot and update reads it again.
//
// One re-entrant module lock serialises snapshot and update, so a patch is
// read, merged and written as one step. Nothing is done when the module is
// loaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace tavrin::app::ui_preferences {

inline constexpr std::string_view STORE_NAME = "ui_preferences.json";
inline constexpr std::size_t LIMIT = 2048;
inline constexpr int SCHEMA = 1;
inline constexpr std::string_view API_PATH = "/api/ui/preferences";
inline constexpr int kLastStep = 7;

inline constexpr std::string_view kInvalid = "invalid_preferences";
inline constexpr std::string_view kNotSaved = "preferences_not_saved";
inline constexpr std::string_view kInvalidMessage = "Choose Night or Day, or a valid walkthrough step.";
inline constexpr std::string_view kNotSavedMessage =
    "This choice applies to this window. Tavrin could not save it for next time.";

struct Preferences {
  std::string theme = "night";  // "night" or "day"
  int step = 0;                 // of the walkthrough, 0 to 7
  bool done = false;            // the walkthrough is finished
};
// {"theme": ..., "journey": {"step": ..., "done": ...}}
core::Json to_json(const Preferences& p);

// Whether `changes` is a patch: a non-empty object of `theme` ("night" or
// "day") and/or a complete `journey` ({"step": integer 0-7, "done": boolean}),
// nothing else.
bool valid_patch(const core::Json& changes);

// The stored preferences, or the defaults when there is no valid store.
// Never throws.
Preferences snapshot();

struct UpdateResult {
  bool ok = false;
  bool persisted = false;
  std::optional<Preferences> preferences;  // the new record, or the one before a failed write
  std::string reason;                      // "" when ok
  std::string message;                     // "" when ok
};
// {"ok", "persisted", then "reason", "preferences" and "message" when present}.
core::Json to_json(const UpdateResult& r);

// Applies one patch: invalid (nothing read or written), not saved (the
// record as it was) or saved (the new record, answered only after the write
// landed). Never throws.
UpdateResult update(const core::Json& changes);

}  // namespace tavrin::app::ui_preferences
