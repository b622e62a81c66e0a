// The per-game GPU preference: on a hybrid laptop where a running game was
// seen rendering only on the integrated GPU, the player can ask Windows to
// give that game the high-performance GPU next time it starts.
//
// Two steps. `observe` proves, from three GPU engine samples of the game's own
// process and the adapters' hybrid flags, that the game runs its 3D work only
// on an integrated adapter while a discrete one exists, and holds one
// observation in memory (never accepted from a request) for 120 s. A confirmed
// `apply` naming that observation writes the preference through the feature
// journal (owner "gpu_preference", one key per executable path), which records
// the exact prior state first, so this module's `restore` and restore
// everything put back exactly what stood before. The vendor, the display cable
// or a configured preference alone never justify a change.
//
// The setting: under HKCU Software\Microsoft\DirectX\UserGpuPreferences, one
// REG_SZ value per executable, named by its full path, holding a
// ";"-separated token list. Only the GpuPreference token is this module's;
// every other token is kept as written.
//
// The held observation and its counter are guarded by the change admission
// lock. `observe` holds it only at its start and end (the sampling, about
// 1.5 s, runs outside it, on the caller's thread); `apply` and `restore` hold
// it for their whole run, the journal's lock inside it. Nothing here starts a
// thread; every operation answers a record and never raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/change_journal.h"
#include "core/json_text.h"

namespace tavrin::gpu::gpu_preference {

using core::Json;

inline constexpr const char* OWNER = "gpu_preference";
inline constexpr const char* PREFERENCES_KEY = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr const char* QUERY_NAME = "gpu-preference";
inline constexpr const char* HIGH_PERFORMANCE = "2";
inline constexpr double OBSERVATION_MAX_AGE_S = 120.0;
inline constexpr double SAMPLE_INTERVAL_S = 0.5;
inline constexpr int SAMPLES = 3;
inline constexpr std::size_t MAX_EXE_CHARS = 32760;
inline constexpr std::size_t MAX_VALUE_CHARS = 65536;
inline constexpr std::size_t MAX_TOKEN_CHARS = 32;

// How an operation ended; each has one sentence, rendered in one place.
enum class Why : std::uint8_t {
  laptop_required,       // "A running game on a hybrid laptop is required"
  not_identified,        // "The running game could not be safely identified"
  not_observed,          // "No complete, exclusive integrated-GPU activity was observed for this game"
  changed_during_check,  // "The game or graphics adapters changed during the check"
  superseded,            // "Another GPU check started. Use the latest observation."
  observed,              // "This game showed integrated-GPU 3D activity in three samples. ..."
  confirm_first,         // "Confirm the change first."
  not_admitted,          // "New changes are not available. ..."
  check_again,           // "Run the game GPU check again before applying."
  state_changed,         // "The observed game or adapter state changed. Check again."
  saved,                 // "High-performance preference saved. ..."
  admin_required,        // "Administrator rights are needed to read the protected recovery record."
  nothing_to_restore,    // "No game GPU preferences to restore."
  restored,              // "Prior game GPU preferences restored."
};
std::string_view message(Why why);

// The executable path rule: at most 32760 characters, no NUL, a drive letter,
// ":" and "\" first, ".exe" last in any case, normalised (no "." or ".."
// parts, no doubled or forward slashes) and no : * ? " < > | after the first
// two characters.
bool valid_exe(std::string_view path);

// A UserGpuPreferences value as read: absent, or its type and its text.
// `readable` false: the read itself failed, or the data is no text a REG_SZ
// can hold (a NUL inside it, an odd byte count, an unpaired surrogate).
struct ValueRead {
  bool readable = true;
  bool exists = false;
  std::uint32_t type = 0;
  std::string text;
};
ValueRead read_value(const std::string& exe);

// The token state of a read ({"state": "value", "value": text} or {"state":
// "absent"}), nullopt when unreadable: a failed read, a value that is not
// REG_SZ, longer than 65536 characters or holding a NUL, more than one
// GpuPreference token, or one whose value is longer than 32 characters or
// holds "=". `detail` receives {exists, text, type} of a readable value.
std::optional<Json> token_state(const ValueRead& read, Json* detail = nullptr);

// What writing `target` over the value `current` makes of it: write `text`,
// delete the value, leave it as it is, or refuse with `error`. `detail` is the
// recorded detail of a restore (the prior's), nullopt otherwise.
struct TokenEdit {
  enum class Kind : std::uint8_t { write, remove, keep, refuse } kind = Kind::keep;
  std::string text;
  std::string error;
};
TokenEdit edit_token(const ValueRead& current, const Json& target, const std::optional<Json>& detail);

// The journal resource of one executable's token: the reader keeps the
// detail of its last read and watches the registry value; the writer takes a
// detail. std::invalid_argument "Invalid executable record" for a path that
// breaks the rule.
core::change_journal::OwnedResource resource(const std::string& exe);
// A resource for each recorded key that passes the path rule (the others stay
// recorded and are reported as not restorable).
core::change_journal::ResourceMap owned_resources(const Json& entries);
// Registers the owner's hooks with the feature journal (idempotent).
void register_feature_owner();

// The answer of `observe`.
struct Observation {
  bool ok = false;
  bool can_apply = false;
  std::string observation_id;  // on success
  std::string game;            // on success: the image's file name
  Why why = Why::laptop_required;
  std::string error;  // the text of a process or counter error, replacing the sentence
};
void to_json(Json& j, const Observation& o);

// {ok, message} and, when new changes are withheld, reason "not_admitted".
struct Answer {
  bool ok = false;
  std::optional<Why> why;
  std::string text;  // the journal's own sentence, or an error's text, when `why` is absent
};
void to_json(Json& j, const Answer& a);

// Observes the game process `pid` whose creation time the game mode engine
// recorded as `created` (seconds since 1970).
Observation observe(const Json& pid, const Json& created);
// Writes the high-performance preference for the observed game: only with
// `confirmed` exactly true and the id of the held observation.
Answer apply(const Json& confirmed = false, const Json& observation_id = nullptr);
// Puts back every recorded preference (newest first), leaving one that was
// changed since.
Answer restore();

// Drops the held observation and zeroes the counter (tests run many machines
// in one process).
void reset_for_testing();

}  // namespace tavrin::gpu::gpu_preference
