/*
 * Puts recorded setting changes back to their prior values, or in a dry run tells what would
 * happen, with one result row for each record. journal_documents loads the saved journals, and
 * replay_journals pairs each record with a resource and walks them in repeated passes, so that a
 * change made on top of another goes back first. journal_entry judges and restores a single
 * record, while game configuration records are handled last, by title and file. Providers,
 * components, hooks and the profile lock live in process-wide tables that must be filled before a
 * replay needs them. RestartIntent stores which restored settings still wait for a restart.
 */
#include "protect/journal_replay.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/change_owner.h"
#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "net/network_recovery.h"
#include "protect/recovery_choices.h"
#include "protect/restore_wording.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace cj = tavrin::core::change_journal;
namespace fj = tavrin::core::feature_journal;
namespace rc = tavrin::protect::recovery_catalog;

// Used both for records in an ownership conflict and for records that were never tried because
// something they wait for stayed pending.
constexpr const char* kOrderUnclear =
    "Another saved change to the same setting has to be resolved first, and the order is not clear. Nothing "
    "was "
    "changed and the record was kept.";

// ---- Process-wide tables (leaf locks, held only to copy) -------------------------------------

std::mutex g_tables_mutex;
// The table is allocated once and not freed, so it stays reachable while static objects are
// destroyed at exit; the three accessors below do the same. None of them locks: g_tables_mutex
// must be held while the returned reference is read or written.
std::map<std::string, Provider>& providers() {
  static auto* table = new std::map<std::string, Provider>;
  return *table;
}
std::map<std::string, OwnerComponent>& components() {
  static auto* table = new std::map<std::string, OwnerComponent>;
  return *table;
}
GameHooks& game_hooks() {
  static auto* hooks = new GameHooks;
  return *hooks;
}
ProfileLockRunner& profile_lock() {
  static auto* runner = new ProfileLockRunner;
  return *runner;
}

// Callers run the copied hook after the lock is released. Calling it under the lock would deadlock
// as soon as the hook used one of the registration functions, since the mutex is not recursive.
template <typename T>
T copy_of(T& slot) {
  std::lock_guard<std::mutex> g(g_tables_mutex);
  return slot;
}

bool lower_hex_32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The identity decides which records concern the same setting, even under different owners. If the
// catalog raises, the owner and key themselves serve as identity, so the replay can go on.
Identity identity_of(const std::string& owner, const std::string& key) {
  try {
    return rc::identity(owner, key);
  } catch (...) {
    return {owner, key};
  }
}

std::string journal_path(const std::string& root, const std::string& owner) {
  return wp::join(root, owner + kJournalSuffix);
}

// The current boot identity, or nullopt when there is none; `unknown` when it
// could not be read.
std::optional<std::string> current_boot(bool& unknown) {
  unknown = false;
  try {
    return rc::boot(false);
  } catch (...) {
    unknown = true;
    return std::nullopt;
  }
}

RestoreItem journal_row(const std::string& owner, const std::string& key, const std::string& group,
                        const std::string& label, ItemState state, std::string detail) {
  // Owner and key are also stored as separate fields, because keys may contain colons themselves:
  // `journal:power:ac:x` cannot be split reliably by a reader of the id.
  RestoreItem row = item("journal:" + owner + ":" + key, "journal", group, label, state, std::move(detail));
  row.owner = owner;
  row.key = key;
  return row;
}

// A record waiting its turn.
struct Pending {
  std::string owner;
  std::string key;
  // Holds both `prior` and `expected`, since replay_journals reports a row that lacks either one
  // instead of queueing it. The comparisons below index these two keys without checking for them.
  Json row;
  Identity identity;
  // Not owned. It points at a journal held by replay_journals, which must outlive this record.
  Journal* journal = nullptr;
  std::optional<RestoreItem> latest;  // its last outcome that was not done
  bool conflicted = false;            // shares a setting with a record it does not chain to
};

// Example: the older record went from 0 to 1 and the newer from 1 to 2. The newer prior 1 equals
// the older expected 1, so the newer goes back first (2 to 1) and the older after it (1 to 0).
bool chains_onto(const Pending& newer, const Pending& older) {
  // the newer change was made on top of the older one: it found the older one's value
  return newer.identity == older.identity && newer.row.is_object() && older.row.is_object() &&
         cj::values_equal(newer.row["prior"], older.row["expected"]);
}

