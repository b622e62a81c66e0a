// Applying a title's preset: the record keys and their resources, the one
// writer of a settings file, the protection check, and the apply itself.
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "game/config_tuner.h"
#include "observe/anticheat.h"
#include "process/process_control.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::config_tuner {

namespace {

namespace cj = core::change_journal;
namespace fj = core::feature_journal;
namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

constexpr std::string_view kApplyLogger = "config_tuner";

void log_line(Level level, const std::string& text) { core::log_hook::emit(level, kApplyLogger, text); }

std::vector<std::string> preset_names(const TitleSpec& spec) {
  std::vector<std::string> names;
  for (const auto& [name, value] : spec.values) names.emplace_back(name);
  return names;
}

bool in_preset(const TitleSpec& spec, std::string_view setting) {
  return std::any_of(spec.values.begin(), spec.values.end(),
                     [&](const auto& kv) { return kv.first == setting; });
}

Json value_target(std::string_view value) { return Json{{"state", "value"}, {"value", std::string(value)}}; }

// Eight characters of [a-z0-9_] from the random source.
std::string temporary_suffix() {
  // The alphabet holds 37 characters, and 37 * 6 = 222, so bytes 222 to 255 are thrown away.
  // Without that cut the first characters would come up slightly more often than the rest.
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string out;
  while (out.size() < 8) {
    // Sixteen bytes are asked for although eight are needed, because some may be rejected; if too
    // few survive, the outer loop draws again.
    const std::vector<std::uint8_t> b = pf::random().bytes(16);
    // An empty answer adds no characters, so without this throw the loop would never end.
    if (b.empty()) throw std::runtime_error("The random source failed");
    for (std::uint8_t v : b) {
      // Only whole multiples of the alphabet, so every character is as likely.
      if (v >= 37 * 6 || out.size() == 8) continue;
      // Byte 40 gives 40 % 37 = 3, which is 'd'; the highest byte accepted, 221, gives 36, which
      // is '_'.
      out += kAlphabet[v % 37];
    }
  }
  return out;
}

// The name the folder really keeps for `name` (a record key's path is lower
// case; the game's file keeps the case it had), else `name`.
std::string name_in_folder(const std::string& folder, const std::string& name) {
  // A failed listing is not an error here: the name is returned as it was given, and the caller's
  // catalog check and rename decide what happens next.
  auto listing = pf::files().list_directory(folder);
  if (listing.ok())
    for (const auto& entry : listing.value)
      if (wp::iequals(entry.name, name)) return entry.name;
  return name;
}

// Used by write_config when its check carries no title: the path then has to be one that at least
// one title's catalog names.
bool any_title_allows(const std::string& path) {
  return std::any_of(TITLES.begin(), TITLES.end(),
                     [&](const TitleSpec& t) { return catalog_allows(t.id, path); });
}

cj::WriteResult write_failed(std::string reason) { return cj::WriteResult::failed(std::move(reason)); }

// Whether `key` can be restored: a key this code vouches for.
std::optional<cj::OwnedResource> resource_of_key(const std::string& key) {
  // Parsing does the vetting, so a key with a foreign path, an unknown title or a setting outside
  // the preset yields no resource and cannot be written through the journal.
  const std::optional<RecordKey> parts = parse_record_key(key);
  if (!parts) return std::nullopt;
  return setting_resource(parts->title, parts->file_key, parts->setting);
}

// The owner has no fixed resources to compare ids with, so the map is ignored and an id counts
// when it parses as a record key. Ids that do not parse are dropped silently, and duplicates
// collapse in the set.
std::set<std::string> only_record_keys(const std::vector<std::string>& ids, const cj::ResourceMap&) {
  std::set<std::string> keys;
  for (const std::string& id : ids)
    if (parse_record_key(id)) keys.insert(id);
  return keys;
}

}  // namespace

// ---- Keys ---------------------------------------------------------------------------------

