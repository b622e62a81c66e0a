/*
 * Answers two questions about an owner's recorded keys: which readers and writers they have
 * (resource_catalog) and which setting one key touches (identity). Both try the feature owners
 * first, then special cases by owner name, and use registry_catalog for owners whose keys are
 * names in a registry catalog. Apart from that, boot() keeps an identity in a volatile registry
 * key, and legacy_inventory_at lists older record files and game backups without changing them.
 * The map of catalog sources and the creation of the boot identity each have their own mutex; LOCK
 * is only defined here and is taken by callers.
 */
#include "protect/recovery_catalog.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/gpu_module.h"
#include "gpu/nvidia_settings.h"
#include "net/hosts_file.h"
#include "optimize/advanced.h"
#include "optimize/audio.h"
#include "optimize/boot_elements.h"
#include "optimize/cleaning.h"
#include "optimize/cpu_module.h"
#include "optimize/device_apps.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/restore_point.h"
#include "optimize/storage.h"
#include "protect/pristine.h"
#include "protect/sentinel_restore.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::recovery_catalog {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace cj = tavrin::core::change_journal;
namespace fj = tavrin::core::feature_journal;
namespace wp = tavrin::platform::winpath;

bool is_feature_owner(const std::string& owner) {
  return std::find(fj::OWNERS.begin(), fj::OWNERS.end(), owner) != fj::OWNERS.end();
}

// The startup owner's hooks are registered by the cleaning module when it is
// built, the hosts file's and NVIDIA's driver settings and frame cap by the start paths; a
// path that made neither (the headless worker builds no module, a test) still
// finds them: the catalog registers them itself before it asks the feature
// journal (once: the registrations are idempotent).
void ensure_feature_hooks() {
  // If a registration throws, call_once leaves the flag unset and the next caller runs all five
  // again, which is harmless only while each of them is idempotent.
  static std::once_flag once;
  std::call_once(once, [] {
    optimize::cleaning::register_startup_owner();
    net::network::register_hosts_owner();
    gpu::nvidia_settings::register_feature_owner();
    gpu::frame_cap::register_feature_owner();
    gpu::amd_settings::register_feature_owner();
  });
}

// The catalogs of subsystems above protection; a leaf lock, held only to copy.
std::mutex g_sources_mutex;
// The map is allocated once and never freed, so a call made during static destruction at exit
// still finds it alive. Hold g_sources_mutex for as long as the returned reference is used.
std::map<std::string, std::function<RegistryCatalog()>>& sources() {
  static auto* table = new std::map<std::string, std::function<RegistryCatalog()>>;
  return *table;
}

// The source is copied under the mutex but called after its release, so a source that itself calls
// set_registry_catalog or has_registry_catalog does not deadlock on this non-recursive mutex.
RegistryCatalog provided_catalog(const std::string& owner) {
  std::function<RegistryCatalog()> source;
  {
    std::lock_guard<std::mutex> g(g_sources_mutex);
    auto it = sources().find(owner);
    if (it != sources().end()) source = it->second;
  }
  return source ? source() : RegistryCatalog{};
}

// The owners whose keys name registry values through a catalog.
std::optional<RegistryCatalog> registry_catalog(const std::string& owner) {
  // This is the one name answered from the installed sources; a source set for another owner is
  // stored but not asked here.
  if (owner == "game_runtime") return provided_catalog(owner);
  if (owner == "sentinel") return sentinel_restore::owned_catalog();
  if (owner == "gpu") return gpu::gpu_module::GPU_TARGETS();
  if (owner == "cpu") return optimize::cpu_module::cpu_targets();
  if (owner == "device_apps") return optimize::device_apps::catalog();
  if (owner == "input") return optimize::input_lag::owned_catalog();
  if (owner == "audio") return optimize::audio::owned_catalog();
  if (owner == "advanced") return optimize::advanced::owned_catalog();
  // Nullopt differs from an empty catalog: on nullopt resource_catalog goes on to its later cases,
  // while an empty catalog ends the search with an empty map.
  return std::nullopt;
}