std::optional<std::string> service_of_runtime(const std::string& key) {
  static constexpr std::string_view suffix = ":runtime";
  // The 8 is the length of `service:`. The length test demands at least one character between
  // prefix and suffix, so `service:Foo:runtime` gives `Foo`, while `service:runtime`, where the
  // two would share a colon, gives nothing.
  if (!key.starts_with("service:") || key.size() <= 8 + suffix.size()) return std::nullopt;
  if (key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  return key.substr(8, key.size() - 8 - suffix.size());
}

// Whether `p` waits for another pending record to go back first.
bool waits(const Pending& p, const std::vector<Pending*>& pending) {
  const std::optional<std::string> service = service_of_runtime(p.key);
  // `pending` holds just the records not yet done, so a wait ends when the other record is
  // finished. A chained record or a service's `:config` record that fails keeps blocking. A power
  // value that fails does not: once it has a `latest` outcome, the active plan may go back without
  // it.
  for (const Pending* q : pending) {
    if (q == &p) continue;
    if (chains_onto(*q, p)) return true;
    // a service's start type goes back before its running state
    if (service && q->owner == p.owner && q->key == "service:" + *service + ":config") return true;
    // the power plan's values go back before the active plan is switched back
    if (p.owner == "power" && p.key == "active_plan" && q->owner == "power" && q->key.starts_with("ac:") &&
        !q->latest)
      return true;
  }
  return false;
}

std::optional<Json> read_current(const Pending& p, const Simulated& simulated) {
  // During a dry run an earlier record may already have "restored" this setting, so the simulated
  // value takes precedence over the machine's real one.
  auto sim = simulated.find(p.identity);
  if (sim != simulated.end()) return sim->second;
  try {
    const auto& resources = p.journal->resources();
    auto it = resources.find(p.key);
    if (it == resources.end() || !it->second.read) return std::nullopt;
    return it->second.read();
  } catch (...) {
    return std::nullopt;
  }
}

// Two records of one setting that do not chain, both of which the current value
// still counts as their own: whichever goes first would put its prior back over
// the other's change, so neither goes.
bool ownership_conflict(Pending& p, const std::vector<Pending*>& pending, const Simulated& simulated) {
  // Priors 1 and 2 make two unchained records rivals, because the one restored last would decide
  // the final value. If both priors are 1, either order ends at 1 and there is no rivalry.
  std::vector<Pending*> rivals;
  for (Pending* q : pending)
    // records that put back the same prior cannot undo each other's change
    if (q != &p && q->identity == p.identity && !chains_onto(*q, p) && !chains_onto(p, *q) &&
        !cj::values_equal(q->row["prior"], p.row["prior"]))
      rivals.push_back(q);
  if (rivals.empty()) return false;
  const std::optional<Json> current = read_current(p, simulated);
  // An unreadable value, or one that `p` no longer owns, is not treated as a conflict here.
  // journal_entry then handles the record and reports it as unreadable, changed or already back.
  if (!current || !cj::owned(p.row, *current)) return false;
  bool found = false;
  for (Pending* q : rivals) {
    if (!cj::owned(q->row, *current)) continue;
    // The flag is never cleared during a replay. A flagged record is skipped in later passes but
    // stays in `pending`, so records that wait for it are held back as well.
    q->conflicted = true;
    found = true;
  }
  if (found) p.conflicted = true;
  return found;
}

std::set<std::string> keys_of(const Json& entries) {
  std::set<std::string> keys;
  if (entries.is_object())
    for (const auto& [k, v] : entries.items()) {
      (void)v;
      keys.insert(k);
    }
  return keys;
}

std::optional<ResourceMap> component_resources(const std::string& owner, const Json& entries) {
  std::optional<OwnerComponent> component;
  {
    std::lock_guard<std::mutex> g(g_tables_mutex);
    auto it = components().find(owner);
    if (it != components().end()) component = it->second;
  }
  // The component was copied under the lock, so its callbacks run without it. owned_resources
  // takes precedence over owned_catalog, and an empty catalog counts as no definition at all.
  if (!component) return std::nullopt;
  if (component->owned_resources) return component->owned_resources(entries);
  if (component->owned_catalog) {
    RegistryCatalog catalog = component->owned_catalog();
    if (!catalog.empty()) return cj::registry_resources(catalog);
  }
  return std::nullopt;
}

}  // namespace

// Every key of these owners counts as taking effect only after a restart. Through
// boot_scoped_identities the same holds for another owner's record of a setting found in their
// catalogs.
const std::vector<std::string>& REBOOT_OWNERS() {
  static const std::vector<std::string> owners = {"advanced", "cpu_bcd", "gpu", "input", "os", "storage"};
  return owners;
}