std::string file_key(std::string_view path) {
  // Gives one spelling per file whatever case or slashes the path came with: "C:/Games/A.ini"
  // becomes "c:\games\a.ini". Applying it twice changes nothing, which parse_record_key relies on
  // to recognise a normalised path.
  std::string out = core::text::lower(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Joins the parts with '|' and escapes nothing, so no part may contain that character. Windows
// does not allow it in file names, which keeps the path part unambiguous. Callers pass a path
// already normalised by file_key, since parse_record_key refuses other spellings.
std::string record_key(std::string_view title, std::string_view file_key, std::string_view setting) {
  std::string key(title);
  key += '|';
  key += file_key;
  key += '|';
  key += setting;
  return key;
}

// Takes a key apart and accepts it only if each part still holds against the current catalog.
// Journal keys come from storage, so this is the gate that decides which files and settings a
// stored key may reach.
std::optional<RecordKey> parse_record_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = key.find('|', start);
    // The last part has no closing bar, so it runs to the end of the key. "t|p|s" yields three
    // parts, while "t|p" yields two and "t|p|s|x" four, and both of those are refused below.
    parts.emplace_back(
        key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  const TitleSpec* spec = title_spec(parts[0]);
  // A setting the title's preset does not list is refused, even when the title itself is known.
  if (!spec || !in_preset(*spec, parts[2])) return std::nullopt;
  // Only the normalised spelling passes. Otherwise two keys could name the same setting of the
  // same file and be recorded and restored separately.
  if (!wp::is_absolute(parts[1]) || file_key(parts[1]) != parts[1]) return std::nullopt;
  if (!catalog_allows(parts[0], parts[1])) return std::nullopt;
  return RecordKey{parts[0], parts[1], parts[2]};
}

std::vector<std::string> recorded_keys(std::string_view title, const std::vector<std::string>& keys) {
  // The bar belongs to the prefix: without it, title "abc" would also collect the keys of a title
  // "abcd".
  const std::string head = std::string(title) + "|";
  std::vector<std::string> out;
  for (const std::string& k : keys)
    if (k.rfind(head, 0) == 0) out.push_back(k);
  return out;
}

// ---- The journal's resources -----------------------------------------------------------

cj::OwnedResource setting_resource(std::string_view title_id, const std::string& path,
                                   std::string_view name) {
  // The title and the setting are copied into strings because both closures outlive this call, and
  // the views passed in may not. An unknown title still gives a resource, but its read answers
  // nothing and its write fails.
  const TitleSpec* spec = title_spec(title_id);
  const std::string title(title_id), setting(name);
  cj::OwnedResource r;
  r.read = [spec, path, setting]() -> std::optional<Json> {
    // Two answers must stay apart: nullopt means the state could not be determined, while "absent"
    // is a real state that a restore can compare with and return to.
    if (!spec) return std::nullopt;
    const ConfigBytes file = read_config_file(path);
    // With no file the setting does not exist either, so this is a known state and not a read
    // failure.
    if (file.outcome == ReadOutcome::missing) return Json{{"state", "absent"}};
    if (file.outcome != ReadOutcome::read) return std::nullopt;
    try {
      // Only the one setting is asked for; a file that cannot be parsed ends as nullopt, not as
      // absent.
      const auto values = read_settings(file.bytes, *spec, {setting});
      const auto& v = values.at(setting);
      return to_json(v ? GameSettingState::of(*v) : GameSettingState::absent());
    } catch (const EditError&) {
      return std::nullopt;
    }
  };
  // Repeats the checks on every write instead of trusting the caller: apply changes settings one
  // at a time and a restore may run much later, so the game may have started or the file may have
  // gone in between. The journal's second argument is not needed.
  r.write = [spec, title, path, setting](const Json& target, const std::optional<Json>&) -> cj::WriteResult {
    if (!spec) return write_failed("the recorded file is not a location this game's catalog names");
    try {
      // If the process check itself throws, the write fails too; a game whose state is unknown is
      // treated as one that may have the file open.
      if (game_running(title).first)
        return write_failed(std::string(spec->label) + " is running; close it first");
    } catch (const std::exception& e) {
      return write_failed(e.what());
    }
    if (!catalog_allows(title, path))
      return write_failed("the recorded file is not a location this game's catalog names");
    const ConfigBytes file = read_config_file(path);
    if (file.outcome == ReadOutcome::missing) {
      // Removing a setting from a file that is not there has nothing left to do, so it succeeds. A
      // target that carries a value fails below, because a file holding one lone setting must not
      // be made up.
      if (target.is_object() && target.value("state", "") == "absent") return cj::WriteResult::done();
      return write_failed("the settings file is missing, so it was not recreated");
    }
    if (file.outcome != ReadOutcome::read) return write_failed(std::string(read_message(file.outcome)));
    try {
      // set_setting works on the whole file's bytes and returns the whole new content. When that
      // is identical the file is left alone, so repeating a write does not touch it.
      const std::string next = set_setting(file.bytes, *spec, setting, target);
      if (next != file.bytes) write_config(path, next);
    } catch (const std::exception& e) {
      return write_failed(e.what());
    }
    return cj::WriteResult::done();
  };
  return r;
}

// Builds the resources from the stored entries, which serve as the list of what can be restored.
// An entry whose key no longer parses gets no resource, and anything but an object gives an empty
// map.
cj::ResourceMap owned_resources(const Json& entries) {
  cj::ResourceMap map;
  if (!entries.is_object()) return map;
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (std::optional<cj::OwnedResource> r = resource_of_key(it.key())) map.emplace(it.key(), std::move(*r));
  return map;
}

// Registering comes first so that the hooks are in place before anyone uses the owner. The object
// is a function-local static: it is built on the first call, and later callers share it.
cj::ChangeOwner& owner() {
  register_feature_owner();
  // No fixed resources: every key names its file, and is resolved when used.
  static cj::ChangeOwner o(
      RECORD_OWNER, {},
      cj::OwnerOptions().answer_no_record().select_only(only_record_keys).resources_for(resource_of_key));
  return o;
}

// Can be called any number of times, since call_once lets a single call through to the registry.
// owner() does so each time it is asked for.
void register_feature_owner() {
  static std::once_flag once;
  std::call_once(once, [] {
    fj::OwnerHooks hooks;
    hooks.resources = [](const Json& entries) { return owned_resources(entries); };
    // Turns a title id into its label for messages; an unknown id gets nullopt, which leaves the
    // choice of a name to the caller.
    hooks.display_name = [](const std::string& name) -> std::optional<std::string> {
      if (const TitleSpec* spec = title_spec(name)) return std::string(spec->label);
      return std::nullopt;
    };
    fj::register_owner(RECORD_OWNER, std::move(hooks));
  });
}

// ---- Writing a settings file -------------------------------------------------------------

void write_config(const std::string& path, const std::string& data, const WriteCheck& check) {
  // Held from the check to the rename: the folder cannot be swapped meanwhile.
  const core::safe_delete::HeldFolder folder = core::safe_delete::held_folder(wp::parent(path));
  // The rename below should land on the name the folder already uses. A path taken from a record
  // key is all lower case, and using it directly could change how the player's file is spelled.
  const std::string name = name_in_folder(folder.real_path(), wp::filename(path));
  const std::string real = wp::join(folder.real_path(), name);
  // The catalog is asked about the path rebuilt from the held folder, not about the one passed in.
  // A folder that now leads somewhere else therefore fails here, before anything is created.
  const bool allowed = check.title ? catalog_allows(*check.title, real) : any_title_allows(real);
  if (!allowed) throw core::PermissionDenied(check.folder_moved);
  // The temporary file sits beside its target, so the final rename stays within one folder and
  // need not copy data between volumes.
  const std::string tmp =
      wp::join(folder.real_path(), std::string(check.prefix) + temporary_suffix() + ".tmp");
  // Remembers whether this call made the temporary file. If create_new fails because the name is
  // taken, the handler must not delete a file that belongs to someone else.
  bool created = false;
  try {
    {
      // create_new refuses an existing name instead of overwriting it, and opening without sharing
      // keeps other programs out of the half-written file. The inner block ends the life of `h`
      // before the rename.
      auto h = pf::files().create_file(tmp, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                       pf::disposition::create_new, pf::file_attr::normal);
      if (!h.ok()) throw core::OsError(h.error, tmp);
      created = true;
      std::size_t done = 0;
      while (done < data.size()) {
        // Writes at most 1 MiB at a time: 2.5 MiB goes out as 1, 1 and 0.5 MiB. The position moves
        // on by what was really written, so a short write is simply continued.
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, 1u << 20));
        auto w = pf::files().write_file(h.value, data.data() + done, chunk);
        if (!w.ok()) throw core::OsError(w.error, tmp);
        // A write that reports success but takes no bytes would keep this loop going forever, so
        // it counts as a failure.
        if (w.value == 0) throw core::OsError(29, tmp);  // ERROR_WRITE_FAULT
        done += w.value;
      }
      // The data is flushed before the rename, so that the new content is not still waiting in a
      // cache when it takes over the settings file's name.
      const pf::WinError flushed = pf::files().flush_file_buffers(h.value);
      if (flushed != pf::err::success) throw core::OsError(flushed, tmp);
    }
    // Up to this point the settings file has not been touched; a failure before it leaves the old
    // content in place.
    core::file_commit::rename(tmp, real);
  } catch (...) {
    if (created) (void)pf::files().delete_file(tmp);  // best effort; the failure is what counts
    throw;
  }
}

