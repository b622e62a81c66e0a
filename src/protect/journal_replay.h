// The journal replay: puts back the protected change records of every journal
// owner, one row per record, newest change of a setting first, and keeps
// track of restores that take effect only after a restart.
//
// Readers and writers for a record always come from code (the owner catalog,
// the network resources built from the keys, or a provider an owner registered);
// nothing in a record decides where a write goes. A value that cannot be read
// is never written, a value changed outside the system is left alone, a
// record that cannot be tied to code is kept and reported, and a dry run takes
// the same path and changes nothing.
//
// Runs on its caller's thread, under the caller's locks; starts nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_everything.h"

namespace tavrin::protect::restore_everything {

using core::Json;
using core::change_journal::Journal;
using core::change_journal::RegistryCatalog;
using core::change_journal::ResourceMap;
using recovery_catalog::Identity;

inline constexpr const char* RESTART_INTENT_FILE = "restart_intent.json";
inline constexpr const char* kJournalSuffix = "_owned_changes.json";

// The owners whose restores take effect only after a restart, sorted.
const std::vector<std::string>& REBOOT_OWNERS();

// A lower-case letter, then up to 63 lower-case letters, digits or underscores.
bool valid_owner_name(std::string_view owner);

// ---- Documents and resources ----------------------------------------------------------

struct JournalDocuments {
  std::vector<std::pair<std::string, Json>> documents;  // owner -> document, in replay order
  std::vector<RestoreItem> problems;                    // record files that could not be used
};
// Every journal document of the store folder `root` (none when it does not
// exist): the owners of OWNERS first, in that order, then the others by name.
// An error listing the folder itself reaches the caller.
JournalDocuments journal_documents(const std::string& root);

// The readers and writers for an owner's recorded `entries`, or nullopt when
// the owner has no definition in code. Other errors of a catalog reach the caller.
std::optional<ResourceMap> owner_resources(const std::string& owner, const Json& entries);

// A provider for an owner added later: from the owner's entries to its
// resources. std::invalid_argument ("Invalid journal owner registration")
// for an owner name that breaks the rule or an empty provider. A later
// registration replaces the earlier one; an owner the catalog serves is still
// served by the catalog.
using Provider = std::function<ResourceMap(const Json& entries)>;
void register_journal_owner(const std::string& owner, Provider provider);
void unregister_journal_owner(const std::string& owner);

// A later module's own resource builder or registry catalog, found by its
// owner name when neither the catalogs nor a provider serve the owner.
struct OwnerComponent {
  std::function<ResourceMap(const Json& entries)> owned_resources;
  std::function<RegistryCatalog()> owned_catalog;
};
void register_owner_component(const std::string& owner, OwnerComponent component);

// The network owner's resources, from the recorded keys themselves:
// "registry|<path>|<name>", "adapter|<GUID>|<setting>", "netsh|<tcp|udp>|<option>"
// and the multiplayer keys, each by the networking rules; a key whose
// resource cannot be built gets none.
ResourceMap network_resources(const Json& entries);

// ---- Restarts ---------------------------------------------------------------------------

using IdentitySet = std::set<Identity>;

// The identities of every setting a restart-scoped owner's catalog defines.
IdentitySet boot_scoped_identities();

// Whether restoring this one record takes effect only after a restart.
bool restart_scoped(const std::string& owner, const std::string& key, const IdentitySet& scoped);

// The restart record of the protected store `root` (none: nothing is kept).
class RestartIntent {
 public:
  explicit RestartIntent(std::optional<std::string> root);

  // The labels of settings restored in this boot that wait for a restart (an
  // empty list when the record cannot be read), or nullopt when nothing waits.
  // A file that is no usable record but was last written before this boot
  // began has been outlived by a restart: nothing waits.
  std::optional<std::vector<std::string>> waiting() const;
  // Records that (owner, key, label) waits for a restart of this boot. Raises
  // when that cannot be saved.
  void note(const std::string& owner, const std::string& key, const std::string& label);
  // Deletes a record that a restart has outlived (an unusable one by its last
  // write before this boot began). Never raises.
  void forget_if_restarted();

  std::optional<std::string> path() const;

 private:
  struct Record {
    std::optional<std::string> boot;
    std::vector<std::vector<std::string>> settings;  // [owner, key, label]
    bool unusable = false;      // it passes the store's check but is no record of this shape
    std::uint64_t written = 0;  // then: its last write, as a FILETIME
  };
  // Raises for a record that fails the store's check or cannot be read.
  Record read() const;
  // Whether a FILETIME lies before the current boot began (false when the
  // boot time cannot be read).
  static bool written_before_boot(std::uint64_t written);

  std::optional<std::string> root_;
};

// The row that says earlier restores wait for a restart.
RestoreItem restart_row(const std::vector<std::string>& labels);

// What the replay hands down: the boot-scoped identities and the restart record.
struct RestartContext {
  IdentitySet scoped;
  RestartIntent* intent = nullptr;
};

// Identity -> the value a dry run's restore would leave.
using Simulated = std::map<Identity, Json>;

// ---- The replay --------------------------------------------------------------------------

// Judges one record and, in a real run, restores it through `journal`.
RestoreItem journal_entry(Journal& journal, const std::string& owner, const std::string& key, const Json& row,
                          const Identity& identity, bool dry_run, Simulated& simulated,
                          RestartContext& restart);

// The rows of every record of `documents` (journal_documents of `root`).
// `simulated` is the caller's map, which a dry run fills; a fresh one when null.
std::vector<RestoreItem> replay_journals(const std::string& root,
                                         const std::vector<std::pair<std::string, Json>>& documents,
                                         bool dry_run, RestartContext& restart,
                                         const ConfigRestored& on_config_restored = {},
                                         Simulated* simulated = nullptr);

// One game settings record: its key and row.
struct GameRecord {
  std::string key;
  Json row;
};
// The rows of the game settings records, file by file.
std::vector<RestoreItem> replay_game_records(Journal& journal, const std::vector<GameRecord>& items,
                                             bool dry_run, RestartContext& restart,
                                             const ConfigRestored& on_config_restored = {});

// What the game subsystem offers the game settings replay. Until it is
// there: whether a game runs cannot be told (which counts as running), no
// file has a record, no exact-file restore, and nothing is marked.
struct GameHooks {
  std::function<std::optional<bool>(const std::string& title)> game_running;
  std::function<Json(const std::string& title, const std::string& file)> file_record;
  std::function<bool(const std::string& title, const std::string& file, const Json& record)>
      exact_restore_file;
  std::function<void(const std::string& title, const std::string& file, const Json& record)> mark_restored;
};
void set_game_hooks(GameHooks hooks);
// Whether every member of the game hooks is set.
bool game_hooks_set();

// Clears the learned profile's applied mark after a restore resolved what it
// changed. An absent profile is left absent. Errors reach the caller.
void finish_learned_profile();

// The lock that guards the learned profile file: the learning subsystem hands
// its own over with a function that runs its argument under it. Without it
// (a process without the learning subsystem) the update runs alone. An empty
// function takes it away again.
using ProfileLockRunner = std::function<void(const std::function<void()>& body)>;
void set_profile_lock(ProfileLockRunner runner);
bool profile_lock_set();

}  // namespace tavrin::protect::restore_everything