// The name becomes part of a file name in journal_path, so separators and dots are refused.
// `cpu_bcd` passes; `Gpu`, `2nd` and `a-b` do not.
bool valid_owner_name(std::string_view owner) {
  if (owner.empty() || owner.size() > 64) return false;
  if (!(owner[0] >= 'a' && owner[0] <= 'z')) return false;
  return std::all_of(owner.begin(), owner.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// ---- Documents -----------------------------------------------------------------------------

JournalDocuments journal_documents(const std::string& root) {
  JournalDocuments out;
  auto listed = pf::files().list_directory(root);
  if (!listed.ok()) {
    // A missing folder just means nothing was ever saved. Another listing error is raised, because
    // an empty result would look as if there were nothing to restore.
    if (pf::err::not_found(listed.error)) return out;
    throw core::OsError(listed.error, root);
  }
  std::vector<std::string> names;
  const std::string_view suffix = kJournalSuffix;
  for (const pf::FindData& e : listed.value)
    if (e.name.size() > suffix.size() &&
        e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(e.name.substr(0, e.name.size() - suffix.size()));
  std::sort(names.begin(), names.end());
  std::vector<std::string> ordered;
  // Owners the catalog knows come first, in its order, and the rest follow alphabetically, so the
  // result does not depend on the order in which the directory lists its files.
  for (const std::string& owner : rc::OWNERS())
    if (std::find(names.begin(), names.end(), owner) != names.end()) ordered.push_back(owner);
  for (const std::string& owner : names)
    if (std::find(ordered.begin(), ordered.end(), owner) == ordered.end()) ordered.push_back(owner);

  for (const std::string& owner : ordered) {
    // The file is not opened in this case. The name is cut for display because its length is not
    // limited until it passes this check.
    if (!valid_owner_name(owner)) {
      const std::string shown = cut(owner, 64);
      out.problems.push_back(item("journal:" + shown, "journal", "Saved changes",
                                  "Saved record \"" + shown + "\"", REVIEW,
                                  "Tavrin does not recognise this record name, so it did not use it."));
      continue;
    }
    try {
      // No resources are passed, since this journal is used only to load the document.
      // replay_journals builds another one with resources when it restores. A journal that cannot
      // be loaded becomes a problem row and the remaining owners are still read.
      Journal journal(owner, {}, journal_path(root, owner));
      journal.is_protected = true;
      out.documents.emplace_back(owner, journal.load());
    } catch (const std::exception& e) {
      const std::string group = describe_setting(owner, "").first;
      out.problems.push_back(item("journal:" + owner, "journal", group, "Saved changes: " + group, FAILED,
                                  "The saved record could not be read (" + short_text(e) +
                                      "). Nothing was changed and the record was kept."));
    }
  }
  return out;
}

// ---- Resources -----------------------------------------------------------------------------

ResourceMap network_resources(const Json& entries) {
  ResourceMap out;
  for (const std::string& key : keys_of(entries)) {
    try {
      if (std::optional<cj::OwnedResource> r = net::network_recovery::resource_for_key(key))
        out.emplace(key, std::move(*r));
    } catch (const std::exception&) {
      // a key whose resource refuses to be built gets none
    }
  }
  return out;
}

// Sources are tried in a fixed order: the network's own lookup, the catalog, a registered
// provider, then an owner component. Only invalid_argument from the catalog lets the search go on;
// other exceptions reach replay_journals, which turns a std::exception into a failed row for each
// of the owner's records.
std::optional<ResourceMap> owner_resources(const std::string& owner, const Json& entries) {
  if (owner == "network") return network_resources(entries);
  try {
    std::optional<ResourceMap> catalog = rc::resource_catalog(owner, entries);
    if (catalog) return catalog;
  } catch (const std::invalid_argument&) {
    // not an owner the catalog knows: a later owner's own definition may serve it
  }
  Provider provider;
  {
    std::lock_guard<std::mutex> g(g_tables_mutex);
    auto it = providers().find(owner);
    if (it != providers().end()) provider = it->second;
  }
  if (provider) return provider(entries);
  if (valid_owner_name(owner)) return component_resources(owner, entries);
  return std::nullopt;
}

// Registering again replaces the earlier provider. A provider is asked only when the catalog gives
// no definition, so it cannot override an owner the catalog serves.
void register_journal_owner(const std::string& owner, Provider provider) {
  if (!valid_owner_name(owner) || !provider)
    throw std::invalid_argument("Invalid journal owner registration");
  std::lock_guard<std::mutex> g(g_tables_mutex);
  providers()[owner] = std::move(provider);
}

void unregister_journal_owner(const std::string& owner) {
  std::lock_guard<std::mutex> g(g_tables_mutex);
  providers().erase(owner);
}

// A component with neither callback removes the registration, so passing an empty one is the way
// to unregister.
void register_owner_component(const std::string& owner, OwnerComponent component) {
  std::lock_guard<std::mutex> g(g_tables_mutex);
  if (!component.owned_resources && !component.owned_catalog) {
    components().erase(owner);
  } else {
    components()[owner] = std::move(component);
  }
}

void set_game_hooks(GameHooks hooks) {
  std::lock_guard<std::mutex> g(g_tables_mutex);
  game_hooks() = std::move(hooks);
}

// True only when all four hooks are present. replay_game_records does not require this: it tests
// each hook where it is needed and falls back to restoring value by value.
bool game_hooks_set() {
  const GameHooks hooks = copy_of(game_hooks());
  return hooks.game_running && hooks.file_record && hooks.exact_restore_file && hooks.mark_restored;
}

bool profile_lock_set() { return static_cast<bool>(copy_of(profile_lock())); }

void set_profile_lock(ProfileLockRunner runner) {
  std::lock_guard<std::mutex> g(g_tables_mutex);
  profile_lock() = std::move(runner);
}

// ---- Restarts ------------------------------------------------------------------------------

IdentitySet boot_scoped_identities() {
  IdentitySet out;
  for (const std::string& owner : REBOOT_OWNERS()) {
    // The guard is inside the loop so that a catalog that fails costs only its own owner's
    // identities. Records of that owner are still recognised by name in restart_scoped.
    try {
      std::optional<ResourceMap> catalog = rc::resource_catalog(owner, Json::object());
      if (!catalog) continue;
      for (const auto& [key, resource] : *catalog) {
        (void)resource;
        out.insert(identity_of(owner, key));
      }
    } catch (...) {
      // an owner whose catalog fails adds nothing
    }
  }
  return out;
}

bool restart_scoped(const std::string& owner, const std::string& key, const IdentitySet& scoped) {
  // The cheap checks by name come first. The last one, by identity, catches a setting recorded
  // under an owner outside the list that is the same setting as one in the restart owners'
  // catalogs.
  if (owner == "restart_setup" && key == "memory_integrity") return true;
  const auto& reboot = REBOOT_OWNERS();
  if (std::find(reboot.begin(), reboot.end(), owner) != reboot.end()) return true;
  if (owner == "network" && (key == "registry|SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters|"
                                    "DisabledComponents" ||
                             key == "registry|SYSTEM\\CurrentControlSet\\Services\\iphlpsvc|Start"))
    return true;
  try {
    return scoped.count(identity_of(owner, key)) != 0;
  } catch (...) {
    return false;
  }
}

// Without a root the object is inert: path and waiting answer nothing and forget_if_restarted
// returns at once. note throws instead, because its caller must not go on without a saved note.
RestartIntent::RestartIntent(std::optional<std::string> root) : root_(std::move(root)) {}

std::optional<std::string> RestartIntent::path() const {
  if (!root_) return std::nullopt;
  return wp::join(*root_, RESTART_INTENT_FILE);
}

RestartIntent::Record RestartIntent::read() const {
  Record record;
  // Needs a root, as path is dereferenced unchecked; callers test root_ first or catch nothing
  // useful here.
  const std::string file = *path();
  core::recovery_store::validate_file(file);  // a record that fails the store's check raises
  // A missing file gives a record with neither `boot` nor `unusable` set, which the callers read
  // as no restart pending.
  if (!rc::exists(file)) return record;
  pf::FileInformation seen;
  const std::string text = core::safe_delete::read_file_within(file, wp::parent(file), std::nullopt,
                                                               core::recovery_store::MAX_RECORD_BYTES, &seen);
  // From here on the file is the store's own: one that is not a record is
  // unusable, and its last write tells whether a restart has outlived it.
  auto unusable = [&] {
    Record out;
    out.unusable = true;
    out.written = seen.last_write_time;
    return out;
  };
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = core::recovery_store::MAX_RECORD_BYTES;
  if (!core::parse_json(text, doc, options).ok || !doc.is_object()) return unusable();
  const auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1)
    return unusable();
  const auto boot = doc.find("boot");
  if (boot == doc.end() || !boot->is_string() || !lower_hex_32(boot->get<std::string>())) return unusable();
  const auto settings = doc.find("settings");
  if (settings == doc.end() || !settings->is_array()) return unusable();
  for (const Json& entry : *settings) {
    // Each setting is exactly owner, key and label, which is what lets waiting take s[2]
    // unchecked. One malformed entry makes the whole record unusable, and the settings collected
    // so far are dropped with it.
    if (!entry.is_array() || entry.size() != 3) return unusable();
    std::vector<std::string> texts;
    for (const Json& t : entry) {
      if (!t.is_string()) return unusable();
      texts.push_back(t.get<std::string>());
    }
    record.settings.push_back(std::move(texts));
  }
  record.boot = boot->get<std::string>();
  return record;
}

bool RestartIntent::written_before_boot(std::uint64_t written) {
  // An unknown write time or a failed boot query answers false. An unusable record is then still
  // taken as waiting, so the restart notice is not dropped without proof.
  if (written == 0) return false;
  const auto boot = pf::system().query_boot_time();
  return boot.ok() && written < boot.value;
}

// There are three kinds of answer: nullopt means no restart is awaited, an empty list means one
// may be but the settings cannot be named, and a filled list names them.
std::optional<std::vector<std::string>> RestartIntent::waiting() const {
  if (!root_) return std::nullopt;
  Record record;
  try {
    record = read();
  } catch (...) {
    // a record that fails the store's check cannot prove a restart
    return std::vector<std::string>{};
  }
  if (record.unusable) {
    // Unusable, but written before this boot began: a restart has outlived it.
    if (written_before_boot(record.written)) return std::nullopt;
    return std::vector<std::string>{};
  }
  if (!record.boot) return std::nullopt;
  bool unknown = false;
  const std::optional<std::string> current = current_boot(unknown);
  // If the current boot identity cannot be read, the labels are still returned, because a restart
  // has not been shown to have happened.
  if (!unknown && current != record.boot) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& s : record.settings) labels.push_back(s[2]);
  return labels;
}

void RestartIntent::note(const std::string& owner, const std::string& key, const std::string& label) {
  if (!root_) throw std::runtime_error("the protected store is not available");
  const std::optional<std::string> current = rc::boot(true);
  if (!current || !lower_hex_32(*current)) throw std::runtime_error("the boot identity could not be read");
  Record earlier;
  try {
    earlier = read();
  } catch (...) {
    earlier = Record{};
  }
  std::vector<std::vector<std::string>> settings;
  // Settings are carried over only from the same boot; those noted under an earlier boot are
  // dropped, as the restart they waited for has taken place. An unusable or unreadable record has
  // no boot and so contributes nothing.
  if (earlier.boot == current) settings = earlier.settings;
  const std::vector<std::string> entry = {owner, key, label};
  if (std::find(settings.begin(), settings.end(), entry) == settings.end()) settings.push_back(entry);
  Json doc = Json::object();
  doc["boot"] = *current;
  doc["schema"] = 1;
  doc["settings"] = Json::array();
  for (const auto& s : settings) doc["settings"].push_back(s);
  const std::string file = *path();
  // The read above swallowed its errors, so the file is checked again here, outside the try. A
  // file that fails the check makes note throw and is not overwritten.
  core::recovery_store::validate_file(file);
  core::recovery_store::atomic_protected_json(file, doc);
}

void RestartIntent::forget_if_restarted() {
  if (!root_) return;
  try {
    const Record record = read();
    if (record.unusable) {
      if (written_before_boot(record.written)) (void)core::safe_delete::remove_file_within(*path(), *root_);
      return;
    }
    if (!record.boot) return;
    bool unknown = false;
    const std::optional<std::string> current = current_boot(unknown);
    // The record is removed only when both identities are known and differ. If the current one is
    // unknown, it stays and is judged again on a later call.
    if (unknown || current == record.boot) return;
    (void)core::safe_delete::remove_file_within(*path(), *root_);
  } catch (...) {
    // the record stays for the next run
  }
}

RestoreItem restart_row(const std::vector<std::string>& labels) {
  std::string names;
  // At most eight labels are listed: ten labels give eight names followed by " and more". An empty
  // list gives the sentence without names, which suits an unusable record.
  for (std::size_t i = 0; i < labels.size() && i < 8; ++i) {
    if (i) names += ", ";
    names += labels[i];
  }
  if (labels.size() > 8) names += " and more";
  std::string detail = "Settings Tavrin put back earlier take effect only after you restart the PC";
  if (!names.empty()) detail += ": " + names;
  detail += ". Tavrin keeps saying so until the PC has restarted.";
  RestoreItem row = item("restart:pending", "restart", "Restart", "Settings Tavrin restored earlier",
                         PENDING_REBOOT, detail);
  row.reboot = true;
  return row;
}

// ---- One record ----------------------------------------------------------------------------

RestoreItem journal_entry(Journal& journal, const std::string& owner, const std::string& key, const Json& row,
                          const Identity& identity, bool dry_run, Simulated& simulated,
                          RestartContext& restart) {
  // plain names: a lambda below captures them
  const std::pair<std::string, std::string> words = describe_setting(owner, key);
  const std::string& group = words.first;
  const std::string& label = words.second;
  const bool scoped = restart_scoped(owner, key, restart.scoped);
  const Json prior = row.is_object() && row.contains("prior") ? row["prior"] : Json(nullptr);
  const auto [preview, done] = restore_words(owner, key, prior);
  const std::optional<std::string> warning = off_warning(owner, key, prior);
  auto make = [&](ItemState state, std::string detail) {
    return journal_row(owner, key, group, label, state, std::move(detail));
  };
  auto with_warning = [&](RestoreItem r) {
    // The warning goes into its own field and into the detail text. It is added only to rows for a
    // restore that was done or would be done, not to failed, changed or already restored ones.
    if (warning) {
      r.warning = *warning;
      r.detail += " " + *warning;
    }
    return r;
  };
  auto read_live = [&]() -> std::optional<Json> {
    try {
      const auto& resources = journal.resources();
      auto it = resources.find(key);
      if (it == resources.end() || !it->second.read) return std::nullopt;
      return it->second.read();
    } catch (...) {
      return std::nullopt;
    }
  };
  // A value read live offers the recovery choices; a simulated one never does.
  auto changed_row = [&](const std::optional<Json>& current, bool read_live_now) {
    RestoreItem r = make(CHANGED, CHANGED_TEXT);
    if (current) r.now = describe(*current);
    if (current && read_live_now)
      r.choices = recovery_choices::journal_choices(owner, key, row, *current, scoped);
    return r;
  };

  const auto sim = simulated.find(identity);
  const bool live = sim == simulated.end();
  const std::optional<Json> current = live ? read_live() : std::optional<Json>(sim->second);
  if (!current) return make(FAILED, UNREADABLE);

  bool already = false;
  // Tested before ownership, because a value already at its prior needs no write. In a live run
  // such a record still goes through journal.restore below, which is how it gets cleared.
  if (cj::values_equal(*current, prior)) {
    already = true;
  } else if (!cj::owned(row, *current)) {
    return changed_row(current, live);
  }

  if (dry_run) {
    if (already) return make(ALREADY, "Already back to its original value. Tavrin will clear its record.");
    // Lets the next record in a chain see the value this one would leave. With a live value of 2,
    // the newer record (1 to 2) sets the simulated value to 1, and the older one (0 to 1) is then
    // judged against 1. Judged against 2, it could look changed from outside.
    simulated[identity] = prior;
    RestoreItem r = make(WOULD_RESTORE, preview + (scoped ? " Takes effect after a restart." : ""));
    r.reboot = scoped;
    return with_warning(std::move(r));
  }

  // The note is saved before the setting is changed. In the other order, a failed save would leave
  // a restored setting with nothing to say that it needs a restart. A value already at its prior
  // is not changed, so it needs no note.
  if (!already && scoped) {
    try {
      if (!restart.intent) throw std::runtime_error("the restart record is not available");
      restart.intent->note(owner, key, label);
    } catch (const std::exception& e) {
      return make(FAILED, "Tavrin could not save that this takes effect only after a restart (" +
                              short_text(e) + "), so it did not restore it yet. Its record was kept.");
    }
  }

  cj::RestoreReport report;
  bool still_recorded = true;
  try {
    report = journal.restore(std::set<std::string>{key});
    // A good report alone is not enough: the row counts as done only if the journal no longer
    // holds the key.
    still_recorded = journal.document().find(key) != nullptr;
  } catch (const std::exception& e) {
    return make(FAILED, "Tavrin could not restore it (" + short_text(e) + "). Its record was kept.");
  }

  if (report.ok && !still_recorded) {
    if (already) return make(ALREADY, "Already back to its original value. Tavrin cleared its record.");
    if (scoped) {
      RestoreItem r = make(PENDING_REBOOT, done + " Takes effect after you restart the PC.");
      r.reboot = true;
      return with_warning(std::move(r));
    }
    return with_warning(make(RESTORED, done));
  }
  const cj::RestoredKey* outcome = report.find(key);
  // The key's own outcome is more exact than the report's overall one, which is used only when the
  // report has no entry for the key.
  const core::Outcome why = outcome ? outcome->outcome : report.outcome;
  // The value was owned when judged above but had changed by the time of the restore. It is read
  // again so that the row and its choices describe what is there now.
  if (why == core::Outcome::changed_outside) return changed_row(read_live(), true);
  if (why == core::Outcome::unreadable) return make(FAILED, UNREADABLE);
  return make(FAILED, "Tavrin could not restore it (" + failure_text(report.message, key) +
                          "). Its record was kept.");
}

// ---- The replay ----------------------------------------------------------------------------

std::vector<RestoreItem> replay_journals(const std::string& root,
                                         const std::vector<std::pair<std::string, Json>>& documents,
                                         bool dry_run, RestartContext& restart,
                                         const ConfigRestored& on_config_restored, Simulated* simulated) {
  Simulated own;
  // A caller that passes its own map can carry simulated values from one dry run into the next;
  // otherwise they last for this call.
  Simulated& values = simulated ? *simulated : own;
  std::vector<RestoreItem> rows;
  // Held by pointer because the queued records and game_journal keep raw Journal pointers, which
  // must stay valid while this vector grows.
  std::vector<std::unique_ptr<Journal>> journals;
  std::vector<Pending> records;
  Journal* game_journal = nullptr;
  std::vector<GameRecord> game_records;

  for (const auto& [owner, document] : documents) {
    // Marks the start of this owner's records, so the power reordering below touches no other
    // owner's. That order matters: a failed value is not progress, so if the active plan were
    // walked before it, the loop could end without trying the plan at all.
    const std::size_t first_record = records.size();
    const Json entries =
        document.is_object() && document.contains("entries") && document["entries"].is_object()
            ? document["entries"]
            : Json::object();
    if (entries.empty()) continue;
    std::optional<ResourceMap> resources;
    std::string error;
    // A failure here does not stop the replay. The owner ends up without a journal, and each of
    // its records gets a failed row carrying this error text.
    try {
      resources = owner_resources(owner, entries);
      if (resources) cj::show_owner_resources(owner, *resources);
    } catch (const std::exception& e) {
      error = short_text(e);
      resources.reset();
    }
    Journal* journal = nullptr;
    if (resources && !resources->empty()) {
      try {
        journals.push_back(std::make_unique<Journal>(owner, *resources, journal_path(root, owner)));
        journals.back()->is_protected = true;
        journal = journals.back().get();
      } catch (const std::exception& e) {
        error = short_text(e);
      }
    }
    for (const auto& [key, row] : entries.items()) {
      const auto [group, label] = describe_setting(owner, key);
      if (!journal || !journal->resources().count(key)) {
        rows.push_back(journal_row(owner, key, group, label, FAILED,
                                   "This version of Tavrin has no way to restore this kind of record" +
                                       (error.empty() ? std::string() : " (" + error + ")") +
                                       ". Nothing was changed and the record was kept."));
        continue;
      }
      if (!row.is_object() || !row.contains("prior") || !row.contains("expected")) {
        rows.push_back(journal_row(owner, key, group, label, REVIEW,
                                   "The saved record for this setting is damaged, so Tavrin will not guess. "
                                   "Nothing was changed."));
        continue;
      }
      // Set aside rather than queued, because these records are restored file by file and take no
      // part in the waiting and conflict rules.
      if (owner == "game_config") {
        game_journal = journal;
        game_records.push_back({key, row});
        continue;
      }
      records.push_back({owner, key, row, identity_of(owner, key), journal, std::nullopt, false});
    }
    // Within the power plan its values go back before the active plan is
    // switched back, whatever the document's key order: they are walked first.
    if (owner == "power")
      std::stable_partition(records.begin() + static_cast<std::ptrdiff_t>(first_record), records.end(),
                            [](const Pending& p) { return p.key.starts_with("ac:"); });
  }

  std::vector<Pending*> pending;
  // Pointers are taken only now, when `records` has stopped growing and been put in order; an
  // earlier push_back or partition would have left them pointing at the wrong place.
  for (Pending& p : records) pending.push_back(&p);
  // Finishing one record may free another, so passes repeat while at least one record gets done.
  // If an older record is walked before the newer one chained onto it, pass one skips the older
  // and restores the newer, and pass two restores the older. Each repeat has fewer records, so the
  // loop ends.
  while (!pending.empty()) {
    bool progress = false;
    // The pass walks a copy because finished records are erased from `pending`. waits gets the
    // live list, so a record finished earlier in this pass no longer holds others back.
    const std::vector<Pending*> walk = pending;
    for (Pending* p : walk) {
      if (p->conflicted || waits(*p, pending)) continue;
      if (ownership_conflict(*p, pending, values)) {
        for (Pending* q : pending)
          if (q->conflicted) {
            const auto [group, label] = describe_setting(q->owner, q->key);
            q->latest = journal_row(q->owner, q->key, group, label, FAILED, kOrderUnclear);
          }
        continue;
      }
      RestoreItem outcome =
          journal_entry(*p->journal, p->owner, p->key, p->row, p->identity, dry_run, values, restart);
      if (is_done(outcome.state)) {
        rows.push_back(std::move(outcome));
        pending.erase(std::find(pending.begin(), pending.end(), p));
        progress = true;
      } else {
        // The record stays pending and is tried again if another one gets done in this pass. A
        // later outcome replaces this one, so only the last is reported.
        p->latest = std::move(outcome);
      }
    }
    if (!progress) break;
  }
  // A record without an outcome was never tried. It waited for one that stayed pending, or two
  // records wait for each other, as with 0 to 1 and 1 to 0 on the same setting, where each chains
  // onto the other.
  for (Pending* p : pending) {
    if (p->latest) {
      rows.push_back(std::move(*p->latest));
    } else {
      const auto [group, label] = describe_setting(p->owner, p->key);
      rows.push_back(journal_row(p->owner, p->key, group, label, FAILED, kOrderUnclear));
    }
  }

  if (game_journal && !game_records.empty()) {
    std::vector<RestoreItem> games =
        replay_game_records(*game_journal, game_records, dry_run, restart, on_config_restored);
    for (RestoreItem& r : games) rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<RestoreItem> replay_game_records(Journal& journal, const std::vector<GameRecord>& items,
                                             bool dry_run, RestartContext& restart,
                                             const ConfigRestored& on_config_restored) {
  const GameHooks hooks = copy_of(game_hooks());
  std::vector<RestoreItem> rows;
  // Each call starts with an empty simulation, so every game record is judged by the value
  // actually read, even in a dry run.
  auto judge = [&](const GameRecord& r, bool dry) {
    Simulated none;
    return journal_entry(journal, "game_config", r.key, r.row, identity_of("game_config", r.key), dry, none,
                         restart);
  };
  // title -> file -> records, both in first-seen order
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<const GameRecord*>>>>>
      titles;
  for (const GameRecord& r : items) {
    std::vector<std::string> parts = split_fields(r.key, '|');
    // A key that does not split into title, file and one more part cannot be grouped. It is judged
    // on its own and has no effect on whether a title counts as restored.
    if (parts.size() != 3) {
      rows.push_back(judge(r, dry_run));
      continue;
    }
    auto title =
        std::find_if(titles.begin(), titles.end(), [&](const auto& t) { return t.first == parts[0]; });
    // insert may move the vector's elements and invalidate `title`, so the iterator it returns is
    // taken over before it is used; the same goes for `file`.
    if (title == titles.end()) title = titles.insert(titles.end(), {parts[0], {}});
    auto file = std::find_if(title->second.begin(), title->second.end(),
                             [&](const auto& f) { return f.first == parts[1]; });
    if (file == title->second.end()) file = title->second.insert(title->second.end(), {parts[1], {}});
    file->second.push_back(&r);
  }

  for (const auto& [title, files] : titles) {
    bool title_back = true;
    for (const auto& [file, records] : files) {
      std::vector<ItemState> before;
      Json record = Json::object();
      bool exact = false;
      if (!dry_run) {
        // Records what each value needs before the file is touched. After a whole-file restore the
        // values may all read as already back, and this is what tells the difference.
        for (const GameRecord* r : records) before.push_back(judge(*r, true).state);
        // Assumed to be running unless the hook clearly says otherwise. A missing hook, an empty
        // answer or an exception therefore rules out replacing the whole file.
        bool running = true;
        try {
          if (hooks.game_running) running = hooks.game_running(title).value_or(true);
        } catch (...) {
          running = true;
        }
        try {
          if (hooks.file_record) record = hooks.file_record(title, file);
        } catch (...) {
          record = Json::object();
        }
        const bool any_would = std::find(before.begin(), before.end(), WOULD_RESTORE) != before.end();
        // The whole file is restored only if at least one value would change and the game is not
        // running. If this is skipped or fails, the loop below restores the values one by one.
        if (any_would && !running && hooks.exact_restore_file) {
          try {
            exact = hooks.exact_restore_file(title, file, record);
          } catch (...) {
            exact = false;
          }
        }
      }
      bool file_back = true;
      for (std::size_t i = 0; i < records.size(); ++i) {
        // Runs even after an exact file restore, because this is what clears each value's journal
        // record.
        RestoreItem row = judge(*records[i], dry_run);
        // A value that needed restoring before and is already back now was restored by the file
        // step, so it is reported as restored. `before` is filled only in a live run, and testing
        // `exact` first keeps a dry run from indexing it.
        if (exact && before[i] == WOULD_RESTORE && row.state == ALREADY) {
          row.state = RESTORED;
          row.detail = restored(records[i]->row["prior"]);
        }
        if (row.state != RESTORED && row.state != ALREADY) file_back = false;
        rows.push_back(std::move(row));
      }
      if (!file_back) title_back = false;
      const bool has_record = record.is_object() ? !record.empty() : !record.is_null();
      // The file's record is marked only when every value in it is back, so a partial restore
      // leaves it unmarked. An exception from the hook does not change the rows.
      if (!dry_run && has_record && file_back && hooks.mark_restored) {
        try {
          hooks.mark_restored(title, file, record);
        } catch (...) {
        }
      }
    }
    // Called at most once per title, and only when all its files are fully back; one changed or
    // failed value in one file is enough to withhold it.
    if (!dry_run && on_config_restored && title_back) {
      try {
        on_config_restored(title, Json{{"ok", true}});
      } catch (...) {
        // whatever the callback raises is its own affair
      }
    }
  }
  if (!dry_run && !items.empty()) {
    try {
      (void)fj::prune_backups();
    } catch (...) {
    }
  }
  return rows;
}

// ---- The learned profile -------------------------------------------------------------------

void finish_learned_profile() {
  auto update = [] {
    const std::string folder = core::paths::data_dir();
    const std::string path = wp::join(folder, "tavrin_profile.json");
    if (!rc::exists(path)) return;
    Json doc = rc::read_json(path);
    if (!doc.is_object()) return;
    const auto applied = doc.find("applied");
    // Only a profile whose `applied` is exactly true is rewritten. A missing file, another shape
    // or a profile that is not applied is left untouched, so calling this again does nothing more.
    if (applied == doc.end() || !applied->is_boolean() || !applied->get<bool>()) return;
    doc["applied"] = false;
    doc["pending_operation"] = nullptr;
    doc["recovery_results"] = Json::array(
        {Json{{"ok", true}, {"message", "Restore everything resolved the settings this profile changed."}}});
    cj::atomic_json(path, doc);
  };
  // The runner is copied out, so g_tables_mutex is not held while it waits for its own lock or
  // performs the file write.
  const ProfileLockRunner runner = copy_of(profile_lock());
  // Without the learning subsystem's lock no other writer of the profile
  // runs in this process.
  if (runner) {
    runner(update);
    return;
  }
  update();
}

}  // namespace tavrin::protect::restore_everything