// ---- Protection ------------------------------------------------------------------------------

std::pair<std::optional<std::string>, std::string> protected_exe(const std::vector<std::string_view>& exes) {
  // Stops at the first executable that is protected and returns it with the reason. An empty first
  // member means that none was, which is also the answer for an empty list.
  for (std::string_view exe : exes) {
    try {
      const process::process_control::Protection p = process::process_control::protection(exe, true);
      if (p.is_protected) return {std::string(exe), p.text()};
    } catch (const std::exception& e) {
      // A check that fails counts as protection, so an outage of the rules blocks the edit instead
      // of letting it through. The prefix in the reason tells this case from a real rule.
      return {std::string(exe), std::string("protection_check_unavailable:") + e.what()};
    }
  }
  return {std::nullopt, ""};
}

// ---- Answers ------------------------------------------------------------------------------------

std::string_view to_string(PresetReason reason) {
  // These strings go into the JSON answers as "reason", so changing one changes what callers
  // receive. The return after the switch covers a value outside the enumeration.
  switch (reason) {
    case PresetReason::none:
      return "";
    case PresetReason::unknown_title:
      return "unknown_title";
    case PresetReason::protected_by_exclusion_rule:
      return "protected_by_exclusion_rule";
    case PresetReason::process_assessment_unavailable:
      return "process_assessment_unavailable";
    case PresetReason::game_running:
      return "game_running";
    case PresetReason::config_not_found:
      return "config_not_found";
    case PresetReason::read_failed:
      return "read_failed";
    case PresetReason::already_at_preset:
      return "already_at_preset";
    case PresetReason::record_failed:
      return "record_failed";
    case PresetReason::write_failed:
      return "write_failed";
    case PresetReason::record_unreadable:
      return "record_unreadable";
    case PresetReason::no_backup:
      return "no_backup";
    case PresetReason::origin_not_in_catalog:
      return "origin_not_in_catalog";
    case PresetReason::backup_outside_store:
      return "backup_outside_store";
    case PresetReason::restore_failed:
      return "restore_failed";
  }
  return "";
}

