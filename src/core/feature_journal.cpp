/*
 * Records the settings that features change, puts their prior values back, and keeps hash-named
 * copies of whole files. An owner's module registers hooks; journal() loads the owner's document,
 * hands its entries to the hook and attaches the resources that come back, and restore() reads and
 * writes through those. An entry without a resource is therefore reported and kept. Backups are
 * tied to the records by digest: prune_backups() gathers the digests named in the owners' entries
 * and in the file record, then deletes the backups that neither mentions. BACKUP_LOCK guards the
 * backups and the file record, while g_hooks_mutex guards the table of hooks.
 */
#include "core/feature_journal.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/file_commit.h"
#include "core/file_presence.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::feature_journal {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace cj = change_journal;

// Must name the same owners as owner_table(). prune_backups() walks this list to find digests in
// use, so an owner present in the table but absent here would have its backups treated as
// unreferenced.
const std::vector<std::string> OWNERS = {"nvidia_settings", "frame_cap",         "amd_settings",
                                         "game_config",     "launch_smoothness", "hosts_file",
                                         "startup_items",   "gpu_preference",    "restart_setup"};

namespace {

constexpr const char* kLogger = "feature_journal";

struct OwnerInfo {
  const char* label;
  const char* group;
};

// Built on first use, so it is ready even for code that runs during static initialization. Its
// keys decide which owners open_record() accepts, and since the owner becomes part of a file name
// there, no other text reaches the path.
const std::map<std::string, OwnerInfo>& owner_table() {
  static const std::map<std::string, OwnerInfo> table = {
      {"nvidia_settings", {"NVIDIA Power Management mode", "NVIDIA driver"}},
      {"frame_cap", {"NVIDIA Max Frame Rate", "NVIDIA driver"}},
      {"amd_settings", {"AMD Radeon Anti-Lag", "AMD driver"}},
      {"game_config", {"Game settings file", "Game settings"}},
      {"launch_smoothness", {"Launch smoothness", "Game launch"}},
      {"hosts_file", {"Hosts file", "Network"}},
      {"startup_items", {"Startup item", "Startup"}},
      {"gpu_preference", {"Game GPU preference", "Game graphics"}},
      {"restart_setup", {"Automatic setup", "Automatic setup"}},
  };
  return table;
}

bool known_owner(const std::string& owner) { return owner_table().count(owner) != 0; }

// The owners' hooks; guarded by their own leaf lock (nothing is called under it).
std::mutex g_hooks_mutex;
// The caller holds g_hooks_mutex for as long as it uses the returned reference.
std::map<std::string, OwnerHooks>& hooks_table() {
  static std::map<std::string, OwnerHooks> table;
  return table;
}

// Hands out a copy, so the lock is released before a hook runs. A hook may then register or look
// up owners without deadlock, and unregistering an owner does not pull the functions from under a
// running call.
std::optional<OwnerHooks> hooks_of(const std::string& owner) {
  std::lock_guard<std::mutex> g(g_hooks_mutex);
  auto it = hooks_table().find(owner);
  if (it == hooks_table().end()) return std::nullopt;
  return it->second;
}

// Over the backups and the file record; level 6 of the global lock order.
RankedRecursiveMutex<LockRank::feature_backup> BACKUP_LOCK("feature_journal._BACKUP_LOCK");

// `kind` stands in for an exception with an empty text, so the reason shown to the user is not
// blank.
std::string unavailable_text(const std::exception& e, const char* kind) {
  std::string text = e.what();
  return text.empty() ? std::string(kind) : text;
}

// Runs `f`, turning every failure into RecordUnavailable.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const RecordUnavailable&) {
    // RecordUnavailable is itself a std::exception, so without this handler the last one would
    // catch it and wrap it a second time.
    throw;
  } catch (const PermissionDenied& e) {
    throw RecordUnavailable(unavailable_text(e, "PermissionError"));
  } catch (const OsError& e) {
    throw RecordUnavailable(unavailable_text(e, "OSError"));
  } catch (const std::exception& e) {
    throw RecordUnavailable(unavailable_text(e, "Error"));
  }
}

// The journal comes back without resources, which is enough to load entries. Restoring needs the
// resources that journal() adds afterwards.
Journal open_record(const std::string& owner, bool create) {
  if (!known_owner(owner)) throw RecordUnavailable("Unknown feature record owner");
  return guarded([&] {
    const std::string store = recovery_store::directory(create);
    const std::string path = wp::join(store, owner + "_owned_changes.json");
    recovery_store::validate_file(path);
    Journal j(owner, {}, path);
    j.is_protected = true;
    return j;
  });
}

