/*
 * Replays Tavrin's stored records against the live system, or previews that in a dry run, and
 * describes the outcome as RestoreItem rows. A replay reads the live state first and leaves alone
 * what was changed since; what it cannot read or verify becomes a FAILED or REVIEW row, not a
 * guess. The replays share one signature, so STORE_REPLAYS can list them and guarded can turn an
 * exception into a row. The context carries results of earlier steps, such as the journal entries
 * left over and the simulated values, so those steps have to run first.
 */
#include "protect/store_replays.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture/presentmon_owned.h"
#include "core/feature_journal.h"
#include "core/recovery_store.h"
#include "core/registry_write.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "optimize/cleaning.h"
#include "optimize/power_module.h"
#include "optimize/timer_resolution.h"
#include "process/ifeo_priority.h"
#include "process/process_control_service.h"
#include "process/temporary_recovery.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_wording.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace wp = tavrin::platform::winpath;
namespace rc = tavrin::protect::recovery_catalog;
namespace power = tavrin::optimize::power_module;
namespace cleaning = tavrin::optimize::cleaning;

constexpr const char* kPowerRecord = "power_revert.json";
// Bounds the listing of one key; values after the 512th are not read in that run.
constexpr std::size_t kMaxListedValues = 512;
// Ends in a backslash so that a key name can be appended directly, as in registry_entry and
// list_values.
const std::string kCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";

using rc::fold;

RestoreItem row(std::string id, const char* source, const char* group, std::string label, ItemState state,
                std::string detail) {
  return item(std::move(id), source, group, std::move(label), state, std::move(detail));
}

// ---- The power plan copy ------------------------------------------------------------

// created_schemes of the power record, in lower case; raises for a record that
// cannot be read or is not an object with that list.
std::vector<std::string> created_schemes(const std::string& path) {
  core::recovery_store::validate_file(path);
  const Json doc = rc::read_json(path);
  if (!doc.is_object() || !doc.contains("created_schemes") || !doc["created_schemes"].is_array())
    throw std::runtime_error("invalid record shape");
  std::vector<std::string> out;
  // An element that is not a string is kept as its JSON text. Dropping it could make the list look
  // empty, and the caller would then report nothing at all.
  for (const Json& g : doc["created_schemes"])
    out.push_back(core::text::lower(g.is_string() ? g.get<std::string>() : g.dump()));
  return out;
}

// A dry run prefers the plan that the simulated restore would leave active, since the live plan
// may still be the one about to be replaced. Without a usable simulated value it falls back to the
// live plan. nullopt means unknown, and the caller then does not treat the copy as in use.
std::optional<std::string> active_plan(bool dry_run, const ReplayContext& ctx) {
  if (dry_run) {
    try {
      auto it = ctx.simulated.find(rc::identity("power", "active_plan"));
      if (it != ctx.simulated.end() && it->second.is_string())
        return core::text::lower(it->second.get<std::string>());
    } catch (...) {
    }
  }
  try {
    if (auto g = power::active_guid()) return core::text::lower(*g);
  } catch (...) {
  }
  return std::nullopt;
}

// ---- Startup entries ------------------------------------------------------------------

using JournalSet = std::set<std::pair<std::string, std::string>>;  // (scope, folded name)

// The entries the feature journal already covers, so the replay of the disabled lists can leave
// them out and not handle one entry twice.
JournalSet startup_journal_set() {
  JournalSet out;
  try {
    const Json entries = core::feature_journal::entries(cleaning::STARTUP_RECORD_OWNER);
    for (const auto& [key, value] : entries.items()) {
      (void)value;
      // Splits at the first colon, so a name may contain colons: "run_hkcu:a:b" gives the scope
      // run_hkcu and the name a:b. Keys without a colon or without a name are skipped.
      const std::size_t colon = key.find(':');
      if (colon == std::string::npos || colon + 1 >= key.size()) continue;
      out.insert({key.substr(0, colon), fold(key.substr(colon + 1))});
    }
  } catch (...) {
    return {};  // an unreadable journal replays nothing here either
  }
  return out;
}

// One list of switched-off entries: list is the key with the disabled copies and from the key they
// go back to. Both scopes are needed because the journal may hold an entry under either one.
struct DisabledList {
  pf::RootKey hive;
  const char* hive_name;
  const char* list;
  const char* from;
  const char* suffix;
  const char* list_scope;
  const char* run_scope;
};

