// Per-executable CPU priority through Image File Execution Options: the value
// CpuPriorityClass in the PerfOptions subkey of an executable's own key under
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Image File Execution
// Options, which Windows applies to every launch of that executable.
//
// New persistent priority changes are withheld pending a game-specific
// compatibility review, so setting always refuses. What this module does is
// show and undo the records earlier versions left in `ifeo_managed.json` in the
// data folder: a record is undone only when it carries the value that stood
// before the change and the registry still holds exactly the value that was
// written (or already holds the prior value again); a record without a prior
// value is never guessed at. The data folder is the user's, so every record
// passes the checks below before it can steer an elevated registry write: a
// valid bare executable name, an existing key, a live value equal to the
// recorded one and a prior value from a fixed set of five.
//
// Each undo is one change of the owner "ifeo_priority" through the one
// journaled-change helper, the stored record standing as its receipt: the
// prior captured and compared, the value written back on the existing key
// only, read back, and only then the record removed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "tavrin/platform/registry.h"

namespace tavrin::process::ifeo_priority {

using core::Json;

inline constexpr const char* IFEO_KEY =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
inline constexpr const char* VALUE_NAME = "CpuPriorityClass";
inline constexpr const char* MANAGED_NAME = "ifeo_managed.json";
inline constexpr std::size_t MAX_MANAGED_BYTES = 262144;
inline constexpr int RECORD_VERSION = 2;
inline constexpr std::uint32_t REG_DWORD = platform::reg::type_dword;

// The levels and their CpuPriorityClass values, in this order.
inline constexpr std::array<std::pair<std::string_view, int>, 4> PRIORITY = {
    {{"below_normal", 5}, {"normal", 2}, {"above_normal", 6}, {"high", 3}}};
// The values a record may have applied: the four levels' own.
inline constexpr std::array<int, PRIORITY.size()> LEVEL_VALUES = [] {
  std::array<int, PRIORITY.size()> out{};
  for (std::size_t i = 0; i < PRIORITY.size(); ++i) out[i] = PRIORITY[i].second;
  return out;
}();
// Prior values a record may put back: the four and 1 (idle).
inline constexpr std::array<int, PRIORITY.size() + 1> PRIOR_VALUES = [] {
  std::array<int, PRIORITY.size() + 1> out{};
  for (std::size_t i = 0; i < PRIORITY.size(); ++i) out[i] = LEVEL_VALUES[i];
  out[PRIORITY.size()] = 1;
  return out;
}();

// How a request ended. Code decides on this; the texts are rendered from it.
enum class IfeoOutcome : std::uint8_t {
  cleared,
  invalid_exe,
  invalid_level,
  compatibility_review_required,
  needs_admin,
  not_owned,
  original_value_unknown,
  protected_process,
  record_needs_review,
  externally_changed,
  recovery_pending,
  ownership_store_unavailable,
};
// "cleared" for success, else the answer's `reason`.
std::string_view reason_of(IfeoOutcome outcome);

// One answer of set_priority or clear_priority.
struct IfeoAnswer {
  bool ok = false;
  IfeoOutcome outcome = IfeoOutcome::recovery_pending;
  std::string exe;      // the name as passed; success only
  std::string message;  // empty when the answer has none
  // {"ok": true, "exe"} or {"ok": false, "reason", "message" (when there is one)}.
  Json to_json() const;
};

// After trimming: a letter or digit, up to 63 letters, digits, ".", "_", " "
// or "-", then ".exe" in any case; no "\", "/" or "..".
bool valid_exe(std::string_view name);

// What an undo may do with a stored record, before the registry is read:
// ready, original_value_unknown (a legacy record without a prior value),
// protected_process or record_needs_review (a value the system never sets).
// A record whose states are malformed raises std::runtime_error "Invalid
// restoration record". `exe` is the stored name.
IfeoOutcome check_record(std::string_view exe, const Json& record);

// The records of a text of `ifeo_managed.json`, in stored order. Raises
// std::runtime_error "Invalid IFEO ownership store" for a document that is not
// an object, a key that is no valid executable name or a record that is not an
// object, and the reader's error for a text that does not parse.
Json records_from_text(std::string_view text);
// The file's text for `records`: JSON on one line.
std::string managed_text(const Json& records);

// The file's path in the data folder.
std::string managed_path();
// The stored records (none when the file is missing); raises as
// records_from_text, or for a file larger than MAX_MANAGED_BYTES or one that
// cannot be read.
Json load_managed();

// The registry state of `exe`'s CpuPriorityClass: {"exists": false} when the
// key or the value is missing, else {"exists": true, "value", "type"} (value
// null for data that is no DWORD). Other read errors raise.
Json read_raw(std::string_view exe);
// A stored state (a record's `original` or `applied`) in the form read_raw
// answers, to compare with the registry; nothing for a malformed state.
std::optional<Json> comparable_state(const Json& stored);
// The current value as an integer, or nothing on any read error.
std::optional<std::int64_t> read_priority(std::string_view exe);
// True when the HKLM key `path` cannot be opened or has neither a value nor a subkey.
bool key_empty(const std::string& path);

// Always refuses: "invalid_exe", then "invalid_level", else
// "compatibility_review_required". Nothing is written.
IfeoAnswer set_priority(std::string_view exe_name, const Json& level = Json("high"));

// Undoes one record. Never throws.
IfeoAnswer clear_priority(std::string_view exe_name);

// clear_priority for every stored record in stored order: {"ok", "cleared",
// "results"}, or {"ok": false, "reason": "ownership_store_unavailable",
// "message"} when the records cannot be read. Never throws.
Json clear_all();

// {"managed": [{"exe", "level", "live_value", "recovery_pending"}], "levels",
// "available": false, "note"}; with an unreadable store also
// "recovery_pending": true and the store's error in the note. Never throws.
Json status();

}  // namespace tavrin::process::ifeo_priority