// Upper-case digits are refused because digests are compared as text with the lower-case output of
// sha256_hex().
bool is_digest(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Matches on the end of the key, so both "sha256" and "prior_sha256" count, at any depth of
// objects and arrays. A digest stored under another kind of key, or as a bare string in an array,
// is not found, and prune_backups() would then delete its backup.
void collect_digests(const Json& value, std::set<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (ends_with(it.key(), "sha256") && it.value().is_string() && is_digest(it.value().get<std::string>()))
        out.insert(it.value().get<std::string>());
      collect_digests(it.value(), out);
    }
  } else if (value.is_array()) {
    for (const Json& v : value) collect_digests(v, out);
  }
}

std::string backup_dir(bool create) {
  const std::string dir = wp::join(recovery_store::directory(create), BACKUP_DIR);
  if (create) {
    // The descriptor gives full access to SYSTEM and Administrators, takes nothing from the parent
    // folder and is inherited by what is created inside.
    auto sd = pf::sddl_to_security_descriptor(kBackupSddl);
    if (!sd.ok()) throw OsError(sd.error, dir);
    pf::SecurityAttributes attrs;
    attrs.descriptor = sd.value;
    pf::WinError rc = pf::files().create_directory(dir, &attrs);
    // 183 means that the folder already exists, which is fine. The descriptor is not applied in
    // that case, which is why the callers check the folder's protection themselves.
    if (rc != pf::err::success && rc != 183) throw OsError(rc, dir);
  }
  return dir;
}

// The verified bytes of a backup file whose folder and file are protected.
std::optional<std::string> read_valid_backup(const std::string& dir, const std::string& path,
                                             const std::string& digest) {
  protected_files::assert_protected(path);
  std::string data;
  try {
    // A std::invalid_argument from the read counts as "not a valid backup" and gives nullopt.
    // Other failures, including a failed protection check above, travel on to the caller.
    data = safe_delete::read_file_within(path, dir, std::nullopt, MAX_BACKUP_BYTES);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // The file name is just a claim about the content, so the bytes are hashed again on each read.
  if (sha256_hex(data) != digest) return std::nullopt;
  return data;
}

std::string files_record_path(bool create) {
  return wp::join(recovery_store::directory(create), FILES_RECORD);
}

// A missing file reads as an empty document, so the first record can be added without a setup
// step. A damaged file throws instead: taken as empty, it would be overwritten by the next
// put_file_record(), and prune_backups() would see its backups as unreferenced.
Json read_files_document() {
  const std::string path = files_record_path(false);
  recovery_store::validate_file(path);
  Json doc = Json::object();
  doc["schema"] = 1;
  doc["files"] = Json::object();
  if (!file_present(path)) return doc;
  std::string text;
  try {
    text = safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_RECORD_BYTES);
  } catch (const std::invalid_argument&) {
    throw RecordUnavailable("The file record exceeds its size limit");
  }
  Json parsed;
  JsonReadOptions ro;
  ro.max_bytes = MAX_RECORD_BYTES;
  JsonReadResult r = parse_json(text, parsed, ro);
  // The order matters: each member is tested for presence and type before it is read. A schema
  // written as the string "1" therefore ends as RecordUnavailable and not as a JSON type error.
  if (!r.ok || !parsed.is_object() || !parsed.contains("schema") || !parsed["schema"].is_number_integer() ||
      parsed["schema"].get<std::int64_t>() != 1 || !parsed.contains("files") || !parsed["files"].is_object())
    throw RecordUnavailable("The file record has an unsupported shape");
  return parsed;
}

}  // namespace

std::string label_of(const std::string& owner) {
  auto it = owner_table().find(owner);
  return it == owner_table().end() ? owner : it->second.label;
}

std::string group_of(const std::string& owner) {
  auto it = owner_table().find(owner);
  return it == owner_table().end() ? "Saved changes" : it->second.group;
}

void register_owner(const std::string& owner, OwnerHooks hooks) {
  std::lock_guard<std::mutex> g(g_hooks_mutex);
  // Assignment, not insertion, so a later registration replaces an earlier one.
  hooks_table()[owner] = std::move(hooks);
}