const DisabledList kLists[] = {
    {preg::hkcu, "HKCU", "RunDisabled", "Run", "", "disabled_hkcu", "run_hkcu"},
    {preg::hklm, "HKLM", "RunDisabled", "Run", "", "disabled_hklm", "run_hklm"},
    {preg::hkcu, "HKCU", "RunOnceDisabled", "RunOnce", " (runs once)", "oncedisabled_hkcu", "runonce_hkcu"},
};

// The first values of a list key; nullopt when the key does not exist. Raises
// for any other failure.
std::optional<std::vector<pf::RegEnumValueEntry>> list_values(const DisabledList& l) {
  auto key = pf::registry().open_key(l.hive, kCurrentVersion + l.list, preg::key_query_value);
  if (!key.ok()) {
    // A missing key is normal and means that nothing was disabled there. Other errors raise, so
    // that an unreadable list is not taken for an empty one.
    if (pf::err::not_found(key.error)) return std::nullopt;
    throw std::runtime_error("the key could not be opened (error " + std::to_string(key.error) + ")");
  }
  std::vector<pf::RegEnumValueEntry> out;
  for (std::uint32_t i = 0; i < kMaxListedValues; ++i) {
    auto v = pf::registry().enum_value(key.value, i);
    if (!v.ok()) {
      // Only this error marks the real end. Any other one discards the partial list, which would
      // otherwise pass for the whole.
      if (v.error == pf::err::no_more_items) break;
      throw std::runtime_error("a value could not be listed (error " + std::to_string(v.error) + ")");
    }
    out.push_back(std::move(v.value));
  }
  return out;
}

// To be called only once the live key is known to hold the same value, because this copy is what
// the entry is restored from.
void delete_copy(const DisabledList& l, const std::string& name) {
  auto key = pf::registry().open_key(l.hive, kCurrentVersion + l.list, preg::key_set_value);
  if (key.ok()) (void)pf::registry().delete_value(key.value, name);  // a failure is ignored: next run retries
}

// Puts one disabled entry back under its live key. The row starts as FAILED with the unreadable
// text, so an early return reports exactly that. The disabled copy is deleted only when the live
// value matches it or a verified write has put it back.
RestoreItem registry_entry(const DisabledList& l, const pf::RegEnumValueEntry& v, bool dry_run) {
  RestoreItem r = row(std::string("startup:") + l.hive_name + ":" + l.list + ":" + v.name, "startup",
                      "Startup", "Startup entry \"" + v.name + "\"" + l.suffix, FAILED, UNREADABLE);
  const core::RegistryRead now = core::read_registry_tristate(l.hive, kCurrentVersion + l.from, v.name);
  if (now.state == core::READ_UNREADABLE) return r;
  const core::RegistryValue copy = core::decode_registry_value(v.value);
  if (now.state == core::READ_VALUE) {
    // Type and data must both match. The same text under another registry type counts as a
    // different entry and is left alone.
    if (now.type == v.value.type && core::registry_values_equal(copy, now.value)) {
      if (!dry_run) delete_copy(l, v.name);
      r.state = ALREADY;
      r.detail = "It is turned on again already.";
      return r;
    }
    pf::RegValue current;
    // The value is encoded again only to show its command. A missing type becomes type_none, and
    // if the encoding fails the data stays empty.
    current.type = now.type.value_or(preg::type_none);
    if (auto bytes = core::encode_registry_value(now.value, current.type)) current.data = *bytes;
    r.state = CHANGED;
    r.detail =
        "A different startup entry with this name is on now, so Tavrin left it alone and kept the disabled "
        "copy.";
    r.now = cut(cleaning::command_text(current), 120);
    return r;
  }
  if (dry_run) {
    r.state = WOULD_RESTORE;
    r.detail = "Tavrin will turn it back on.";
    return r;
  }
  // Written with the type stored in the copy, so an expandable string stays expandable. The write
  // has to report itself applied before the copy may go.
  const core::WriteOutcome w =
      core::set_registry_verified(l.hive, kCurrentVersion + l.from, v.name, copy, v.value.type);
  if (!w.applied()) {
    r.detail = "Tavrin could not turn it back on (" + cut(w.reason, 200) + "). The disabled copy was kept.";
    return r;
  }
  // Deleting first could lose the entry if the write then failed. In this order a failed delete
  // only leaves a spare copy, which the next run finds equal to the live value and removes.
  delete_copy(l, v.name);
  r.state = RESTORED;
  r.detail = "Turned back on.";
  return r;
}

