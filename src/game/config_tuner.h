// Game configuration presets, the static half: the catalog of the four
// supported titles, where each title keeps its settings file and which paths
// count as that file, whether a title's game is running, which title an
// executable belongs to, and the text editors that read and change the
// catalog's settings in a settings file.
//
// Only the settings the catalog lists are read or changed, and only to the
// catalog's values. The byte-exact editor (set_setting) changes one setting
// and keeps every other byte of the file, so that changing a setting and
// putting its recorded state back gives the file's exact bytes again. The
// preset editors (edit_ini_text, edit_keyvalue_text) apply a whole map of
// changes to a text at once, the way an earlier whole-preset edit did; they
// are not byte-exact.
//
// Text: a decoded settings file is UTF-8 text. A UTF-16 file (by its
// byte-order mark) is decoded as UTF-16; every other file is read as Latin-1,
// one character per byte, so a value read and written back is the same bytes
// whatever code page the file really uses.
//
// No state and no locks: the catalog is constant and the editors work on the
// values they are given. locate, catalog_allows, game_running and
// read_config_file read live system state and may run on any thread. The
// leading-underscore names of the catalog's interface lose their underscore
// here (read_settings, set_setting, ...); restore everything and the
// situational context resolver call them too.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_owner.h"
#include "core/json_text.h"

namespace tavrin::game::config_tuner {

// The two file formats, as a spec's `format` holds them.
inline constexpr std::string_view INI = "ini";
inline constexpr std::string_view KV = "keyvalue";

// No settings file larger than this is parsed or edited.
inline constexpr std::size_t MAX_CONFIG_BYTES = 4194304;

// One title of the catalog.
struct TitleSpec {
  std::string_view id;
  std::string_view label;
  std::string_view format;                  // INI or KV
  std::optional<std::string_view> section;  // the INI section holding the keys; none for key-value files
  std::vector<std::string_view> exes;       // the game's own image names (never its launcher), lower case
  // Path patterns in order: %NAME% placeholders of the safe folder table and
  // "*" wildcards that stand for one path component.
  std::vector<std::string_view> locate;
  // Setting name and preset value text, in the order settings are changed,
  // inserted and reported.
  std::vector<std::pair<std::string_view, std::string_view>> values;
};

// The catalog, in the order fortnite, cs2, r6, apex.
extern const std::array<TitleSpec, 4> TITLES;

// The spec of title `id`, or null for an id outside the catalog.
const TitleSpec* title_spec(std::string_view id);

// ---- Settings and their states ----------------------------------------------

// The state of one catalog setting inside one file: its value text exactly as
// the file holds it, or absent (the file has no line for it). Stored as
// {"state": "value", "value": text} or {"state": "absent"}.
struct GameSettingState {
  std::optional<std::string> value;

  static GameSettingState absent() { return {}; }
  static GameSettingState of(std::string v) { return {std::move(v)}; }
  bool is_absent() const { return !value.has_value(); }
  bool operator==(const GameSettingState&) const = default;
};
core::Json to_json(const GameSettingState& state);

// Why an editor refused, each with its sentence (fault_message).
enum class EditFault {
  not_text,       // "The settings file is not a text file Tavrin can edit safely"
  undecodable,    // a UTF-16 file whose code units do not decode
  invalid_value,  // "Invalid game setting value"
  invalid_state,  // "Invalid recorded game setting state"
};
std::string_view fault_message(EditFault fault);

// An editor's refusal; nothing was changed. Callers treat not_text and
// undecodable as "cannot be read".
class EditError : public std::invalid_argument {
 public:
  explicit EditError(EditFault fault)
      : std::invalid_argument(std::string(fault_message(fault))), fault_(fault) {}
  EditFault fault() const { return fault_; }

