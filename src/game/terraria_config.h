// The saved-settings reader of one title: Terraria's `config.json` in the
// default Windows save location (Documents\My Games\Terraria), read only.
//
// Situational learning keys what it learns on the game's configuration; for
// this title it asks `supports` and takes `prepared_context`, which touch no
// file. A readable default file cannot tell which save folder and which game
// version the running game really uses, so every answer here has `ready`
// false, whatever it is given. The strict reader `read_snapshot` and its pure
// parser `parse_snapshot` are complete, though nothing in the system calls
// the reader yet.
//
// No sentence of an answer ever holds a path or any content of the file.
// Nothing here fails towards its caller: every problem is a context record
// with its reason code. Stateless: no lock, no cache; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::game::terraria_config {

inline constexpr int ADAPTER_VERSION = 1;
// The largest file read or parsed, and the budget of the parsed document
// (values at most MAX_DEPTH deep, the root at depth 0; at most MAX_NODES values).
inline constexpr std::size_t MAX_BYTES = 65536;
inline constexpr std::size_t MAX_DEPTH = 16;
inline constexpr std::size_t MAX_NODES = 4096;
// The known-folder identifier of the user's Documents folder.
inline constexpr std::string_view DOCUMENTS_GUID = "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}";

// The presentation settings a saved file must hold, in the order answered:
// DisplayWidth and DisplayHeight (whole numbers 1 to 32768), Fullscreen,
// WindowMaximized and WindowBorderless (booleans), GraphicsQuality (0 to 3),
// BackgroundEnabled (a boolean), FrameSkipMode (0 to 2), LightingMode (0 to 3)
// and LastLaunchedVersion (1 to 2147483647). A whole number is a JSON number
// without fraction or exponent, never a boolean; keys match with their case.
extern const std::array<std::string_view, 10> REQUIRED_KEYS;

// Why an answer is what it is; each has its reason code and sentence.
enum class Reason {
  adapter_prepared,
  admission_unverified,
  unsupported_game,
  documents_unavailable,
  unsupported_location,
  missing_config,
  read_budget,
  changed_during_read,
  unreadable_config,
  invalid_json,
  missing_fields,
  // The three sentences of "unsupported_values".
  unsupported_presentation,
  unsupported_dimensions,
  unsupported_version,
};
std::string_view reason_code(Reason reason);
std::string_view reason_sentence(Reason reason);

// The context record every answer is. `configuration_digest` (SHA-256 of the
// whole document's canonical JSON, 64 lower-case hex digits) and
// `saved_settings` (the ten keys with their values, in order) are there only
// for a file that parsed.
struct SavedSettingsContext {
  Reason reason = Reason::adapter_prepared;
  std::optional<std::string> configuration_digest;
  std::optional<core::Json> saved_settings;

  bool ready() const { return false; }
  // "saved_snapshot" for a parsed file, else "partial".
  std::string_view status() const { return configuration_digest ? "saved_snapshot" : "partial"; }
};
// adapter, adapter_version, ready, status, reason_code, reason, scope and
// limitation, then configuration_digest and saved_settings when present.
core::Json to_json(const SavedSettingsContext& context);

// True only for "terraria" or "terraria.exe", case-folded: not the dedicated
// server, a modded build, a near name or a name with a path.
bool supports(std::string_view game);

// The answer without file access: "adapter_prepared".
SavedSettingsContext prepared_context();

// The answer for the bytes of a saved file: empty or over MAX_BYTES is
// "read_budget"; a document that is not strict JSON (bad UTF-8, a key
// repeated within an object case-folded, NaN or Infinity, past the budget),
// or whose root is no object, is "invalid_json"; then "missing_fields" and
// "unsupported_values"; else "admission_unverified" with the digest and the
// ten settings. A leading UTF-8 byte-order mark is dropped. Pure.
SavedSettingsContext parse_snapshot(std::string_view data);

// The answer for the saved file of the default location, read without
// following any link: Documents (from the known-folder interface; none, a
// relative or a network path is "documents_unavailable"), its "My Games" and
// "Terraria" folders (a link or no folder: "unsupported_location"), and
// "config.json" (a link or no plain file: "unreadable_config"; a size outside
// 1 to MAX_BYTES: "read_budget"), whose identity and change time must not
// move from the first look to the last ("changed_during_read"). A missing
// folder or file is "missing_config". Nothing in the system calls it yet.
SavedSettingsContext read_snapshot(std::string_view game);

}  // namespace tavrin::game::terraria_config