bool disabled_launcher(const std::string& name) {
  static const char* suffixes[] = {".lnk.disabled", ".bat.disabled", ".cmd.disabled"};
  for (const char* s : suffixes) {
    const std::string_view suffix(s);
    // The name must be longer than the suffix, so a file called just ".lnk.disabled" does not
    // match. Case is ignored.
    if (name.size() > suffix.size() &&
        wp::iequals(std::string_view(name).substr(name.size() - suffix.size()), suffix))
      return true;
  }
  return false;
}

// The switched-off files of one Startup folder. The folder is held for the
// listing and the renames, so it cannot be swapped for a link in between, and
// a folder whose real path is not its own path is skipped whole.
void folder_entries(const std::string& scope, const std::string& folder, const JournalSet& journal,
                    bool dry_run, std::vector<RestoreItem>& out) {
  core::safe_delete::HeldFolder held;
  try {
    held = core::safe_delete::held_folder(folder);
  } catch (...) {
    return;  // not a folder, or it cannot be opened
  }
  if (held.real_path() != core::safe_delete::real_form(folder)) return;
  auto listed = pf::files().list_directory(folder);
  if (!listed.ok()) return;
  std::vector<std::string> names;
  for (const auto& f : listed.value)
    if ((f.attributes & pf::file_attr::directory) == 0 && disabled_launcher(f.name)) names.push_back(f.name);
  // Sorted so that the rows do not depend on the order in which the file system lists the folder.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Removes only the last nine characters: "tool.lnk.disabled" becomes "tool.lnk", the name the
    // file gets back.
    const std::string base = name.substr(0, name.size() - std::string_view(".disabled").size());
    // The journal keeps the original name, so the comparison uses the base name and not the
    // disabled one.
    if (journal.count({scope, fold(base)})) continue;
    const std::string path = wp::join(folder, name);
    RestoreItem r = row("startup:file:" + path, "startup", "Startup", "Startup file \"" + base + "\"", FAILED,
                        UNREADABLE);
    // The original name must be free before the rename. Only a not-found error proves that; with
    // any other error the row keeps its FAILED state and the file is not touched.
    auto there = pf::files().get_file_attributes(wp::join(folder, base));
    if (there.ok()) {
      r.state = CHANGED;
      r.detail = "A startup file with this name exists again, so Tavrin left the disabled copy alone.";
      r.now = "present";
    } else if (!pf::err::not_found(there.error)) {
      // Whether the name is taken cannot be told: leave the copy alone.
    } else if (dry_run) {
      r.state = WOULD_RESTORE;
      r.detail = "Tavrin will turn it back on.";
    } else {
      const core::change_journal::WriteResult done = cleaning::rename_entry(path, base);
      if (done.made) {
        r.state = RESTORED;
        r.detail = "Turned back on.";
      } else {
        r.detail = "Tavrin could not turn it back on (" + short_text(done.reason) + ").";
      }
    }
    out.push_back(std::move(r));
  }
}

// ---- Older records --------------------------------------------------------------------

const char* legacy_group(const std::string& owner) {
  if (owner == "audio") return "Audio";
  if (owner == "input") return "Mouse and keyboard";
  if (owner == "advanced") return "Advanced";
  return "Older records";
}

