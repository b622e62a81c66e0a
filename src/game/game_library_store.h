// The game library's store as its operations use it: the loaded document,
// the identity rules (lookup, resolution and merging of entries), launcher
// rows, target choice tokens and the save. Every function here expects LOCK
// to be held. Internal to the game library's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_hook.h"
#include "game/game_library.h"

namespace tavrin::game::game_library::store {

// Logs under the library's logger.
void log(core::log_hook::Level level, std::string message);

// Wall-clock seconds since 1970.
double now_s();

// The loaded document ({"schema": 1, "games": [...]}), loading it first when
// nothing is loaded.
Json& load();
// The status of the last load and the saves since.
LibraryStoreStatus& status();
// Writes the document; false (with the status saying why) when it did not land.
bool save();

// The entries of the loaded document.
inline Json& games() { return load()["games"]; }

// The first entry, in store order, whose aliases hold the normalised last
// path component of `game` or its normalised whole text.
std::optional<std::size_t> lookup(const Json& entries, std::string_view game);

struct Resolved {
  std::size_t index = 0;
  bool created = false;
};
// The entry of a launch under a label and/or an executable path, created when
// none is found, merging a row found by the label into the one found by the
// executable; its aliases, executable and name updated. A created entry may
// have no key (null): the caller removes it again.
Resolved resolve_or_create(std::optional<std::string_view> game_name,
                           std::optional<std::string_view> exe_path);

// A launcher or helper wearing a game's row: its executable is one of the
// exact launcher names and the row has no identity of its own.
bool helper_entry(const Json& entry);

// A valid target (a whole number from 24 to 1000, never a truth value or a
// real number) as itself; anything else null.
Json coerce_target(const Json& value);
// A configuration-preset record with its fields in order, or null for a value
// that is no record.
Json coerce_config_preset(const Json& value);

// The ordered token of an entry's last explicit target choice, if any.
std::optional<double> target_choice_time(const Json& entry);
// A new token, strictly above every stored one; rebases the stored tokens to
// ranks when the next would reach the limit.
double next_target_choice_time(Json& entries);

// The entry's name, or its key when it has none.
std::string name_of(const Json& entry);

// The public entry of a stored one, its learning state under `capability`.
Json public_entry(const Json& entry, const Json& capability);
// The public entries of `entries`, in their order, each under its own
// capability: `capabilities[key]`, else the first of its aliases that the map
// holds, else the machine-wide `capability`.
std::vector<Json> public_entries(const std::vector<const Json*>& entries, const Json& capability,
                                 const Json& capabilities);

}  // namespace tavrin::game::game_library::store