 private:
  EditFault fault_;
};

// ---- Encoding ------------------------------------------------------------------

enum class Codec { latin1, utf16le, utf16be };

struct Decoded {
  std::string text;  // UTF-8
  Codec codec = Codec::latin1;
  std::string mark;  // the byte-order mark the file began with ("" when none)
};

// The file's text: FF FE starts UTF-16 LE and FE FF UTF-16 BE (the mark is
// removed); any other file is Latin-1 after removing a leading UTF-8 mark.
// Throws EditError: not_text for a non-UTF-16 file holding a NUL byte,
// undecodable for UTF-16 that does not decode (an odd length, a lone
// surrogate). encode(decode(raw)) gives back exactly `raw`.
Decoded decode(std::string_view raw);
// The bytes of `text` in `codec`, after `mark`. Throws EditError
// (invalid_value) for text the codec cannot encode (Latin-1 past U+00FF, or
// text that is not UTF-8).
std::string encode(std::string_view text, Codec codec, std::string_view mark);

// ---- Line operations of the byte-exact editor ----------------------------------

// The text split after every LF: each line keeps its terminator (LF, or CR LF
// whose CR stays with it); a last line without one is kept when not empty.
// Joining the lines gives the text back.
std::vector<std::string> split_lines(std::string_view text);
// The line without its final LF or CR LF.
std::string_view line_body(std::string_view line);

// The byte span [begin, end) of each group of a setting line's pattern, 1 to
// 5 (index 0 unused); groups that cannot take part are empty spans.
struct LineMatch {
  std::array<std::pair<std::size_t, std::size_t>, 6> group{};
  std::string_view text(std::string_view body, int g) const {
    return body.substr(group[g].first, group[g].second - group[g].first);
  }
};

// The value group of the title's format: 5 for INI, 4 for key-value.
int value_group(const TitleSpec& spec);

// The lines of `section`: [index of its header line, index of the next
// header line or the line count). None when no header names the section.
std::optional<std::pair<std::size_t, std::size_t>> ini_span(const std::vector<std::string>& lines,
                                                            std::string_view section);

// The first line that sets `setting` (inside its section for INI, anywhere
// for key-value files), with the match of its body.
struct FoundSetting {
  std::size_t index = 0;
  LineMatch match;
};
std::optional<FoundSetting> find_setting(const std::vector<std::string>& lines, const TitleSpec& spec,
                                         std::string_view setting);

// Inserts `text` as a new line before `pos`, terminated by `newline`; at the
// very end of text whose last line has no terminator, `newline` goes in front
// instead, so the text still ends without one and remove_line undoes it exactly.
void insert_line(std::vector<std::string>& lines, std::size_t pos, std::string_view text,
                 std::string_view newline);
// Removes line `index`; when it was the last line, had no terminator and was
// not the only one, the line now last loses the terminator an insertion gave it.
void remove_line(std::vector<std::string>& lines, std::size_t index);

// ---- Reading and changing settings ---------------------------------------------

// Each named setting's exact value text, or none when the file has no line
// for it. Throws EditError for a file decode refuses.
std::map<std::string, std::optional<std::string>> read_settings(std::string_view raw, const TitleSpec& spec,
                                                                const std::vector<std::string>& settings);

// The file's new bytes with `setting` brought to `target`, every other byte
// kept. `target` is a recorded GameSettingState: {"state": "value", "value":
// text without CR or LF (and, in key-value files, without a double quote)} or
// {"state": "absent"}. Throws EditError (invalid_value, invalid_state, or a
// refusal of decode); the input is never changed.
std::string set_setting(std::string_view raw, const TitleSpec& spec, std::string_view setting,
                        const core::Json& target);
std::string set_setting(std::string_view raw, const TitleSpec& spec, std::string_view setting,
                        const GameSettingState& target);

// ---- Preset editors ----------------------------------------------------------------

// Setting name and wanted value, in order (a repeated name: the later value,
// at the first one's place).
using SettingChanges = std::vector<std::pair<std::string, std::string>>;

struct TextEdit {
  std::string text;  // lines joined with LF, ending with one LF
  // The changes that took effect: values rewritten to a different value or
  // lines added, in the order they took effect.
  SettingChanges applied;
};

// Applies `changes` inside `section` of an INI text; a missing section is
// appended with every change.
TextEdit edit_ini_text(std::string_view text, std::string_view section, const SettingChanges& changes);
// Applies `changes` to the key-value lines of a text.
TextEdit edit_keyvalue_text(std::string_view text, const SettingChanges& changes);

// Whether two value texts are one value: equal once trimmed, or both numbers
// of equal value ("100" and "100.000000"). Case counts: "abc" is not "ABC".
bool same_value(std::string_view have, std::string_view wanted);

// ---- The catalog on this PC ----------------------------------------------------------

// The title of an executable: the final path component (either slash),
// trimmed and lower-cased, looked up in the titles' `exes` in catalog order.
// None for an empty name or an executable outside the catalog.
std::optional<std::string> title_for_exe(std::string_view exe_name);

// The title's locate patterns with their placeholders expanded from the safe
// folder table (never from the environment), in catalog order. A pattern that
// cannot be resolved is dropped (logged "config tuner: dropping unresolvable
// pattern %r for %s"). Empty for an unknown title.
std::vector<std::string> expanded_patterns(std::string_view title);

// The title's settings file: the first pattern's matches (sorted as text)
// are tried before the second's; the first existing regular file wins (a link
// to a file counts). None when nothing matches.
std::optional<std::string> locate(std::string_view title);

// The paths matching one expanded pattern, in the order the folders list
// them: a component with wildcards is matched against the names in its folder
// (never a name beginning with a dot unless the component does), folders only
// before the last component.
std::vector<std::string> matching_paths(std::string_view pattern);

// True when `path` opens (links followed) as something other than a folder.
bool regular_file(std::string_view path);

// Whether `real` matches `pattern` component by component ("\" or "/"
// separate, empty components dropped, the same count required), each with
// shell wildcards ("*", "?", "[...]") and without regard to case: a wildcard
// never spans a separator.
bool match_no_cross_separator(std::string_view real, std::string_view pattern);

// True only when `path` is a file this title's catalog could name: its real
// location (links followed as far as they exist, case-normalised) matches an
// expanded pattern, or is the real location of an existing file matching one.
// The file need not exist. Never throws.
bool catalog_allows(std::string_view title, std::string_view path) noexcept;

// (any of the title's executables running, the running ones sorted), from one
// complete snapshot of the running processes; launchers do not count. Throws
// observe::ObservationError when the process list cannot be read completely.
std::pair<bool, std::vector<std::string>> game_running(std::string_view title);

// ---- Reading a settings file -------------------------------------------------------

enum class ReadOutcome {
  read,        // `bytes` hold the file
  missing,     // no file at the path (or no folder on the way)
  unreadable,  // not a plain file with one link, or it could not be read safely
  too_large,   // more than MAX_CONFIG_BYTES
};
// The sentence of an outcome that is not `read` ("the settings file is
// unexpectedly large", ...).
std::string_view read_message(ReadOutcome outcome);

struct ConfigBytes {
  ReadOutcome outcome = ReadOutcome::unreadable;
  std::string bytes;
};

// The bytes of the settings file at `path`. Folder links on the way are
// followed (the folder the file is in is held while it is read); the file
// itself is opened without following a reparse point and must be a plain file
// with one link: a file linked in from elsewhere is never taken as the game's
// own. At most MAX_CONFIG_BYTES + 1 bytes are read. Never throws.
ConfigBytes read_config_file(std::string_view path) noexcept;

}  // namespace tavrin::game::config_tuner