void unregister_owner(const std::string& owner) {
  std::lock_guard<std::mutex> g(g_hooks_mutex);
  hooks_table().erase(owner);
}

bool registered(const std::string& owner) { return hooks_of(owner).has_value(); }

std::string sha256_hex(const std::string& data) {
  auto digest = platform::crypto().sha256(data);
  // Throws instead of answering an empty string, which a caller could store as if it were a
  // digest.
  if (!digest.ok()) throw std::runtime_error("SHA-256 failed");
  return platform::to_hex(digest.value);
}

// ---- Records ------------------------------------------------------------------------------

ResourceMap resources(const std::string& owner, const Json& recorded) {
  if (!known_owner(owner)) throw RecordUnavailable("Unknown feature record owner");
  std::optional<OwnerHooks> hooks = hooks_of(owner);
  // No hooks is not an error here. The empty map makes restore() report the owner's entries as
  // failed and leave them in the record.
  if (!hooks || !hooks->resources) return {};
  // Null becomes an empty object, so a hook can iterate without a special case for "nothing
  // recorded".
  const Json copy = recorded.is_null() ? Json::object() : recorded;
  return hooks->resources(copy);
}

// The record is loaded before the resources are set because the hook needs the recorded keys to
// know which resources to build.
Journal journal(const std::string& owner, bool create, const ResourceMap& extra) {
  Journal j = open_record(owner, create);
  return guarded([&] {
    Json doc = j.load();
    ResourceMap map = resources(owner, doc["entries"]);
    // `extra` is applied last, so it wins over the hook's resource for the same key.
    for (const auto& [key, res] : extra) map[key] = res;
    j.set_resources(std::move(map));
    // `j` is captured by reference, so a plain return would copy the journal; the move avoids
    // that.
    return std::move(j);
  });
}

// Works without registered hooks, since reading the entries needs no resources. inventory() and
// prune_backups() rely on that for owners whose module has not registered.
Json entries(const std::string& owner) {
  Journal j = open_record(owner, false);
  return guarded([&] { return j.load()["entries"]; });
}

// Without `keys`, one entry of any kind is enough. An empty set is different: it matches nothing,
// so the answer is false even for a full record.
std::optional<bool> has_record(const std::string& owner, const std::optional<std::set<std::string>>& keys) {
  try {
    Json e = entries(owner);
    if (!keys) return !e.empty();
    for (const std::string& k : *keys)
      if (e.contains(k)) return true;
    return false;
  } catch (...) {
    // Kept apart from false, so a caller does not mistake an unreadable record for an empty one.
    return std::nullopt;
  }
}

// A missing hook, a nullopt answer and a hook that throws all end at {owner, key}. That pair
// differs between owners, so two settings are seen as the same one just when the hooks say so.
std::vector<std::string> identity(const std::string& owner, const std::string& key) {
  try {
    std::optional<OwnerHooks> hooks = hooks_of(owner);
    if (hooks && hooks->identity) {
      std::optional<std::vector<std::string>> id = hooks->identity(key);
      if (id) return *id;
    }
  } catch (...) {
  }
  return {owner, key};
}

