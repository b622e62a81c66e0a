// Launch smoothness: Windows Game Mode on, desktop transparency off and the
// "Optimizations for windowed games" switch on while a game runs, all under
// the signed-in user's hive, and put back when it exits.
//
// Every prior is recorded in the protected feature journal (owner
// "launch_smoothness") before anything is written. Of the DirectX value only
// the SwapEffectUpgradeEnable segment is this feature's: the other graphics
// choices in that text are the player's and survive every apply and revert.
//
// Earlier versions kept a user-writable snapshot (launch_smoothness_active.json
// in the data folder). It is only replayed by a strict rule: a field is put
// back only when its prior is proven and the value still holds what that
// version set; everything else is offered for review, and nothing is applied
// while such a snapshot is unresolved. No operation raises for an ordinary
// failure: every outcome is a result.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/registry_write.h"

namespace tavrin::game::launch_smoothness {

using core::Json;
namespace cj = core::change_journal;

inline constexpr const char* RECORD_OWNER = "launch_smoothness";
inline constexpr const char* ABSENT = "<absent>";
inline constexpr const char* SWAP_TOKEN = "SwapEffectUpgradeEnable";
inline constexpr const char* kSnapshotName = "launch_smoothness_active.json";
inline constexpr std::size_t kSnapshotReadCap = 65537;

inline constexpr const char* kGameBarKey = "SOFTWARE\\Microsoft\\GameBar";
inline constexpr const char* kPersonalizeKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const char* kDirectXKey = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr const char* kDirectXValue = "DirectXUserGlobalSettings";

// One recorded setting, in the order they are applied.
struct Target {
  std::string_view key;  // the record key
  std::string_view path;
  std::string_view value;
  std::optional<std::uint32_t> dword;  // the DWORD while playing; none for the token
};
const std::vector<Target>& targets();

// The three DWORD settings (record key -> registry value).
extern const cj::RegistryCatalog VALUES;
// The display names of the record keys.
extern const std::map<std::string, std::string> NAMES;

// One field of the earlier version's snapshot.
struct LegacyField {
  std::string_view field;
  std::string_view path;
  std::string_view name;
  std::uint32_t type;
  std::optional<std::uint32_t> set_dword;  // what that version set; none for directx
  std::string_view label;
};
extern const std::array<LegacyField, 4> LEGACY_FIELDS;
extern const std::map<std::string, std::string> LEGACY_LABELS;

// The states of a legacy row.
inline constexpr const char* LEGACY_ALREADY = "already";
inline constexpr const char* LEGACY_RESTORE = "restore";
inline constexpr const char* LEGACY_RESTORED = "restored";
inline constexpr const char* LEGACY_CHANGED = "changed";
inline constexpr const char* LEGACY_REVIEW = "review";
inline constexpr const char* LEGACY_FAILED = "failed";

// Why an apply, a revert or the replay ended as it did.
enum class Reason : std::uint8_t {
  none,
  older_record_unresolved,
  record_unavailable,
  write_failed,
  record_unreadable,
  not_active,
  restore_failed,
  needs_review,
  snapshot_unreadable,
  clean,
};
std::string_view to_string(Reason reason);

struct ApplyResult {
  bool applied = false;
  Reason reason = Reason::none;
  std::optional<std::string> message;
  std::optional<int> applied_count;
  std::optional<int> total;
  std::optional<std::vector<std::string>> failures;
  std::optional<Json> legacy;
};
void to_json(Json& j, const ApplyResult& r);

struct RevertResult {
  bool reverted = false;
  Reason reason = Reason::none;
  std::optional<int> restored_count;
  std::optional<int> total;
  std::optional<std::vector<std::string>> failures;
  std::optional<std::vector<std::string>> kept;
  std::optional<std::vector<std::string>> review;
  std::optional<bool> snapshot_kept;
  std::optional<Json> report;
  std::optional<std::string> message;
};
void to_json(Json& j, const RevertResult& r);

// ---- The feature -------------------------------------------------------------------------

ApplyResult apply();
RevertResult revert();
// The journal holds an entry of this owner (an unreadable store counts as
// none) or the snapshot file exists.
bool is_active();
// revert() when active, after saying so in the log; else {false, "clean"}.
RevertResult recover_if_stale();

// The journaled-change owner "launch_smoothness", its four resources built once.
cj::ChangeOwner& owner();
// Wraps the owner's resources (the crash test counts their reads and writes
// to choose where a process dies); the owner builds them again. Empty: none.
// Not for use while a change runs.
using ResourceHook = std::function<void(cj::ResourceMap&)>;
void set_resource_hook(ResourceHook hook);
// Registers the owner's hooks with the feature journal (once; later calls do nothing).
void register_feature_owner();

// The four resources keyed by record key, whatever `entries` holds.
cj::ResourceMap owned_resources(const Json& entries);
// ("registry", the HKEY_CURRENT_USER handle in decimal, the folded key path,
// the folded value name) for the DWORD keys; none for the token.
std::optional<std::vector<std::string>> owned_identity(const std::string& owner, const std::string& key);
// The token's reader and writer over the DirectX value.
cj::OwnedResource token_resource();

// ---- The DirectX text -----------------------------------------------------------------------

// The ";"-separated segments of a DirectX text in order, as [start, end)
// spans (an empty text is one empty segment).
struct Segment {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::vector<Segment> segments(const std::string& text);

struct TokenSpan {
  std::size_t start = 0;  // the segment's first character
  std::size_t end = 0;    // one past its last (a ";" or the end)
  std::string value;
};
std::optional<TokenSpan> token_find(const std::string& text);
std::string token_set(const std::string& text, const std::string& value);
std::string token_remove(const std::string& text, bool added_separator);
// The text an earlier version wrote over `current` (a prior text or ABSENT).
std::string merge_swap_effect(const Json& current);
bool valid_dx_detail(const Json& detail);
// Writes the DirectX text in `type` (verified); deletes the value (a missing
// key or value is fine).
core::WriteOutcome set_dx_value(const std::string& text, std::uint32_t type);
cj::WriteResult delete_dx_value();

// A value under HKEY_CURRENT_USER with every failure turned into ABSENT. For
// display only: nothing decides a write from it.
Json read(const std::string& path, const std::string& name);

// ---- The earlier version's snapshot ------------------------------------------------------------

std::string snap_path();

struct LegacyRow {
  std::string field;
  std::string label;
  std::string path;
  std::string name;
  std::optional<std::uint32_t> type;
  Json prior;  // the proven prior, or null
  std::string now;
  Json current;  // [value, type] once read, else null
  std::string state;
  std::string detail;
  std::optional<bool> put_back;  // the choices only
};
void to_json(Json& j, const LegacyRow& r);

bool legacy_kind_ok(std::string_view field, const Json& value);
std::vector<LegacyRow> legacy_rows(const Json& snap);
// The proven prior written back in its field's type; (applied, reason). Never deletes.
std::pair<bool, std::string> write_prior(const LegacyRow& row);

struct LegacyReplay {
  bool present = false;
  std::optional<std::string> damaged;
  std::vector<LegacyRow> rows;
  bool resolved = true;
};
void to_json(Json& j, const LegacyReplay& r);
LegacyReplay legacy_replay(bool dry_run = false);
// The replay for real, answered as a revert.
RevertResult revert_legacy();

struct LegacyChoices {
  std::optional<std::string> token;
  std::optional<std::string> damaged;
  bool keep = false;
  std::optional<std::string> keep_note;
  std::vector<LegacyRow> rows;
};
void to_json(Json& j, const LegacyChoices& c);
std::optional<LegacyChoices> legacy_choices();
std::pair<bool, std::string> legacy_keep(const std::string& token, const std::string& field);
std::pair<bool, std::string> legacy_put_back(const std::string& field, const std::string& token);

}  // namespace tavrin::game::launch_smoothness