// Success and refusal have different shapes. A success lists what was applied and carries a note,
// while a refusal has a reason, the fields that belong to that reason and a message.
void to_json(Json& j, const ApplyResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  if (r.ok) {
    j["title"] = r.label;
    j["path"] = r.path ? Json(*r.path) : Json(nullptr);
    Json applied = Json::object();
    for (const auto& [k, v] : r.applied) applied[k] = v;
    j["applied"] = std::move(applied);
    j["backup"] = r.backup;
    j["count"] = r.count;
    j["note"] = APPLY_NOTE;
    return;
  }
  j["reason"] = to_string(r.reason);
  switch (r.reason) {
    // An unknown title is answered with "ok" and "reason" alone; the return skips the message that
    // the other refusals get at the end.
    case PresetReason::unknown_title:
      return;
    case PresetReason::protected_by_exclusion_rule:
      j["exe"] = r.exe;
      j["rule_reason"] = r.rule_reason;
      break;
    case PresetReason::game_running:
      j["running_procs"] = r.running_procs;
      break;
    case PresetReason::already_at_preset:
      j["path"] = r.path ? Json(*r.path) : Json(nullptr);
      j["count"] = 0;
      break;
    default:
      break;
  }
  j["message"] = r.message;
}

namespace {

// Builds the answer for a refusal. `spec` may be null, which leaves the label empty. Reasons
// without wording of their own use `detail` as the message, so callers that pass none, as for an
// exclusion rule, must set the message themselves.
ApplyResult refusal(PresetReason reason, const TitleSpec* spec, const std::string& detail = {}) {
  ApplyResult r;
  r.reason = reason;
  const std::string label = spec ? std::string(spec->label) : std::string();
  r.label = label;
  switch (reason) {
    case PresetReason::process_assessment_unavailable:
      r.message = "Could not confirm that the game is closed: " + detail;
      break;
    case PresetReason::game_running:
      r.message =
          label +
          " is running. Close it fully, then apply \u2014 Tavrin won't edit a config the game has open.";
      break;
    case PresetReason::config_not_found:
      r.message = "Couldn't find " + label +
                  "'s config file. Launch the game once so it creates one, then try again.";
      break;
    case PresetReason::read_failed:
      r.message = detail;
      break;
    case PresetReason::already_at_preset:
      r.message =
          label + "'s settings already match the preset; nothing was changed and no backup was needed.";
      break;
    case PresetReason::record_failed:
      r.message =
          label +
          "'s settings were not changed: Tavrin could not save the backup and record it needs to undo "
          "this (" +
          detail + ").";
      break;
    default:
      r.message = detail;
      break;
  }
  return r;
}

// Keeps messages such as "failed (...)" from ending in empty brackets when an exception has no
// text.
std::string errtext(const std::exception& e) {
  const std::string t = e.what();
  return t.empty() ? std::string("unknown error") : t;
}

// Saves `record` under `key`, or drops the key when it is null; failures are logged.
void put_back_record(const std::string& key, const Json& record) {
  try {
    if (record.is_null())
      fj::drop_file_record(key);
    else
      fj::put_file_record(key, record);
  } catch (const std::exception& e) {
    log_line(Level::warning,
             "Config tuner: could not put back the file record of " + key + " (" + errtext(e) + ")");
  }
}

}  // namespace