// Path and name are folded so that two owners that spell one value in different case get equal
// identities. The hive is compared as given, so it must already be the decimal handle text.
Identity registry_identity(const std::string& hive, const std::string& path, const std::string& name) {
  return {"registry", hive, fold(path), fold(name)};
}

bool lower_hex_32(const std::string& s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string fresh_identity() {
  std::vector<std::uint8_t> b = pf::random().bytes(16);
  // A short result must stop here, because the lines below index bytes 6 and 8 directly.
  if (b.size() != 16) throw std::runtime_error("The random source failed");
  // For example, a byte 6 of 0xAB becomes 0x4B and a byte 8 of 0xFF becomes 0xBF. The 13th hex
  // digit is therefore 4 and the 17th is 8, 9, a or b; boot() itself checks only for 32 lower-case
  // hex digits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Two first calls that meet on a missing key are serialised, so the second
// reads the identity the first writes.
std::mutex g_boot_mutex;

// Names are compared in lower case, so "Settings.BAK" counts. A folder named "old.bak" does not
// count by its own name; its contents are looked at when the walk reaches it.
bool has_bak_or_origin(const std::vector<pf::FindData>& entries) {
  for (const pf::FindData& e : entries) {
    if (e.attributes & pf::file_attr::directory) continue;
    const std::string name = core::text::lower(e.name);
    if (name == "origin.json" || (name.size() >= 4 && name.compare(name.size() - 4, 4, ".bak") == 0))
      return true;
  }
  return false;
}

// Walks the game backup folder from the top, never through a link; true when
// a folder holds a backup file.
bool backups_need_review(const std::string& top) {
  std::deque<std::string> folders{top};
  // The count runs over the whole tree, not per folder: 512 names pass and the 513th throws.
  std::size_t names = 0;
  while (!folders.empty()) {
    const std::string folder = folders.front();
    folders.pop_front();
    auto listed = pf::files().list_directory(folder);
    if (!listed.ok()) throw core::OsError(listed.error, folder);
    // The whole listing is checked for the bound and for links before a name is judged, so a
    // folder that holds both a backup and a link throws instead of returning true. No link is ever
    // queued for the walk.
    for (const pf::FindData& e : listed.value) {
      if (++names > kMaxBackupNames) throw std::runtime_error("Game backup inventory exceeds its bound");
      if (e.attributes & pf::file_attr::reparse_point)
        throw std::runtime_error("Game backup inventory contains a reparse point");
    }
    if (has_bak_or_origin(listed.value)) return true;
    for (const pf::FindData& e : listed.value)
      if (e.attributes & pf::file_attr::directory) folders.push_back(wp::join(folder, e.name));
  }
  return false;
}

// A missing field or one of another type counts as holding something, so a record that cannot be
// interpreted is listed for review. For "entries", {"entries": []} gives false, while {} and
// {"entries": 3} give true.
bool is_list_nonempty_or_not_list(const Json& doc, const char* field) {
  const auto it = doc.find(field);
  if (it == doc.end() || !it->is_array()) return true;
  return !it->empty();
}

bool is_map_nonempty_or_not_map(const Json& doc, const char* field) {
  const auto it = doc.find(field);
  if (it == doc.end() || !it->is_object()) return true;
  return !it->empty();
}

}  // namespace

std::string fold(const std::string& s) { return core::text::casefold(s).value_or(core::text::lower(s)); }

core::TryOnlyLock LOCK{"recovery_catalog.LOCK", core::LockRank::recovery_catalog};

// The order is the fixed names, then the feature owners, then device_apps. The recovery choices
// accept a journal target only if its owner is in this list, so a name left out here cannot be
// chosen there.
const std::vector<std::string>& OWNERS() {
  static const std::vector<std::string> owners = [] {
    std::vector<std::string> out = {"sentinel", "pristine", "game_runtime", "cpu",          "cpu_bcd",
                                    "gpu",      "os",       "power",        "network",      "storage",
                                    "input",    "audio",    "advanced",     "restore_point"};
    out.insert(out.end(), fj::OWNERS.begin(), fj::OWNERS.end());
    out.push_back("device_apps");
    return out;
  }();
  return owners;
}

// legacy_inventory_at tests these owner names one by one. An entry without a case of its own
// there, such as frame_cap, is listed whenever its file exists and parses.
const std::vector<LegacyFile>& LEGACY_FILES() {
  static const std::vector<LegacyFile> files = {
      {"nvidia_settings", "nvidia_pstate_snapshot.json"},
      {"amd_settings", "amd_settings_snapshot.json"},
      {"frame_cap", "nvidia_frl_snapshot.json"},
      {"launch_smoothness", "launch_smoothness_active.json"},
      {"legacy_suspensions", "suspended_pids.json"},
      {"ifeo", "ifeo_managed.json"},
      {"audio", "audio_restore_capture.json"},
      {"input", "input_lag_captures.json"},
      {"advanced", "advanced_owned_registry_ids.json"},
  };
  return files;
}

std::optional<ResourceMap> resource_catalog(const std::string& owner, const Json& entries) {
  if (is_feature_owner(owner)) {
    ensure_feature_hooks();
    // Entries that are not an object are treated as having no keys, here and in the pristine and
    // power cases below.
    return fj::resources(owner, entries.is_object() ? entries : Json::object());
  }
  if (owner == "network") return std::nullopt;
  if (owner == pristine::JOURNAL_OWNER) {
    // The tweak surface's rows, and the interfaces' TCP values the record names.
    ResourceMap out = cj::registry_resources(pristine::owned_catalog());
    if (entries.is_object())
      for (const auto& [key, row] : entries.items()) {
        (void)row;
        // A key the fixed catalog already covers keeps that resource. Only the remaining recorded
        // keys are looked up one by one, and a key that owned_resource does not place is left out
        // of the map.
        if (out.count(key)) continue;
        if (std::optional<cj::OwnedResource> r = pristine::owned_resource(key))
          out.emplace(key, std::move(*r));
      }
    return out;
  }
  if (std::optional<RegistryCatalog> catalog = registry_catalog(owner)) {
    // The input owner is in registry_catalog because identity() needs its targets, but its readers
    // and writers come from its own map. Without this line it would get the plain registry ones.
    if (owner == "input") return optimize::input_lag::owned_resources();
    return cj::registry_resources(*catalog);
  }
  if (owner == "cpu_bcd") return optimize::boot_elements::bcd_resource_map();
  if (owner == "os") return optimize::os_tweaks::owned_resources();
  if (owner == "power") {
    // The power resources are built from the recorded keys alone, so a call without entries passes
    // an empty set.
    std::set<std::string> keys;
    if (entries.is_object())
      for (const auto& [key, row] : entries.items()) {
        (void)row;
        keys.insert(key);
      }
    return optimize::power_module::power_resources(keys);
  }
  if (owner == "storage") return optimize::storage::storage_resources();
  if (owner == "restore_point") return optimize::restore_point::owned_resources();
  throw std::invalid_argument(kUnknownOwner);
}

Identity identity(const std::string& owner, const std::string& key) {
  if (is_feature_owner(owner)) {
    ensure_feature_hooks();
    return fj::identity(owner, key);
  }
  // An "os" key with the prefix "bcd:" gives the same pair: the cpu_bcd key "x" and the os key
  // "bcd:x" both become {"bcd", "x"}, which is how the two records are seen to touch one element.
  if (owner == "cpu_bcd") return {"bcd", key};
  if (owner == pristine::JOURNAL_OWNER) {
    if (std::optional<cj::RegistryTarget> t = pristine::owned_target(key))
      return registry_identity(std::to_string(preg::predefined_handle_value(t->hive)), t->path, t->name);
    return {owner, key};
  }
  if (owner == "os") {
    if (key.rfind("bcd:", 0) == 0) return {"bcd", key.substr(4)};
    if (key.rfind("registry:", 0) == 0) {
      // The prefix is 9 characters long, so the hive starts at 9. In "registry:7:Soft\A:B:C" the
      // hive ends at 10, the path is "Soft\A" up to 17, and the name is all the rest, "B:C",
      // colons included. With fewer than two colons after the prefix the key falls back to {owner,
      // key}.
      const std::size_t hive_end = key.find(':', 9);
      const std::size_t path_end = hive_end == std::string::npos ? hive_end : key.find(':', hive_end + 1);
      if (path_end != std::string::npos)
        return registry_identity(key.substr(9, hive_end - 9),
                                 key.substr(hive_end + 1, path_end - hive_end - 1), key.substr(path_end + 1));
    }
    return {owner, key};
  }
  if (std::optional<RegistryCatalog> catalog = registry_catalog(owner)) {
    for (const auto& [name, target] : *catalog)
      if (name == key)
        return registry_identity(std::to_string(preg::predefined_handle_value(target.hive)), target.path,
                                 target.name);
  }
  // An unknown owner or a key that is not in the catalog does not raise here; its identity matches
  // only the same key of the same owner.
  return {owner, key};
}

std::optional<std::string> boot(bool create) {
  pf::Registry& registry = pf::registry();
  // Only callers that may create take the mutex. A plain read never waits, and if it meets a key
  // whose Id is not written yet it throws kInvalidBoot rather than returning nullopt.
  std::unique_lock<std::mutex> serial(g_boot_mutex, std::defer_lock);
  if (create) serial.lock();
  pf::RegKey key;
  bool created = false;
  auto opened = registry.open_key(pf::RootKey::local_machine, kBootKey, preg::key_read);
  if (opened.ok()) {
    key = std::move(opened.value);
  } else if (pf::err::not_found(opened.error)) {
    if (!create) return std::nullopt;
    // Windows drops a volatile key at shutdown, so the identity stays the same within one boot and
    // is gone after a full restart.
    auto made = registry.create_key(pf::RootKey::local_machine, kBootKey, preg::option_volatile,
                                    preg::key_read | preg::key_set_value, std::string(kBootSddl));
    if (!made.ok()) throw core::OsError(made.error, kBootKey);
    key = std::move(made.value.key);
    // Another process can make the key after the open above failed, and g_boot_mutex does not
    // reach it. The create call then opens the existing key, and only the disposition shows that
    // its Id must not be overwritten.
    created = made.value.disposition == preg::created_new_key;
  } else {
    throw core::OsError(opened.error, kBootKey);
  }
  auto sddl = registry.get_key_security(key);
  if (!sddl.ok()) throw core::OsError(sddl.error, kBootKey);
  auto descriptor = pf::sddl_to_security_descriptor(sddl.value);
  if (!descriptor.ok()) throw core::OsError(descriptor.error, kBootKey);
  // The descriptor is checked whether the key was found or just made, and before the Id is read or
  // written, so an identity under other permissions is never returned.
  core::protected_files::assert_descriptor(descriptor.value, false);
  if (create && !created) {
    // A creation cut short between the key and its identity (the process
    // died there) leaves the protected key without `Id`: the first caller
    // that may create writes it, so the boot is not unknown until a restart.
    auto existing = registry.query_value(key, "Id");
    if (!existing.ok() && pf::err::not_found(existing.error)) {
      // The key may have been opened with key_read alone, which cannot set a value, so it is
      // opened again with write access.
      auto writable =
          registry.open_key(pf::RootKey::local_machine, kBootKey, preg::key_read | preg::key_set_value);
      if (!writable.ok()) throw core::OsError(writable.error, kBootKey);
      key = std::move(writable.value);
      created = true;
    }
  }
  if (created) {
    pf::WinError wrote = registry.set_value(key, "Id", preg::type_sz, preg::sz_bytes(fresh_identity()));
    if (wrote != pf::err::success) throw core::OsError(wrote, kBootKey);
  }
  // A fresh Id is read back and checked like an old one, so what is returned is what the registry
  // holds.
  auto value = registry.query_value(key, "Id");
  if (!value.ok() || value.value.type != preg::type_sz) throw std::runtime_error(kInvalidBoot);
  std::string id = preg::decode_sz(value.value.data);
  if (!lower_hex_32(id)) throw std::runtime_error(kInvalidBoot);
  return id;
}

std::vector<std::string> data_roots() { return {core::paths::data_dir()}; }

Json read_json(const std::string& path) {
  std::string text;
  try {
    text = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, kMaxRecordBytes);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Recovery record exceeds its size limit");
  }
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = kMaxRecordBytes;
  core::JsonReadResult read = core::parse_json(text, doc, options);
  if (!read.ok) throw std::runtime_error("Recovery record is not valid JSON (" + read.reason + ")");
  return doc;
}

