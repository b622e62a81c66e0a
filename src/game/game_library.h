// The game library: every game the user has played or added by hand, one
// entry per game, with the labels and executable names it was seen under, when
// it was first seen and last played, how many launches were recorded, the
// learning evidence of each play session, a configuration-preset record and a
// declared frame-rate target; and the honest account of what has been learned
// about each game that the listing hands out with it.
//
// The store is `game_library.json` in the data folder (or an override path),
// the user's file: read without following links and at most MAX_FILE_BYTES;
// a damaged, oversized, wrong-schema or non-finite file leaves an empty
// library with a stated reason and is renamed aside, never overwritten (while
// it cannot be set aside every save is refused); a single bad row is dropped
// and counted. Saves go through the link-safe atomic writer.
//
// Every operation but `normalize`, `display_from_exe` and `learning_state`
// holds LOCK for its whole run, the load and the save included; inside it only
// the exclusion store's lock (the manual-add check reads the user's rules) and
// the file commit lock are taken. Every answer is a copy: nothing handed out
// reaches the store. Nothing here raises for bad input: operations answer
// absent (with a logged reason), an outcome with its text, or an answer record
// with an HTTP status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/lock_order.h"
#include "learn/situation_matcher.h"

namespace tavrin::game::game_library {

using core::Json;

// --- the store --------------------------------------------------------------

inline constexpr int SCHEMA = 1;
inline constexpr std::string_view STORE_FILENAME = "game_library.json";
// A larger file is unusable and set aside like a damaged one.
inline constexpr std::size_t MAX_FILE_BYTES = 8388608;
inline constexpr int TARGET_FPS_MIN = 24;
inline constexpr int TARGET_FPS_MAX = 1000;
// The first second of the year 10000, in seconds since 1970: target choice
// tokens stay below it.
inline constexpr double TARGET_CHOICE_TIME_LIMIT = 253402300800.0;
// Removed from the end of a name (the first that matches, only one).
inline constexpr std::array<std::string_view, 5> SHIPPING_SUFFIXES = {
    "-win64-shipping", "-win32-shipping", "-wingdk-shipping", "-winarm64-shipping", "_shipping"};
// The states of a configuration-preset record.
inline constexpr std::array<std::string_view, 3> CONFIG_PRESET_STATES = {"applied", "restored",
                                                                         "backup_only"};

using LibraryLock = core::RankedRecursiveMutex<core::LockRank::game_library>;
// The one lock of the library.
extern LibraryLock LOCK;

// What the last load found.
enum class LoadState {
  no_file,       // nothing at the store path: an empty library, and fine
  loaded,        // every row read
  rows_dropped,  // some rows could not be read and were skipped
  unusable,      // the whole file was unusable: an empty library, the file set aside
};

// The store's health. `ok`, `degraded`, `reason`, `dropped_rows` and the
// set-aside fields describe the last load until the next one; saves change
// only `write_ok`, `write_error` and `games`.
struct LibraryStoreStatus {
  LoadState state = LoadState::no_file;
  bool ok = true;                // false only when the whole file was unusable
  bool degraded = false;         // the file was unusable or some rows were dropped
  std::string path;              // the store path that was loaded
  std::optional<bool> write_ok;  // none until a save ran since the last load
  std::string reason;            // why the library looks as it does
  std::int64_t games = 0;        // entries, hidden ones included; recounted by every save
  std::int64_t dropped_rows = 0;
  // Only after an unusable file: where it went (none when that failed), and
  // why setting it aside failed, "<kind>: <message>".
  std::optional<std::string> sidelined_to;
  std::optional<std::string> sideline_error;
  // Only after a failed save, "<kind>: <message>"; gone after a good save.
  std::optional<std::string> write_error;
};
// `ok`, `degraded`, `path`, `write_ok`, `reason`, `games`, `dropped_rows`,
// then `sidelined_to` and `sideline_error` after an unusable file, then
// `write_error` after a failed save.
void to_json(Json& j, const LibraryStoreStatus& s);

// The override when set, else the data folder's "game_library.json".
std::string store_path();
// Sets the override to the absolute form of `path` (empty or none restores
// the default), drops what is loaded, and answers store_path().
// std::invalid_argument for a relative path.
std::string set_store_path(std::optional<std::string_view> path);
// Drops what is loaded and loads again; the status it leaves.
LibraryStoreStatus reload();
// The status, loading first when nothing is loaded.
LibraryStoreStatus store_status();

// The identity key of a label or executable name: trimmed, case-folded, a
// trailing ".exe" and one shipping suffix removed, every run of characters
// other than a-z and 0-9 made one blank, trimmed; none when nothing is left
// ("FortniteClient-Win64-Shipping.exe" -> "fortniteclient", "Stardew Valley"
// -> "stardew valley"). Pure.
std::optional<std::string> normalize(std::string_view text);

// The display name made from an executable name or path: its last component
// trimmed, without ".exe" and one shipping suffix, runs of "_" and "-" made
// one blank, letter case as shipped ("CS2.exe" -> "CS2"); none when empty.
std::optional<std::string> display_from_exe(std::string_view exe_name);

// --- learning state ---------------------------------------------------------

inline constexpr std::string_view NOT_STARTED = "not_started";
inline constexpr std::string_view LEARNING = "learning";
inline constexpr std::string_view LEARNED = "learned";
inline constexpr std::string_view LIMITED = "limited";
inline constexpr std::array<std::string_view, 4> LEARNING_STATES = {NOT_STARTED, LEARNING, LEARNED, LIMITED};
// The store could not be written: no learning answer.
inline constexpr std::string_view STORAGE_DEGRADED = "storage_degraded";

// What "learned" needs, the recurrence gate's own constants.
struct GateRequirements {
  int episodes;
  int sessions;
  double max_session_share;
};
inline constexpr GateRequirements GATE_REQUIREMENTS = {learn::situation_matcher::MIN_EPISODES,
                                                       learn::situation_matcher::MIN_SESSIONS,
                                                       learn::situation_matcher::MAX_SESSION_SHARE};
// {"episodes": 3, "sessions": 2, "max_session_share": 0.5}
Json gate_requirements_json();

// What the system's own readings still learn when frames cannot be captured.
inline constexpr std::string_view STILL_LEARNING_TODAY =
    "This game's average CPU, GPU and memory use across sessions";

struct CapabilityLabel {
  std::string_view capability;
  std::string_view label;
};
// The user-facing label of every frame-dependent capability, in frame
// capture's order (checked against its list where the labels are used).
inline constexpr std::array<CapabilityLabel, 6> FRAME_CAPABILITY_LABELS = {{
    {"frame_events.single_hitch", "Individual stutters, and when they happen"},
    {"frame_events.sustained_degradation", "Sustained slowdowns during play"},
    {"frame_events.loading_transition", "Loading transitions"},
    {"frame_shape_features", "The shape of this game's pacing"},
    {"frame_metrics", "Frame-time baselines, averages and 1% lows"},
    {"improvement_validation", "Whether a change measurably improved anything"},
}};

// The learning state of a stored entry (a row of the document), with what
// the caller knows live about why evidence can or cannot be gathered (an
// evidence capability: `game_key`, `collection_limit`, `frame_limit`,
// `frame_blockers`, `capture_mode`, `capture_reason`, `detected`,
// `evaluated_at`, `tier`, `storage_ok`, all optional; anything but an object
// is no capability). Fields in order: `state`, `label`, `detail`,
// `evidence_stage` (learning and learned only), `episodes`, `sessions`,
// `largest_session_share`, `progress`, `progress_basis`, `sessions_observed`,
// `needs`, `blocking`, `gate`, and `limit` where a capability sets one. An
// absent reading is null, never 0. Pure: takes no lock.
Json learning_state(const Json& entry, const Json& capability = Json());

// --- operations -------------------------------------------------------------

// A public entry (`GameLibraryEntry`), a copy made for each answer: `key`,
// `name` (the key when there is none), `name_is_derived`, `exe`, `exe_path`,
// `first_seen`, `last_played`, `session_count` (launches recorded), `hidden`,
// `aliases`, `learning`, `config_preset`, `target_fps`. The stored `exe_key`,
// `manually_added`, `evidence` and `target_fps_updated_at` are never handed out.

// Records one detected launch under a label and/or an executable path (an
// empty text counts as none); the process id only goes into the log line.
// The entry, or none (logged) when there was nothing to record under. A
// failed save is left to the store status.
std::optional<Json> record_launch(std::optional<std::string_view> game_name,
                                  std::optional<std::string_view> exe_path = std::nullopt,
                                  std::optional<std::uint32_t> pid = std::nullopt);

// Records the qualifying episode count of one committed play session,
// replacing what that session recorded before. `episodes` converts as a
// whole number (a real number truncated toward zero, decimal digits in a
// text); none (logged) for no game, no session id, or a count that is not a
// whole number or is negative.
std::optional<Json> record_evidence(std::optional<std::string_view> game_name,
                                    std::optional<std::string_view> session_id, const Json& episodes = 1,
                                    std::optional<std::string_view> exe_path = std::nullopt);

// The entries, hidden ones only when asked: played games first, latest play
// first, then the never-played, equal times in store order. Each game's
// learning state uses `capabilities[key]`, else the first of its aliases that
// the map holds, else the machine-wide `capability`.
std::vector<Json> library(bool include_hidden = false, const Json& capability = Json(),
                          const Json& capabilities = Json());

// The entry found under a label, executable name or path, or none.
std::optional<Json> get(std::string_view game, const Json& capability = Json());

// The declared frame-pacing target of a game; none when unset or unknown.
std::optional<int> target_fps(std::string_view game);

// The executables added by hand that are visible and still admissible (each
// checked again with a fresh read of the user's exclusion rules), in store order.
std::vector<std::string> manually_added_exes();

// Why a change operation answered as it did; its text is made in one place.
enum class Outcome {
  not_in_library,
  removed,
  removed_unsaved,
  already_hidden,
  already_visible,
  hidden,
  hidden_unsaved,
  shown,
  shown_unsaved,
  preset_malformed,
  preset_saved,
  preset_unsaved,
  target_refused,
  target_set,
  target_unsaved,
};

struct Answer {
  bool done = false;  // true also when only the memory kept the change
  Outcome outcome = Outcome::not_in_library;
  std::string message;
};

Answer remove(std::string_view game);
Answer hide(std::string_view game, bool hidden = true);
Answer unhide(std::string_view game);
// Replaces the game's configuration-preset record with `info` (null clears it).
Answer record_config_preset(std::string_view game, const Json& info);
// Declares the game's target: a whole number from 24 to 1000, or null to clear.
Answer set_target_fps(std::string_view game, const Json& fps);

// Why a manual add answered as it did.
enum class AddOutcome {
  refused,           // not an admissible game executable: 400
  store_unreadable,  // the last load was not clean: 409
  save_failed,       // the library was put back as it was: 500
  added,             // 200
};

struct AddAnswer {
  AddOutcome outcome = AddOutcome::refused;
  int status = 400;
  // {ok false, message}, or {ok true, key, exe, already_present}
  Json body;
};

// Adds the executable the user chose in the desktop picker (validated there).
// The admission runs before LOCK is taken.
AddAnswer add_selected_game(std::string_view exe_path);

}  // namespace tavrin::game::game_library
