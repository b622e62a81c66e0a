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