bool exists(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  if (a.ok()) return true;
  // Only "not found" means absent. Another error, such as denied access, throws, so that a record
  // is not left out of the inventory unnoticed.
  if (pf::err::not_found(a.error)) return false;
  throw core::OsError(a.error, path);
}

Json detail(const std::string& owner, const std::string& state, const std::string& message,
            const Json& extra) {
  Json row = Json::object();
  row["owner"] = owner;
  row["state"] = state;
  row["message"] = message;
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

std::vector<Json> legacy_inventory_at(const std::string& data_root, const std::set<std::string>& resolved) {
  static const std::set<std::string> duplicate_captures = {"audio", "input", "advanced"};
  static const std::set<std::string> must_be_map = {"audio", "advanced", "legacy_suspensions", "input",
                                                    "ifeo"};
  std::vector<Json> rows;
  for (const LegacyFile& legacy : LEGACY_FILES()) {
    // Only these three captures can be skipped; another owner's name in `resolved` has no effect
    // here.
    if (duplicate_captures.count(legacy.owner) && resolved.count(legacy.owner)) continue;
    const std::string path = wp::join(data_root, legacy.file);
    if (!exists(path)) continue;
    // A file that cannot be read or parsed throws out of the whole inventory, so the caller gets
    // no partial list.
    const Json doc = read_json(path);
    if (must_be_map.count(legacy.owner) && !doc.is_object())
      throw std::runtime_error("Invalid legacy recovery record: " + legacy.file);
    bool holds = true;
    if (legacy.owner == "legacy_suspensions")
      holds = is_list_nonempty_or_not_list(doc, "entries");
    else if (legacy.owner == "ifeo" || legacy.owner == "input")
      holds = !doc.empty();
    else if (legacy.owner == "audio")
      holds = is_map_nonempty_or_not_map(doc, "values");
    else if (legacy.owner == "advanced")
      holds = is_list_nonempty_or_not_list(doc, "ids");
    if (holds)
      rows.push_back(detail(legacy.owner, "manual_review",
                            "A legacy recovery record lacks protected ownership: " + legacy.file));
  }
  const std::string backups = wp::join(data_root, "config_backups");
  // The attributes are read directly, not through exists(), because a link at the top must be
  // refused before the walk starts. A plain file of this name is passed over.
  auto attrs = pf::files().get_file_attributes(backups);
  if (attrs.ok()) {
    if (attrs.value.attributes & pf::file_attr::reparse_point)
      throw std::runtime_error("Game backup inventory contains a reparse point");
    if ((attrs.value.attributes & pf::file_attr::directory) && backups_need_review(backups))
      rows.push_back(
          detail("game_config", "manual_review",
                 "Game config backups need manual review; no verified original/expected receipt exists."));
  } else if (!pf::err::not_found(attrs.error)) {
    throw core::OsError(attrs.error, backups);
  }
  return rows;
}

void set_registry_catalog(const std::string& owner, std::function<RegistryCatalog()> source) {
  std::lock_guard<std::mutex> g(g_sources_mutex);
  if (source) {
    sources()[owner] = std::move(source);
  } else {
    sources().erase(owner);
  }
}

bool has_registry_catalog(const std::string& owner) {
  std::lock_guard<std::mutex> g(g_sources_mutex);
  return sources().count(owner) != 0;
}

}  // namespace tavrin::protect::recovery_catalog