std::string spaced(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// ---- The logon task -------------------------------------------------------------------

RestoreItem autostart_row(ItemState state, std::string detail) {
  return row("autostart", "autostart", "Startup", "Start Tavrin with Windows (Tavrin's own task)", state,
             std::move(detail));
}

// A missing function and an exception both give a default answer, so callers need no error path of
// their own.
ConsentAnswer read_consent(const AutostartAdapter& a) {
  try {
    return a.reread_consent ? a.reread_consent() : ConsentAnswer{};
  } catch (...) {
    return ConsentAnswer{};
  }
}

// Off counts only when the reading worked and reported no problem. A failed reading is not proof
// that the choice is off.
bool consent_off(const ConsentAnswer& c) { return c.ok && !c.problem && !c.start_with_windows; }

// ---- Game CPU priority ------------------------------------------------------------------

namespace ifeo = tavrin::process::ifeo_priority;

RestoreItem ifeo_row(const std::string& exe, ItemState state, std::string detail) {
  return row("ifeo:" + exe, "ifeo", "Game priority", "CPU priority for " + exe, state, std::move(detail));
}

// The current value as the row shows it.
std::string ifeo_now(const Json& current) {
  // An existing entry without a readable value shows as unknown, which differs from not set. A
  // number is shown as its JSON text, so 3 gives "3".
  if (!current.value("exists", false)) return "not set";
  const auto value = current.find("value");
  return value == current.end() || value->is_null() ? "unknown" : value->dump();
}

// The stored state is first brought into the form read_raw is compared in. A record that cannot be
// converted matches nothing, so the entry ends up as CHANGED and is not written.
bool same_state(const Json& current, const Json& stored) {
  const std::optional<Json> wanted = ifeo::comparable_state(stored);
  return wanted && current == *wanted;
}

// Compares the live priority with the recorded original and with the value Tavrin applied.
// Anything else was set by someone later and is reported, not overwritten.
RestoreItem ifeo_entry(const std::string& exe, const Json& record, bool dry_run) {
  // The order matters: each field is checked for presence and type before it is read, so a
  // malformed record leads to a REVIEW row and not an exception.
  const bool current_form =
      record.is_object() && record.contains("version") && record["version"].is_number_integer() &&
      record["version"].get<std::int64_t>() == ifeo::RECORD_VERSION && record.contains("original") &&
      record["original"].is_object() && record.contains("applied") && record["applied"].is_object();
  if (!current_form)
    return ifeo_row(
        exe, REVIEW,
        "This record comes from an older Tavrin and has no original value, so Tavrin will not guess. "
        "Nothing was changed.");
  Json current;
  try {
    current = ifeo::read_raw(exe);
  } catch (...) {
    return ifeo_row(exe, FAILED, UNREADABLE);
  }
  // The original is tested before the applied value. If a record holds the same state for both,
  // the entry counts as already restored.
  ItemState state = CHANGED;
  if (same_state(current, record["original"]))
    state = ALREADY;
  else if (same_state(current, record["applied"]))
    state = WOULD_RESTORE;
  if (state == CHANGED) {
    RestoreItem r = ifeo_row(exe, CHANGED, CHANGED_TEXT);
    r.now = ifeo_now(current);
    return r;
  }
  if (dry_run)
    return ifeo_row(exe, state,
                    state == ALREADY ? "Already back to its original value."
                                     : "Tavrin will put back the original priority.");
  // Also called when the value is already back, so a failure there still gives a FAILED row
  // instead of ALREADY.
  const ifeo::IfeoAnswer answer = ifeo::clear_priority(exe);
  if (answer.ok)
    return state == ALREADY ? ifeo_row(exe, ALREADY, "Already back to its original value.")
                            : ifeo_row(exe, RESTORED, "Put back the original priority.");
  const std::string outcome =
      answer.message.empty() ? std::string(ifeo::reason_of(answer.outcome)) : answer.message;
  return ifeo_row(exe, FAILED, "Tavrin could not restore it (" + outcome + ").");
}

// A record set that cannot be loaded gives a single REVIEW row, since the programs it covers are
// not known. Otherwise each program gets its own row, and one failure does not stop the next.
std::vector<RestoreItem> replay_ifeo_priorities_rows(bool dry_run, const ReplayContext&) {
  Json records;
  try {
    records = ifeo::load_managed();
  } catch (const std::exception& e) {
    return {row("ifeo:record", "ifeo", "Game priority", "Game CPU priority records", REVIEW,
                "Tavrin's record is damaged (" + short_text(e) + "), so it will not guess.")};
  }
  std::vector<RestoreItem> out;
  for (auto it = records.begin(); it != records.end(); ++it)
    out.push_back(ifeo_entry(it.key(), it.value(), dry_run));
  return out;
}

// ---- Temporary ownership --------------------------------------------------------------

namespace tr = tavrin::process::temporary_recovery;

// "suspended_processes" -> "Suspended processes".
std::string temporary_owner_label(const std::string& owner) {
  std::string out = owner;
  std::replace(out.begin(), out.end(), '_', ' ');
  // Only a plain lower-case ASCII letter is raised; any other first character stays as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The pointer refers into rows and is valid only while that vector is unchanged. Null means that
// the owner is not listed.
const tr::TemporaryRecoveryRow* find_owner(const std::vector<tr::TemporaryRecoveryRow>& rows,
                                           const std::string& owner) {
  for (const auto& r : rows)
    if (r.owner == owner) return &r;
  return nullptr;
}

// What game mode still holds of a session in this process: the apps it
// paused and the background priorities it lowered. Restore everything runs
// only while no game runs, so both go back through the engine, which closes
// its receipts and its own bookkeeping together.
void game_live_work_rows(bool dry_run, std::vector<RestoreItem>& out) {
  namespace gm = tavrin::game::game_mode;
  gm::GameModeEngine* engine = gm::GAME_MODE.load();
  if (!engine) return;
  // An exception counts as a failed step, so the second kind of work still runs after a failure in
  // the first.
  auto attempt = [](const auto& step) {
    try {
      return step();
    } catch (...) {
      return false;
    }
  };
  // The count is read before any work, so a row appears only when something is held, and a dry run
  // shows the same row without acting.
  if (engine->held_suspended() > 0) {
    RestoreItem r = row("runtime:game_paused_apps", "runtime", "While Tavrin runs", "Apps game mode paused",
                        WOULD_RESTORE, "Tavrin will resume the apps game mode paused.");
    if (!dry_run) {
      const bool resumed = attempt([engine] { return engine->resume_suspended_apps(); });
      r.state = resumed ? RESTORED : FAILED;
      r.detail = resumed ? "Resumed the apps game mode paused."
                         : "Some apps game mode paused could not be resumed yet. Their receipts are kept, so "
                           "Tavrin tries again.";
    }
    out.push_back(std::move(r));
  }
  if (engine->probalance_active() > 0) {
    RestoreItem r = row("runtime:game_priorities", "runtime", "While Tavrin runs",
                        "Background priorities game mode lowered", WOULD_RESTORE,
                        "Tavrin will put back the background priorities game mode lowered.");
    if (!dry_run) {
      const bool back = attempt([engine] { return engine->restore_probalance(); });
      r.state = back ? RESTORED : FAILED;
      r.detail = back ? "Put back the background priorities game mode lowered."
                      : "Some background priorities game mode lowered could not be put back yet. Their "
                        "receipts are kept, so Tavrin tries again.";
    }
    out.push_back(std::move(r));
  }
}

// Reads the inventory, tries to release what it lists and reads it again. The steps' own results
// are ignored: an owner that is gone from the second reading was restored, and one still there
// failed.
void temporary_ownership_rows(bool dry_run, std::vector<RestoreItem>& out) {
  namespace pc = tavrin::process::process_control;
  const std::vector<tr::TemporaryRecoveryRow> first = tr::inventory();
  // In a dry run, or with nothing held, the second reading is simply a copy of the first.
  std::vector<tr::TemporaryRecoveryRow> second = first;
  if (!dry_run && !first.empty()) {
    // Each step on its own: one that fails leaves the others to run, and the
    // second reading says what is still held.
    auto attempt = [](const auto& step) {
      try {
        step();
      } catch (...) {
      }
    };
    attempt([] { pc::resume_paused(std::nullopt, true); });
    // Runs even if resuming the paused processes failed, since each step is wrapped separately.
    attempt([] { pc::restore_temporary_settings(std::nullopt, true); });
    attempt([] { pc::resume_orphaned_suspensions(); });
    // Collectors appear in the inventory only where frame capture runs in this process.
    if (find_owner(first, "frame_collectors")) attempt([] { tavrin::capture::cleanup_pending(1.0); });
    second = tr::inventory();
  }
  std::vector<std::string> owners;
  // Owners from the first reading come first, then those that appear only in the second. If the
  // first has A and B and the second B and C, the rows are A restored, B and C failed.
  for (const auto& r : first) owners.push_back(r.owner);
  for (const auto& r : second)
    if (!find_owner(first, r.owner)) owners.push_back(r.owner);
  for (const std::string& owner : owners) {
    RestoreItem r =
        row("runtime:" + owner, "runtime", "While Tavrin runs", temporary_owner_label(owner), FAILED, "");
    if (dry_run) {
      // The pointer cannot be null here: in a dry run both readings are equal, so every owner
      // comes from the first.
      const tr::TemporaryRecoveryRow& seen = *find_owner(first, owner);
      // Unavailable means the ownership could not be determined, which is a failure. Known
      // ownership is only put up for review, because a preview releases nothing.
      r.state = seen.state == "unavailable" ? FAILED : REVIEW;
      r.detail = seen.message + " No process or collector is changed by this preview.";
    } else if (const tr::TemporaryRecoveryRow* left = find_owner(second, owner)) {
      r.detail = left->message;
    } else {
      r.state = RESTORED;
      r.detail = "Temporary ownership resolved and its active receipts cleared.";
    }
    out.push_back(std::move(r));
  }
}

}  // namespace

// The table is built once and kept for the life of the process. A new replay needs an entry with
// its label, its name and its function; guarded builds the id of an error row from the name.
const std::vector<StoreReplay>& STORE_REPLAYS() {
  static const std::vector<StoreReplay> replays = {
      {"NVIDIA driver", "replay_nvidia_power_snapshot", replay_nvidia_power_snapshot},
      {"NVIDIA driver", "replay_nvidia_frame_cap_snapshot", replay_nvidia_frame_cap_snapshot},
      {"AMD driver", "replay_amd_antilag_snapshot", replay_amd_antilag_snapshot},
      {"Game launch", "replay_launch_smoothness_snapshot", replay_launch_smoothness_snapshot},
      {"Game settings", "replay_game_config_backups", replay_game_config_backups},
      {"Network", "replay_hosts_backup", replay_hosts_backup},
      {"Startup", "replay_disabled_startup_items", replay_disabled_startup_items},
      {"Game priority", "replay_ifeo_priorities", replay_ifeo_priorities_rows},
  };
  return replays;
}

// Keeps one failing replay from ending the whole restore. Rows the replay had already built are
// lost with the exception, and a single row with the id "error:" plus the name stands in for them.
std::vector<RestoreItem> guarded(const std::string& label, const std::string& name, const Replay& replay,
                                 bool dry_run, const ReplayContext& ctx) {
  try {
    return replay(dry_run, ctx);
  } catch (...) {
    return {item("error:" + name, "error", label, label, FAILED,
                 "Tavrin could not check this (" + short_text(std::current_exception()) +
                     "). Nothing else was affected.")};
  }
}

// Deletes the plan copies listed in the power record, after ruling out that they are still needed.
// No data root, no record or an empty list gives no row.
std::vector<RestoreItem> replay_power_plan_copies(bool dry_run, const ReplayContext& ctx) {
  if (!ctx.root) return {};
  const std::string path = wp::join(*ctx.root, kPowerRecord);
  RestoreItem r = row("power:created_plan", "power", "Power plan", PLAN_COPY_LABEL, FAILED, "");
  std::vector<std::string> created;
  try {
    if (!rc::exists(path)) return {};
    created = created_schemes(path);
  } catch (const std::exception& e) {
    r.detail = "The record of power plans Tavrin created could not be read (" + short_text(e) +
               "). Nothing was changed.";
    return {r};
  }
  if (created.empty()) return {};
  // Unresolved power settings may still refer to the copy, so it is kept for now. This relies on
  // the journal having been replayed before this step.
  if (auto left = ctx.journal_left.find("power"); left != ctx.journal_left.end() && left->second > 0) {
    r.state = REVIEW;
    r.detail =
        "Tavrin removes its copy of the Ultimate Performance plan only after the power settings above are "
        "resolved. If you do not use it, you can delete it in Power Options.";
    return {r};
  }
  const std::optional<std::string> active = active_plan(dry_run, ctx);
  // Both sides are in lower case, so the plan ids match whatever their original case. An active
  // plan cannot be deleted without changing what the user runs on.
  if (active && std::find(created.begin(), created.end(), *active) != created.end()) {
    r.state = CHANGED;
    r.detail =
        "You are using this power plan now, so Tavrin left it. After you switch plans you can delete it in "
        "Power "
        "Options.";
    r.now = "in use";
    return {r};
  }
  if (dry_run) {
    r.state = WOULD_RESTORE;
    r.detail = "Tavrin will delete the copy of the Ultimate Performance plan it created.";
    return {r};
  }
  power::PowerModule module;
  const core::StepReport report = module.restore(Json::object());
  std::vector<std::string> left;
  std::string reading_failed;
  try {
    // The record is read again because the report alone is not taken as proof. A record that no
    // longer exists leaves the list empty, which counts as done.
    if (rc::exists(path)) left = created_schemes(path);
  } catch (const std::exception& e) {
    reading_failed = short_text(e);
  }
  if (report.ok && left.empty() && reading_failed.empty()) {
    r.state = RESTORED;
    r.detail = "Deleted the copy of the Ultimate Performance plan Tavrin created.";
    return {r};
  }
  // The module's own message explains the failure, except when it reported success and only the
  // second reading failed. Then the reading error is the reason.
  const std::string why =
      !report.ok || reading_failed.empty() ? failure_text(report.message, "created_scheme") : reading_failed;
  r.detail = "Tavrin could not delete its power plan copy (" + why + "). Its record was kept.";
  return {r};
}

// Releases what Tavrin holds only while it runs: two timer requests, game mode's live work and the
// temporary ownership. A timer row appears only when a request is held at that moment.
std::vector<RestoreItem> release_runtime_requests(bool dry_run, const ReplayContext&) {
  std::vector<RestoreItem> out;
  namespace timer = tavrin::optimize::timer_resolution;
  if (timer::timer_requested()) {
    RestoreItem r =
        row("runtime:cpu_timer", "runtime", "While Tavrin runs", "Windows timer resolution request",
            WOULD_RESTORE, "Tavrin will release its timer request.");
    if (!dry_run) {
      bool released = false;
      try {
        // The call must succeed and the request must be gone afterwards. An exception leaves
        // released false, so the row becomes FAILED.
        released = timer::clear_timer_resolution() && !timer::timer_requested();
      } catch (...) {
      }
      r.state = released ? RESTORED : FAILED;
      r.detail = released ? "Released the timer request."
                          : "The timer request could not be released. Quitting Tavrin releases it.";
    }
    out.push_back(std::move(r));
  }
  namespace gm = tavrin::game::game_mode;
  if (gm::game_timer_requested()) {
    RestoreItem r = row("runtime:game_timer", "runtime", "While Tavrin runs", "Game timer resolution request",
                        WOULD_RESTORE, "Tavrin will release its game timer request.");
    if (!dry_run) {
      bool released = false;
      try {
        // Called with no process to drop the request; as above, the result counts only if the
        // request is really gone.
        released = gm::game_process_timer(std::nullopt) && !gm::game_timer_requested();
      } catch (...) {
      }
      r.state = released ? RESTORED : FAILED;
      r.detail = released ? "Released the game timer request."
                          : "The game timer request could not be released. Quitting Tavrin releases it.";
    }
    out.push_back(std::move(r));
  }
  // Game mode's own first, so that what process control then finds is only
  // what no engine of this process holds.
  game_live_work_rows(dry_run, out);
  temporary_ownership_rows(dry_run, out);
  return out;
}

// Walks the registry lists and then the two Startup folders, leaving out what the journal covers.
// The journal is read once, so all parts work from the same set.
std::vector<RestoreItem> replay_disabled_startup_items(bool dry_run, const ReplayContext&) {
  std::vector<RestoreItem> out;
  const JournalSet journal = startup_journal_set();
  for (const DisabledList& l : kLists) {
    std::optional<std::vector<pf::RegEnumValueEntry>> values;
    try {
      values = list_values(l);
    } catch (const std::exception& e) {
      out.push_back(row(std::string("startup:") + l.hive_name + ":" + l.list, "startup", "Startup",
                        std::string("Disabled startup entries (") + l.hive_name + ")", FAILED,
                        "Tavrin could not read the list (" + short_text(e) + "). Nothing was changed."));
      // One unreadable list gives one FAILED row, and the other lists and the folders are still
      // handled.
      continue;
    }
    if (!values) continue;
    for (const pf::RegEnumValueEntry& v : *values) {
      const std::string name = fold(v.name);
      // An entry may be journaled under its disabled scope or its run scope. For the first list,
      // either disabled_hkcu or run_hkcu with this name is enough to skip it.
      if (journal.count({l.list_scope, name}) || journal.count({l.run_scope, name})) continue;
      out.push_back(registry_entry(l, v, dry_run));
    }
  }
  const auto folders = cleaning::startup_folders();
  for (const char* scope : {"folder_user", "folder_common"}) {
    auto it = folders.find(scope);
    if (it != folders.end()) folder_entries(scope, it->second, journal, dry_run, out);
  }
  return out;
}

// Only reports and never writes, so the dry-run flag has no effect and is left unnamed.
std::vector<RestoreItem> report_legacy_records(bool, const ReplayContext& ctx) {
  // Owners with a replay of their own. Listing them here too would show the same record twice,
  // once restored and once for review.
  static const std::set<std::string> replayed = {"ifeo",         "frame_cap",       "game_config",
                                                 "amd_settings", "nvidia_settings", "launch_smoothness"};
  const std::set<std::string> resolved(ctx.resolved_owners.begin(), ctx.resolved_owners.end());
  std::vector<RestoreItem> out;
  for (std::size_t i = 0; i < ctx.data_roots.size(); ++i) {
    std::vector<Json> inventory;
    try {
      inventory = rc::legacy_inventory_at(ctx.data_roots[i], resolved);
    } catch (const std::exception& e) {
      // The index of the data root keeps the ids of several unreadable roots apart, as in legacy:0
      // and legacy:1.
      out.push_back(row("legacy:" + std::to_string(i), "legacy", "Older records", "Older Tavrin records",
                        REVIEW,
                        "An older record could not be read (" + short_text(e) + "). Nothing was changed."));
      continue;
    }
    for (const Json& entry : inventory) {
      // A record without a usable owner is still shown, under the plain name record, instead of
      // being dropped.
      const std::string owner =
          entry.contains("owner") && entry["owner"].is_string() ? entry["owner"].get<std::string>() : "";
      if (replayed.count(owner)) continue;
      out.push_back(
          row("legacy:" + (owner.empty() ? std::string("record") : owner), "legacy", legacy_group(owner),
              "Older record: " + spaced(owner.empty() ? "record" : owner), REVIEW,
              "This record comes from an older Tavrin and has no protected original value, so Tavrin "
              "did not replay it. Check this setting in its own panel."));
    }
  }
  return out;
}

// Switches off Start with Windows in a fixed order: the saved choice, then the task or its
// opt-out, then a fresh check of the task state. Without an adapter or its status function there
// is no row.
std::vector<RestoreItem> report_autostart_task(bool dry_run, const ReplayContext& ctx) {
  if (!ctx.autostart || !ctx.autostart->status) return {};
  const AutostartAdapter& a = *ctx.autostart;
  AutostartState state;
  try {
    state = a.status();
  } catch (const std::exception& e) {
    return {autostart_row(FAILED,
                          "Tavrin could not check its own startup task (" + short_text(e) + "). Try again.")};
  }
  // An empty value means the state is unknown, which must not be read as no task.
  if (!state.enabled)
    return {autostart_row(FAILED,
                          "Tavrin could not read its startup task state. Its absence is not verified; "
                          "recovery will try again.")};
  const bool present = *state.enabled;
  if (!ctx.include_autostart) {
    if (!present) return {};
    return {autostart_row(
        KEPT,
        "This only starts Tavrin when you sign in; it is not a Windows setting, so Tavrin kept it. "
        "Uninstalling Tavrin removes it.")};
  }
  // Taken before anything is changed, because the last step needs to know whether the choice had
  // been on.
  const ConsentAnswer consent = read_consent(a);
  const bool choice_on = consent.start_with_windows;
  const bool consent_ok = consent_off(consent);
  if (dry_run) {
    // No row only if nothing is left to do: no task, the opt-out recorded and the choice verified
    // as off. If one of these is missing, the preview announces a change.
    if (!present && state.opted_out && consent_ok) return {};
    return {autostart_row(WOULD_RESTORE, present
                                             ? "Tavrin will remove its Start with Windows task."
                                             : "Tavrin will turn Start with Windows off in its settings (its "
                                               "task is not set up).")};
  }
  // 1. The player's answer, with the part off, read back.
  std::optional<std::string> consent_failure;
  try {
    if (a.record_consent_off) a.record_consent_off();
    // Read back rather than assumed. The failure is only remembered here, so that the task is
    // still removed even when the choice could not be saved.
    if (!consent_off(read_consent(a))) consent_failure = "the choice did not read back as off";
  } catch (const std::exception& e) {
    consent_failure = short_text(e);
  }
  // 2. The task removed, or the opt-out recorded.
  if (present) {
    // An adapter without a remove function counts as a failed removal with an empty message.
    const auto [ok, message] = a.remove_task ? a.remove_task() : std::pair<bool, std::string>{false, ""};
    if (!ok)
      return {autostart_row(FAILED, "Tavrin could not remove its startup task (" + cut(message, 200) +
                                        "). It will try again.")};
  } else {
    std::string why = "the opt-out did not read back";
    bool recorded = false;
    try {
      // A missing function or a false result keeps the default reason; only an exception replaces
      // it.
      recorded = a.record_optout && a.record_optout();
    } catch (const std::exception& e) {
      why = short_text(e);
    }
    if (!recorded)
      return {autostart_row(FAILED,
                            "Tavrin could not save its startup opt-out (" + why + "). It will try again.")};
  }
  // 3. Both verified.
  bool verified = false;
  try {
    const AutostartState after = a.status();
    // An empty optional does not equal false, so an unknown state is not verified. The opt-out is
    // required after a removal as well, which means remove_task has to leave it recorded.
    verified = after.enabled == false && after.opted_out;
  } catch (...) {
  }
  if (!verified)
    return {autostart_row(FAILED,
                          "Tavrin could not verify that its startup task is gone and its opt-out is saved. "
                          "It will try again.")};
  // Reported only after the task is verified as gone, so this message means that the saved choice
  // alone is still open.
  if (consent_failure)
    return {autostart_row(FAILED, "Tavrin could not turn Start with Windows off in its settings (" +
                                      *consent_failure + "). It will try again.")};
  if (!present) {
    // No task and a choice that was already off mean the user sees no difference, so there is no
    // row, even though the opt-out was recorded again.
    if (!choice_on && consent_ok) return {};
    return {
        autostart_row(ALREADY,
                      "Tavrin's Start with Windows task was not set up. Tavrin turned the choice off in its "
                      "settings, so it will not set the task up again.")};
  }
  return {autostart_row(RESTORED, "Removed Tavrin's Start with Windows task.")};
}

}  // namespace tavrin::protect::restore_everything
