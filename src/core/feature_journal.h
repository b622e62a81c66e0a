// The feature journal: protected change journals for the features whose
// changes outlast the process (driver settings, frame caps, a game's settings
// file, launch smoothness, the hosts file, startup items, GPU preferences and
// the restart setup's Windows settings).
//
// Each owner's record is a change journal document in the recovery store. The
// readers and writers come from the owner's own code, registered here by its
// module for the keys that code can validate, so any path (the feature, restore
// everything, the recovery choices) can replay a record without trusting it.
// Whole-file prior states are kept as content-addressed, verified backups
// (feature_backups\<sha256>.bin) with a record of edited files
// (feature_files.json).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_journal.h"

namespace tavrin::core::feature_journal {

using change_journal::Journal;
using change_journal::ResourceMap;

// A protected record that cannot be used: the caller changes nothing.
class RecordUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The owners, in inventory order.
extern const std::vector<std::string> OWNERS;

// The owner's label (LABELS) and its group in the recovery inventory.
std::string label_of(const std::string& owner);  // the owner itself when unknown
std::string group_of(const std::string& owner);  // "Saved changes" when unknown

inline constexpr const char* BACKUP_DIR = "feature_backups";
inline constexpr const char* kBackupSddl = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr const char* FILES_RECORD = "feature_files.json";
inline constexpr std::size_t MAX_BACKUP_BYTES = 67108864;
inline constexpr std::size_t MAX_RECORD_BYTES = 4194304;

// What an owner's module registers.
struct OwnerHooks {
  // `_owned_resources(entries)`: the resources of the recorded keys that the
  // owner's code can validate (plus its fixed ones).
  std::function<ResourceMap(const Json& entries)> resources;
  // `_owned_identity(owner, key)`: the setting's identity shared across owners
  // (for registry values: "registry", the hive number, the folded key path and
  // value name), or nullopt.
  std::function<std::optional<std::vector<std::string>>(const std::string& key)> identity;
  // The owner's display names: restart setup labels, game titles, launch
  // smoothness names.
  std::function<std::optional<std::string>(const std::string& name)> display_name;
};

// Registers (or, with empty hooks, replaces) the hooks of one of OWNERS.
void register_owner(const std::string& owner, OwnerHooks hooks);
void unregister_owner(const std::string& owner);
// Whether the owner's hooks are registered.
bool registered(const std::string& owner);

// The owner's resources for `entries` (null counts as empty).
ResourceMap resources(const std::string& owner, const Json& entries);

// The owner's protected journal with the resources of its recorded entries
// plus `extra`. `create` makes the recovery store. Raises RecordUnavailable.
Journal journal(const std::string& owner, bool create = false, const ResourceMap& extra = {});

// The recorded entries; raises RecordUnavailable.
Json entries(const std::string& owner);

// true / false, or nullopt when the record cannot be read.
std::optional<bool> has_record(const std::string& owner,
                               const std::optional<std::set<std::string>>& keys = std::nullopt);

// The shared identity of a setting, or {owner, key}.
std::vector<std::string> identity(const std::string& owner, const std::string& key);

// (group, label) in plain words; never raises.
std::pair<std::string, std::string> describe(const std::string& owner, const std::string& key);

// Inventory rows, in the order of OWNERS: {owner, state "unreadable", reason}
// or {owner, state "pending", count, unverified}.
std::vector<Json> inventory();

// How a feature restore ended for one row: put back, skipped (changed since,
// left as it is), pending (unreadable now, kept for a retry) or failed. Code
// decides on the state; its name ("restored", "skipped", "pending", "failed")
// is what JSON shows.
enum class RowState : std::uint8_t { restored, skipped, pending, failed };
std::string_view to_string(RowState state);
void to_json(Json& j, const RowState& state);

struct FeatureRestoreRow {
  std::string owner;
  std::optional<std::string> setting;  // nullopt for the row about the whole record
  std::string label;
  RowState state = RowState::failed;
  std::string message;
  std::optional<std::string> name;
  std::optional<Json> current;  // skipped rows only
  std::optional<Json> prior;    // skipped rows only
};
void to_json(Json& j, const FeatureRestoreRow& row);

struct FeatureRestoreReport {
  bool ok = false;
  bool complete = false;
  std::string owner;
  std::vector<FeatureRestoreRow> rows;
};
void to_json(Json& j, const FeatureRestoreReport& report);

// Restores the owner's record (or the `keys` of it). `record` is a journal the
// caller already holds; `names` maps keys to display names. Never raises.
FeatureRestoreReport restore(const std::string& owner,
                             const std::optional<std::set<std::string>>& keys = std::nullopt,
                             Journal* record = nullptr, const std::map<std::string, std::string>& names = {});

// One sentence for a feature's Restore button.
std::string summary(const FeatureRestoreReport& report, const std::string& restored_note,
                    const std::string& nothing_note);

// Saves a verified copy of `data` and answers its digest; raises on failure.
std::string store_backup(const std::string& data);
// The verified bytes of a backup; raises when missing or altered.
std::string load_backup(const std::string& digest);
// Deletes the backups nothing refers to; the number deleted. Never raises, and
// deletes nothing while any record is unreadable.
std::size_t prune_backups();

// The `files` object of feature_files.json; raises RecordUnavailable.
Json file_records();
void put_file_record(const std::string& key, const Json& record);
void drop_file_record(const std::string& key);

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(const std::string& data);

}  // namespace tavrin::core::feature_journal