std::pair<std::string, std::string> describe(const std::string& owner, const std::string& key) {
  const std::string group = group_of(owner);
  // A known owner falls back to its fixed label, an unknown one to the raw key. "nvidia_settings"
  // has no branch below, so its keys all read "NVIDIA Power Management mode".
  const std::string fallback = known_owner(owner) ? label_of(owner) : key;
  try {
    std::optional<OwnerHooks> hooks = hooks_of(owner);
    // Answers nullopt when there is no hook, which leaves each branch to choose its own
    // substitute. A hook that throws ends in the handler below and gives the fallback label.
    auto name_of = [&](const std::string& n) -> std::optional<std::string> {
      if (hooks && hooks->display_name) return hooks->display_name(n);
      return std::nullopt;
    };
    if (owner == "restart_setup") {
      if (key == "game_mode_auto") return {group, "Windows Game Mode"};
      if (key == "game_mode_allow") return {group, "Windows Game Mode (allowed)"};
      return {group, name_of(key).value_or(key)};
    }
    if (owner == "gpu_preference") return {group, wp::filename(key) + ": GPU preference"};
    if (owner == "game_config") {
      // Splits the key at each '|', keeping empty parts. With no display name, "g7|user|video.ini"
      // gives three parts and the label "g7: video.ini"; "g7|user" gives two and takes the
      // fallback.
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (true) {
        std::size_t bar = key.find('|', start);
        parts.push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      if (parts.size() != 3) return {group, fallback};
      return {group, name_of(parts[0]).value_or(parts[0]) + ": " + parts[2]};
    }
    if (owner == "launch_smoothness") return {group, name_of(key).value_or(key)};
    if (owner == "startup_items") {
      // Splits at the first colon, so the item's own name may contain more: "run_once:A:B" has the
      // scope "run_once" and the item "A:B".
      std::size_t colon = key.find(':');
      if (colon == std::string::npos) return {group, fallback};
      const std::string scope = key.substr(0, colon);
      const std::string item = "\"" + key.substr(colon + 1) + "\"";
      // rfind with position 0 tests for a prefix. Scopes that begin with "approved_" return here,
      // so the "once" and "disabled" notes further down are not added to them.
      if (scope.rfind("approved_", 0) == 0) {
        const char* head = scope.rfind("approved_folder_", 0) == 0 ? "Startup file " : "Startup entry ";
        return {group, head + item + " (Windows on/off switch)"};
      }
      if (scope.rfind("folder_", 0) == 0) return {group, "Startup file " + item};
      std::string label = "Startup entry " + item;
      // The two notes are independent and can both appear: a scope "run_once_disabled" gets "(run
      // once)" followed by the note on the disabled copy.
      if (scope.find("once") != std::string::npos) label += " (run once)";
      if (scope.find("disabled") != std::string::npos) label += " (Tavrin's disabled copy)";
      return {group, label};
    }
    if (owner == "amd_settings") {
      if (key == "radeon_frtc") return {group, "AMD Frame Rate Target Control, with Anti-Lag and Chill"};
      return {group, "AMD Radeon Anti-Lag and Radeon Chill"};
    }
  } catch (...) {
  }
  return {group, fallback};
}

std::vector<Json> inventory() {
  std::vector<Json> rows;
  for (const std::string& owner : OWNERS) {
    Json row = Json::object();
    row["owner"] = owner;
    try {
      Json e = entries(owner);
      // An owner with an empty record gets no row, whereas an unreadable one does, so one bad
      // record neither disappears nor hides the rows of the others.
      if (e.empty()) continue;
      std::size_t unverified = 0;
      // value() throws when "pending" is present but not a boolean. The handler below then reports
      // the whole record as unreadable.
      for (auto it = e.begin(); it != e.end(); ++it)
        if (it.value().is_object() && it.value().value("pending", false) == true) ++unverified;
      row["state"] = "pending";
      row["count"] = e.size();
      row["unverified"] = unverified;
    } catch (const std::exception& ex) {
      row["state"] = "unreadable";
      row["reason"] = ex.what();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Restore -----------------------------------------------------------------------------------

std::string_view to_string(RowState state) {
  switch (state) {
    case RowState::restored:
      return "restored";
    case RowState::skipped:
      return "skipped";
    case RowState::pending:
      return "pending";
    case RowState::failed:
      return "failed";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new state is not handled.
  return "failed";
}

void to_json(Json& j, const RowState& state) { j = to_string(state); }

// "setting" is written even when it is null, which marks the row about the whole record. The three
// members at the end are left out when unset, so a reader must test for them.
void to_json(Json& j, const FeatureRestoreRow& row) {
  j = Json::object();
  j["owner"] = row.owner;
  j["setting"] = row.setting ? Json(*row.setting) : Json(nullptr);
  j["label"] = row.label;
  j["state"] = row.state;
  j["message"] = row.message;
  if (row.name) j["name"] = *row.name;
  if (row.current) j["current"] = *row.current;
  if (row.prior) j["prior"] = *row.prior;
}

void to_json(Json& j, const FeatureRestoreReport& report) {
  j = Json::object();
  j["ok"] = report.ok;
  j["complete"] = report.complete;
  j["owner"] = report.owner;
  Json rows = Json::array();
  for (const auto& r : report.rows) rows.push_back(Json(r));
  j["rows"] = std::move(rows);
}

// Works in three passes. The first reads the live value of each selected entry and sorts out those
// that must stay as they are, without writing. The second restores the remaining keys one by one.
// The third loads the record again, because `complete` depends on what is still recorded and not
// on what the rows claim.
FeatureRestoreReport restore(const std::string& owner, const std::optional<std::set<std::string>>& keys,
                             Journal* record, const std::map<std::string, std::string>& names) {
  FeatureRestoreReport report;
  report.owner = owner;
  const std::string label = label_of(owner);
  // A name given by the caller wins over describe(). As describe() catches its own failures, this
  // helper can also be used in the handlers below.
  auto row_for = [&](const std::optional<std::string>& key, RowState state, std::string message) {
    FeatureRestoreRow r;
    r.owner = owner;
    r.setting = key;
    r.label = label;
    r.state = state;
    r.message = std::move(message);
    if (key) {
      auto n = names.find(*key);
      r.name = n != names.end() ? n->second : describe(owner, *key).second;
    }
    return r;
  };
  try {
    // Holds the journal when the caller passed none. `j` then points into it, so it must stay in
    // scope for the rest of the function.
    std::optional<Journal> own;
    Journal* j = record;
    Json doc;
    try {
      if (j == nullptr) {
        own.emplace(journal(owner));
        j = &*own;
      }
      doc = j->load();
    } catch (const std::exception& e) {
      // `ok` and `complete` are still false from their defaults here, so the early return reports
      // a failure.
      report.rows.push_back(row_for(
          std::nullopt, RowState::failed,
          std::string("The protected record could not be read, so nothing was changed: ") + e.what()));
      return report;
    }

    std::vector<std::string> selected;
    std::vector<std::string> to_restore;
    const Json& recorded = doc["entries"];
    for (auto it = recorded.begin(); it != recorded.end(); ++it) {
      const std::string& key = it.key();
      // A requested key that is not recorded gets no row. If none is recorded, the report has no
      // rows, `ok` and `complete` are both true, and summary() answers its nothing_note.
      if (keys && !keys->count(key)) continue;
      selected.push_back(key);
      const Json& row = it.value();
      auto res = j->resources().find(key);
      if (res == j->resources().end() || !row.is_object()) {
        report.rows.push_back(
            row_for(key, RowState::failed,
                    "This version of Tavrin cannot restore this record, so it was kept unchanged."));
        continue;
      }
      // Empty means that no reading was made, because the reader is missing or threw. A JSON null
      // is a valid reading and is compared like other values.
      std::optional<Json> current;
      try {
        if (res->second.read) current = res->second.read();
      } catch (...) {
        current.reset();
      }
      if (!current) {
        report.rows.push_back(row_for(
            key, RowState::pending,
            "It could not be read right now, so nothing was changed. The record is kept for a retry."));
        continue;
      }
      // An entry without "prior" is treated as if its prior value were null.
      const Json prior = row.contains("prior") ? row["prior"] : Json(nullptr);
      // Left alone if the live value is neither the prior one nor one that the entry owns, since
      // writing would undo someone else's change. A value already equal to the prior one still
      // goes on to the restore, so its entry does not simply stay behind as skipped.
      if (!cj::values_equal(*current, prior) && !cj::owned(row, *current)) {
        FeatureRestoreRow r =
            row_for(key, RowState::skipped,
                    "It was changed after Tavrin changed it, so Tavrin left it as it is now.");
        r.current = *current;
        r.prior = prior;
        report.rows.push_back(std::move(r));
        continue;
      }
      to_restore.push_back(key);
    }

    // Newest first by what the rows record: the saved document keeps its
    // rows in key order, not in the order they were made.
    const std::vector<std::string> newest = cj::document_from_json(doc, true).newest_first();
    std::vector<std::string> ordered;
    // Walks the newest-first list and keeps the eligible keys: with newest = c, b, a and
    // to_restore = a, c the order becomes c, a.
    for (const std::string& key : newest)
      if (std::find(to_restore.begin(), to_restore.end(), key) != to_restore.end()) ordered.push_back(key);
    for (const std::string& key : ordered) {
      // One key per call gives each its own outcome, and a key reported as failed does not stop
      // the ones after it.
      cj::RestoreReport rep = j->restore(std::set<std::string>{key});
      // Starts as true so that a record that cannot be loaded again counts as still holding the
      // key. The row then says failed instead of claiming a restore that was not confirmed.
      bool still = true;
      try {
        still = j->load()["entries"].contains(key);
      } catch (...) {
      }
      if (rep.ok && !still) {
        report.rows.push_back(
            row_for(key, RowState::restored, "Put back to what it was before Tavrin changed it."));
        continue;
      }
      // The key's reason when the restore reached it and it was not put back;
      // otherwise the restore's own line.
      const cj::RestoredKey* reached = rep.find(key);
      report.rows.push_back(
          row_for(key, RowState::failed,
                  reached && reached->outcome != Outcome::applied ? reached->reason : rep.message));
    }

    bool known = true;
    std::size_t still_recorded = 0;
    try {
      Json after = j->load()["entries"];
      for (const std::string& k : selected)
        if (after.contains(k)) ++still_recorded;
    } catch (...) {
      known = false;
    }
    // Skipped rows do not clear `ok`, but their entries, while still recorded, keep `complete`
    // false. Two restored settings and one skipped give ok = true and complete = false.
    report.ok = std::none_of(report.rows.begin(), report.rows.end(), [](const FeatureRestoreRow& r) {
      return r.state == RowState::failed || r.state == RowState::pending;
    });
    report.complete = known && still_recorded == 0 && report.ok;
    return report;
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::error, kLogger, std::string("Restore failed: ") + e.what());
    report.ok = false;
    report.complete = false;
    // Rows gathered before the exception stay in the report, since some settings may already have
    // been put back.
    report.rows.push_back(row_for(std::nullopt, RowState::failed, e.what()));
    return report;
  }
}

std::string summary(const FeatureRestoreReport& report, const std::string& restored_note,
                    const std::string& nothing_note) {
  if (report.rows.empty()) return nothing_note;
  std::size_t restored = 0, skipped = 0;
  // A set, so a message shared by many rows is shown once: five settings with the same pending
  // message add one sentence, not five.
  std::set<std::string> problems;
  for (const auto& r : report.rows) {
    if (r.state == RowState::restored)
      ++restored;
    else if (r.state == RowState::skipped)
      ++skipped;
    else
      problems.insert(r.message);
  }
  // The caller's note is used just when each row was restored. Two restored and one skipped give
  // "2 settings put back." followed by the sentence for one changed setting.
  if (restored == report.rows.size()) return restored_note;
  std::vector<std::string> parts;
  if (restored)
    parts.push_back(std::to_string(restored) +
                    (restored == 1 ? " setting put back." : " settings put back."));
  if (skipped == 1)
    parts.push_back("1 setting changed after Tavrin changed it, so Tavrin left it as it is now.");
  if (skipped > 1)
    parts.push_back(std::to_string(skipped) +
                    " settings changed after Tavrin changed it, so Tavrin left them as it is now.");
  for (const auto& p : problems) parts.push_back(p);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

// ---- Backups --------------------------------------------------------------------------------------

std::string store_backup(const std::string& data) {
  protected_files::ChainCheckScope chain_check;
  // The same limit applies when a backup is read, so a larger file could be saved but not loaded
  // again.
  if (data.size() > MAX_BACKUP_BYTES) throw std::invalid_argument("The file is too large to back up safely");
  const std::string digest = sha256_hex(data);
  std::lock_guard<decltype(BACKUP_LOCK)> g(BACKUP_LOCK);
  const std::string dir = backup_dir(true);
  protected_files::assert_protected(dir);
  const std::string target = wp::join(dir, digest + ".bin");
  // Equal content has an equal name, so a valid copy is reused without writing. One that fails its
  // check is replaced below.
  if (file_present(target)) {
    try {
      if (read_valid_backup(dir, target, digest)) return digest;
    } catch (const std::exception& e) {
      log_hook::emit(log_hook::Level::warning, kLogger, std::string("Backup rewritten: ") + e.what());
    }
  }
  const std::string suffix = pf::random().hex(8);
  // Eight random bytes make sixteen hex digits; another length means that the source did not
  // deliver.
  if (suffix.size() != 16) throw std::runtime_error("The random source failed");
  const std::string tmp = target + "." + suffix + ".tmp";
  // Removes the temporary file when a later step throws. After a successful rename the path no
  // longer exists, so the attribute query fails and nothing is deleted.
  struct TmpCleanup {
    const std::string& path;
    ~TmpCleanup() {
      auto a = pf::files().get_file_attributes(path);
      if (a.ok())
        (void)pf::files().delete_file(path);  // best effort: a file left behind is found again next time
    }
  } cleanup{tmp};
  {
    // The data is flushed and the file closed before the rename, so the final name does not appear
    // before its content is on disk. Writing straight to the target could leave a partial file
    // under a valid name.
    protected_files::ProtectedFile f = protected_files::new_protected_file(tmp);
    f.write(data);
    f.flush_to_disk();
    f.close();
  }
  protected_files::assert_protected(tmp);
  file_commit::rename(tmp, target);
  // A recorded digest always names a backup proven on disk.
  if (!read_valid_backup(dir, target, digest))
    throw std::runtime_error("The saved backup does not match its recorded hash");
  return digest;
}

std::string load_backup(const std::string& digest) {
  protected_files::ChainCheckScope chain_check;
  // Checked before the digest goes into a path, so separators and dots cannot lead out of the
  // backup folder.
  if (!is_digest(digest)) throw std::invalid_argument("Invalid backup reference");
  std::lock_guard<decltype(BACKUP_LOCK)> g(BACKUP_LOCK);
  const std::string dir = backup_dir(false);
  const std::string path = wp::join(dir, digest + ".bin");
  protected_files::assert_protected(dir);
  std::optional<std::string> data = read_valid_backup(dir, path, digest);
  if (!data) throw std::runtime_error("The saved backup does not match its recorded hash");
  return *data;
}

std::size_t prune_backups() {
  protected_files::ChainCheckScope chain_check;
  try {
    // Held from collecting the digests to the last deletion, so store_backup() cannot run in
    // between. The mutex is recursive because file_records() takes it again.
    std::lock_guard<decltype(BACKUP_LOCK)> g(BACKUP_LOCK);
    std::set<std::string> referenced;
    // An unreadable record throws here, before anything is deleted; its digests are unknown, so no
    // backup could be called unreferenced.
    for (const std::string& owner : OWNERS) collect_digests(entries(owner), referenced);
    collect_digests(file_records(), referenced);
    const std::string dir = backup_dir(false);
    if (!file_present(dir)) return 0;
    protected_files::assert_protected(dir);
    auto listing = pf::files().list_directory(dir);
    if (!listing.ok()) return 0;
    std::size_t deleted = 0;
    for (const auto& entry : listing.value) {
      const std::string& name = entry.name;
      // 68 is 64 digest digits plus the four characters of ".bin". Files with other names are left
      // alone.
      if (name.size() != 68 || !ends_with(name, ".bin")) continue;
      const std::string digest = name.substr(0, 64);
      if (!is_digest(digest) || referenced.count(digest)) continue;
      const std::string path = wp::join(dir, name);
      protected_files::assert_protected(path);
      if (safe_delete::remove_file_within(path, dir).done) ++deleted;
    }
    return deleted;
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::warning, kLogger, std::string("Backup pruning stopped: ") + e.what());
    return 0;
  } catch (...) {
    return 0;
  }
}

// ---- File records -------------------------------------------------------------------------------------

Json file_records() {
  std::lock_guard<decltype(BACKUP_LOCK)> g(BACKUP_LOCK);
  return guarded([] { return read_files_document()["files"]; });
}

// Reads, changes and rewrites the whole document under one lock, so two callers cannot lose each
// other's record. An unreadable document throws before the write and is left as it was.
void put_file_record(const std::string& key, const Json& record) {
  std::lock_guard<decltype(BACKUP_LOCK)> g(BACKUP_LOCK);
  Json doc = guarded([] { return read_files_document(); });
  Json rec = record;
  // Nanoseconds to seconds: 1500000000 becomes 1.5. It replaces an "updated" value that the caller
  // supplied.
  rec["updated"] = static_cast<double>(pf::clock().wall_ns()) / 1e9;
  doc["files"][key] = std::move(rec);
  Json out = Json::object();
  out["schema"] = 1;
  out["files"] = doc["files"];
  // The write passes true so that the first record can create the store; the read above does not
  // create it.
  recovery_store::atomic_protected_json(files_record_path(true), out);
}

void drop_file_record(const std::string& key) {
  std::lock_guard<decltype(BACKUP_LOCK)> g(BACKUP_LOCK);
  Json doc = guarded([] { return read_files_document(); });
  // Nothing to drop means no write, so the call does not create a file where there was none.
  if (!doc["files"].contains(key)) return;
  doc["files"].erase(key);
  Json out = Json::object();
  out["schema"] = 1;
  out["files"] = doc["files"];
  recovery_store::atomic_protected_json(files_record_path(false), out);
}

}  // namespace tavrin::core::feature_journal