// Works in a fixed order: refuse if protected or running, find and read the file, work out the
// differences, store backup and record, write setting by setting, then note the hash of the
// result. The steps before the first write leave the settings file alone, so a refusal there needs
// no undoing.
ApplyResult apply(std::string_view title) {
  const TitleSpec* spec = title_spec(title);
  if (!spec) return refusal(PresetReason::unknown_title, nullptr);
  const std::string label(spec->label);
  try {
    if (auto [exe, reason] = protected_exe(spec->exes); exe) {
      log_line(Level::warning, "Config tuner refused for " + label + ": '" + *exe +
                                   "' protected by exclusion policy (" + reason + ")");
      ApplyResult r = refusal(PresetReason::protected_by_exclusion_rule, spec);
      r.exe = *exe;
      r.rule_reason = reason;
      r.message = label + " (" + *exe + ") is protected from optimization by your exclusion policy (" +
                  reason + ") \u2014 Tavrin won't edit its config. Remove the exclusion rule for '" + *exe +
                  "' to use the tuner.";
      return r;
    }
    std::pair<bool, std::vector<std::string>> running;
    try {
      // Not knowing whether the game runs is a refusal of its own, separate from the game being
      // found running.
      running = game_running(title);
    } catch (const std::exception& e) {
      return refusal(PresetReason::process_assessment_unavailable, spec, errtext(e));
    }
    if (running.first) {
      ApplyResult r = refusal(PresetReason::game_running, spec);
      r.running_procs = running.second;
      return r;
    }
    const std::optional<std::string> path = locate(title);
    if (!path) return refusal(PresetReason::config_not_found, spec);
    const ConfigBytes file = read_config_file(*path);
    if (file.outcome != ReadOutcome::read)
      return refusal(PresetReason::read_failed, spec, std::string(read_message(file.outcome)));
    std::map<std::string, std::optional<std::string>> current;
    try {
      current = read_settings(file.bytes, *spec, preset_names(*spec));
    } catch (const EditError& e) {
      return refusal(PresetReason::read_failed, spec, e.what());
    }
    SettingChanges changes;
    // Collects only what differs, with a missing setting counted as different. For a preset A=1,
    // B=0, C=2 and a file with A=1, B=1 and no C, the changes are B and C. same_value decides
    // equality, not a plain text comparison.
    for (const auto& [name, value] : spec->values) {
      const auto& have = current.at(std::string(name));
      if (!have || !same_value(*have, value)) changes.emplace_back(name, value);
    }
    // Returning here, before the backup and the journal, means that applying a preset twice in a
    // row leaves no second backup or record.
    if (changes.empty()) {
      log_line(Level::info, "Config tuner: " + label + " is already at the preset, nothing changed");
      ApplyResult r = refusal(PresetReason::already_at_preset, spec);
      r.path = path;
      return r;
    }

    // Recorded before anything is written: the backup of the whole file and
    // the file's record, so a restore can always find the bytes before.
    const std::string fk = file_key(*path);
    // keys[i] belongs to changes[i]; the write loop depends on both lists having the same order.
    // `names` maps each key back to its setting name for the rollback's report.
    std::vector<std::string> keys;
    std::map<std::string, std::string> names;
    for (const auto& [name, value] : changes) {
      keys.push_back(record_key(title, fk, name));
      names[keys.back()] = name;
    }
    std::string before;
    Json previous;  // null: there was no record for this file
    Json record;
    try {
      // Opening the journal now shows whether changes can be recorded at all. If it throws, the
      // answer is record_failed and the settings file is still untouched.
      cj::Journal j = owner().journal_for(std::set<std::string>(keys.begin(), keys.end()), true);
      std::vector<std::string> existing;
      const Json recorded = j.load()["entries"];
      for (auto it = recorded.begin(); it != recorded.end(); ++it) existing.push_back(it.key());
      // Tells whether earlier changes to this title are still in the journal, which decides below
      // between continuing a record and starting a new one.
      const bool title_recorded = !recorded_keys(title, existing).empty();
      // The return value is the SHA-256 of the saved bytes; it names the backup and doubles as the
      // file's hash before this edit.
      before = fj::store_backup(file.bytes);
      const Json records = fj::file_records();
      if (records.contains(fk)) previous = records[fk];
      // With earlier changes still recorded, the record is continued and keeps its first
      // before_sha256, so a restore goes back past all the edits and not just the latest. If the
      // file's record exists but the title has no journal entries, a new record starts from
      // today's bytes.
      if (previous.is_object() && title_recorded) {
        record = previous;
        const bool was_exact = previous.value("exact", Json(false)) == Json(true);
        const Json after = previous.value("after_sha256", Json(nullptr));
        // Stays null until all settings are written. If the program stops halfway,
        // exact_restore_file finds no hash and leaves the work to the restore by key.
        record["after_sha256"] = nullptr;
        // Exactness survives only if nobody touched the file between the edits. Say the first
        // apply turned bytes A into B: if the file is still B now, A can come back whole. If the
        // player has made it C, writing A back would lose that change, so exact becomes false.
        record["exact"] = was_exact && after.is_string() && after.get<std::string>() == before;
        // Edited again: the file is no longer as it was put back.
        record.erase("restored");
      } else {
        record = Json{{"title", std::string(title)},
                      {"path", *path},
                      {"before_sha256", before},
                      {"after_sha256", nullptr},
                      {"exact", true}};
      }
      fj::put_file_record(fk, record);
    } catch (const std::exception& e) {
      return refusal(PresetReason::record_failed, spec, errtext(e));
    }

    // One journaled write per setting, each a whole atomic rewrite of the file.
    for (std::size_t i = 0; i < changes.size(); ++i) {
      // The owner runs the write of setting_resource, so each step checks again that the game is
      // closed and that the path is allowed.
      const cj::ChangeResult c = owner().change(keys[i], value_target(changes[i].second));
      if (c.ok) continue;
      // The range includes the setting that failed: with i = 2 out of 5 it holds keys 0, 1 and 2,
      // and leaves out the two that were never tried.
      const std::set<std::string> written(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      bool undone = false;
      try {
        cj::Journal j = owner().journal_for(written, false);
        const fj::FeatureRestoreReport back = fj::restore(RECORD_OWNER, written, &j, names);
        // Both flags are required before the player is told that the file is as it was; an
        // exception leaves `undone` false.
        undone = back.ok && back.complete;
      } catch (const std::exception& e) {
        log_line(Level::warning, "Config tuner: rollback of " + label + " failed (" + errtext(e) + ")");
      }
      // Only a failure on the very first setting brings the previous file record back. With i > 0
      // earlier settings had already been written, and the new record stays, its after_sha256
      // still null.
      if (undone && i == 0) put_back_record(fk, previous);
      log_line(Level::warning, "Config tuner could not change " + label + ": " + c.message);
      ApplyResult r = refusal(PresetReason::write_failed, spec);
      r.message = label + "'s settings could not be changed (" + c.message + "). " +
                  (undone ? "The file is as it was." : "Tavrin kept its record so the file can be restored.");
      return r;
    }

    if (record.value("exact", Json(false)) == Json(true)) {
      try {
        // The hash is taken from the file as read back from disk, so it describes what a later
        // restore will really find there.
        const ConfigBytes now = read_config_file(*path);
        if (now.outcome != ReadOutcome::read)
          throw std::runtime_error(std::string(read_message(now.outcome)));
        record["after_sha256"] = fj::sha256_hex(now.bytes);
        fj::put_file_record(fk, record);
      } catch (const std::exception& e) {
        // The settings are already applied, so this is only a warning. The stored record keeps its
        // null hash, and a restore then goes key by key.
        log_line(Level::warning,
                 "Config tuner: exact-bytes restore unavailable for " + label + " (" + errtext(e) + ")");
      }
    }
    log_line(Level::info, "Config tuner changed " + std::to_string(changes.size()) + " keys in " + label +
                              " (prior values recorded, backup " + before.substr(0, 12) + ")");
    ApplyResult r;
    r.ok = true;
    r.label = label;
    r.path = path;
    r.applied = changes;
    r.backup = "sha256:" + before;
    r.count = static_cast<int>(changes.size());
    return r;
  } catch (const std::exception& e) {
    // Nothing above is meant to raise; a fault still answers instead of escaping.
    log_line(Level::error, "Config tuner apply failed for " + label + ": " + errtext(e));
    return refusal(PresetReason::write_failed, spec, errtext(e));
  }
}

}  // namespace tavrin::game::config_tuner
