// The user's one privacy choice about artwork: whether cover art may be
// downloaded from the public game stores (local artwork is shown either way).
// Kept in `art_preferences.json` in the data folder as {"enabled": <bool>}.
// Without the file downloads are on; an oversized, damaged or unreadable file
// switches them off, with its error shown, until the user chooses again.
//
// The file is read once per process; afterwards only a successful write
// changes the cached choice, so asking costs one lock and a copy. One
// re-entrant lock (level 10 of the lock order, the file commit lock inside
// it) serialises the read, the write and the cached choice.
#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"

namespace tavrin::art::art_preferences {

using core::Json;

inline constexpr const char* FILE_NAME = "art_preferences.json";
inline constexpr std::size_t MAX_FILE_BYTES = 4096;

struct Status {
  bool enabled = true;
  std::optional<std::string> error;  // why the stored choice was not usable
};
// {"enabled", "error"}.
Json to_json(const Status& s);

// A copy of the cached status, reading the file first when nothing is cached.
Status status();
// status().enabled.
bool enabled();

// `value` must be a JSON boolean. Answers {"ok": true, "enabled", "error"}
// on success; {"ok": false, "message", "enabled", "error"} (the unchanged
// status) when the write failed; {"ok": false, "message": "enabled must be
// true or false"} for anything else.
Json set_enabled(const Json& value);

// Tests: forget the cached status, as a new process would.
void reset_for_testing();

}  // namespace tavrin::art::art_preferences