// ---- Applying a preset and putting the file back -------------------------------------
//
// The engine of the presets (config_tuner_apply.cpp, config_tuner_restore.cpp):
// a title's preset is applied to its settings file one setting at a time, each
// recorded in the protected feature journal (owner RECORD_OWNER) before it is
// written and verified by reading it back, with a verified copy of the whole
// file kept beside the record; a restore puts the copy back byte for byte
// while the file still holds exactly what the last edit left, and otherwise
// goes key by key, leaving alone what the player changed since. Files that
// earlier versions backed up into the data folder (config_backups) are
// replayed too. Nothing is edited while the game runs, for a title the player
// protected, or outside a location the catalog names.
//
// No lock of its own: the callers hold the game-preset lock (and, for an
// automatic apply, the admission lock); the journal, the backups and the file
// commit take theirs inside.

namespace tavrin::game::config_tuner {

using core::Json;

// The journal owner of the presets' record.
inline constexpr const char* RECORD_OWNER = "game_config";
// Text of every preset success.
inline constexpr std::string_view APPLY_NOTE =
    "Edited only the graphics keys the game's own menu writes. The FPS change comes from those values, not "
    "from Tavrin. Restore puts back the values Tavrin changed and keeps any change you make yourself.";

// Why an apply or a restore refused; the message of each is made in one place
// (preset_message).
enum class PresetReason {
  none,
  unknown_title,
  protected_by_exclusion_rule,
  process_assessment_unavailable,
  game_running,
  config_not_found,
  read_failed,
  already_at_preset,
  record_failed,
  write_failed,
  record_unreadable,
  no_backup,
  origin_not_in_catalog,
  backup_outside_store,
  restore_failed,
};
// The reason as the answers spell it ("game_running", ...).
std::string_view to_string(PresetReason reason);

struct ApplyResult {
  bool ok = false;
  PresetReason reason = PresetReason::none;
  std::string label;  // the title's label
  std::optional<std::string> path;
  SettingChanges applied;  // success: each changed setting and its preset value, catalog order
  std::string backup;      // success: "sha256:" and the before hash
  int count = 0;
  std::string message;                     // refusals (none for unknown_title)
  std::string exe, rule_reason;            // protected_by_exclusion_rule
  std::vector<std::string> running_procs;  // game_running
};
// Success: {ok, title, path, applied, backup, count, note}; a refusal: {ok
// false, reason} and the fields of its reason.
void to_json(Json& j, const ApplyResult& r);

struct RestoreResult {
  bool ok = false;
  // A refusal's reason; none for an answer that reports what was done (also
  // one with `ok` false, when some settings could not be put back).
  PresetReason reason = PresetReason::none;
  std::string label;
  Json restored_to;  // a file key, the sorted list of them, or the origin
  std::string from_backup;
  bool exact_bytes = false;
  std::vector<std::string> kept;
  Json report = Json::array();  // the journal's rows (journal path only)
  std::string message;
  bool already_restored = false;
  std::vector<std::string> running_procs;  // game_running
};
// Success: {ok, title, restored_to, from_backup, exact_bytes, kept, report,
// message} (and already_restored); a refusal {ok false, reason, message}.
void to_json(Json& j, const RestoreResult& r);

// Applies the title's preset; called only after the game has closed. Never throws.
ApplyResult apply(std::string_view title);
// Puts the title's file back from the protected record, or with
// `legacy_only` (and when there is none) from an earlier version's copy.
// Never throws.
RestoreResult restore(std::string_view title, bool legacy_only = false);
// {ok true, id, title, found, path, game_running, running_procs, has_backup,
// editable_keys}, {ok false, reason "unknown_title"} or the snapshot refusal.
Json status(std::string_view title);
// {"titles": the status of every title in catalog order}.
Json catalog();

// (file path, backup reference) of the title's latest backup, or (none,
// none). Throws when the protected record cannot be read.
std::pair<std::optional<std::string>, std::optional<std::string>> latest_backup(std::string_view title);
// (origin, copy) of an earlier version's backup, or (none, none). Creates the
// title's legacy folder when missing; throws only when it cannot be made.
std::pair<std::optional<std::string>, std::optional<std::string>> legacy_backup(std::string_view title);
// The title's legacy folder, config_backups\<title> in the data folder (made
// when missing with `create`).
std::string backup_dir(std::string_view title, bool create = true);

// The per-file record, or an empty object when there is none or the store
// cannot be read.
Json file_record(const std::string& file_key);
// True when the file's bytes before the edit are back. Never throws.
bool exact_restore_file(std::string_view title, const std::string& file_key, const Json& record);
// Makes the record a put-back marker; nothing for an empty record. Throws
// when the marker cannot be saved.
void mark_restored(const std::string& file_key, const Json& record);

struct RecordKey {
  std::string title, file_key, setting;
};
// The key's parts when it means something to this code: three parts, a
// catalog title, a setting of its preset, a file part in file-key form that
// the catalog allows for the title.
std::optional<RecordKey> parse_record_key(std::string_view key);
std::string record_key(std::string_view title, std::string_view file_key, std::string_view setting);
// The absolute path lower-cased with backslashes.
std::string file_key(std::string_view path);
// The keys that begin with the title id and "|", in their order.
std::vector<std::string> recorded_keys(std::string_view title, const std::vector<std::string>& keys);

// The resources of the recorded keys parse_record_key vouches for.
core::change_journal::ResourceMap owned_resources(const Json& entries);
// The journal's reader and writer of one setting in one file.
core::change_journal::OwnedResource setting_resource(std::string_view title, const std::string& path,
                                                     std::string_view setting);
// The journaled-change owner of the record (keys resolved through
// parse_record_key); registers the feature journal's hooks on first use.
core::change_journal::ChangeOwner& owner();
void register_feature_owner();

// The folder check's refusal.
inline constexpr const char* kFolderMoved =
    "the settings file's folder now points somewhere no game keeps its settings, so nothing was written";
// What write_config checks the held folder against, and how it names its
// temporary file: by default any title's catalog, ".tavrin-<random>.tmp".
struct WriteCheck {
  std::optional<std::string_view> title;  // only this title's catalog
  std::string_view prefix = ".tavrin-";
  const char* folder_moved = kFolderMoved;  // the refusal when the real folder is not allowed
};
// Replaces a settings file atomically through a temporary file (created
// exclusively, flushed to disk, renamed over the file, and deleted on every
// failure) in the held real folder of its parent; throws (PermissionDenied
// when that folder is no place the catalog names).
void write_config(const std::string& path, const std::string& data, const WriteCheck& check = {});

// (executable, the rule's reason) of the first protected executable, or
// (none, "").
std::pair<std::optional<std::string>, std::string> protected_exe(const std::vector<std::string_view>& exes);

// What the legacy replay did: the settings left as the player set them, and
// whether the whole copy went back byte for byte.
struct LegacyRestore {
  std::vector<std::string> kept;
  bool exact = false;
};
// Text decoded as UTF-8 with every byte that does not decode dropped.
std::string utf8_dropping_invalid(std::string_view raw);

// Replays an earlier version's copy `backup` (inside the legacy folder
// `store`) onto `origin`. Throws on failure.
LegacyRestore restore_legacy_backup(const TitleSpec& spec, const std::string& origin,
                                    const std::string& backup, const std::string& store);

}  // namespace tavrin::game::config_tuner
