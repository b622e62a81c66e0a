// The whole-process crash check of the uninstaller's restore everything, for
// one seed:
// 1. a fresh sim machine, with System Protection of C: off and the batch's
//    startup entries on; a child applies every owning module (see
//    journal_crash_child.cpp: the OS tweaks with the boot options, the
//    processor's, power's Ultimate Performance making a plan copy, input,
//    storage, audio, advanced, the GPU module, NVIDIA's Power management
//    mode, the device-app switch, two startup entries switched off and a
//    System Restore point); then two more entries are
//    switched off as an earlier version did it (a RunDisabled value and a
//    ".lnk.disabled" file), and an earlier version's game settings backup
//    and hosts copy are laid down; then a game is played on top: a child runs game
//    mode's launch sequence (for odd seeds its exit sequence after it) and is
//    killed at a random step of it, or not at all; each game value that
//    differs from before the game must have its game mode receipt;
// 2. a child runs `--restore-everything` and is killed (SIGKILL): at a random
//    step of its replay (a registry change, a read or write of an owner's
//    resource, a file renamed, deleted or committed), or at each of the given
//    durable steps in turn, one run per kill;
// 3. after every kill each owned setting that differs from stock still has its
//    receipt with the stock prior (the driver setting its feature record), a plan copy still listed is still
//    in power_revert.json, an older startup entry that is not on again still has its switched-off copy, the
//    game settings file is the older edit or its backup (the backup kept), the hosts file is untouched, and
//    every record of the recovery store is whole;
// 4. a fresh `--restore-everything` exits 0 or 1 (never 3), leaves the PC
//    equal to a fresh one (the volatile boot-identity key aside) and finds
//    nothing changed since nor failed: nothing the killed runs put back is
//    taken for another program's change, the game settings file is its
//    backup again and the hosts copy consumed; a run after it restores nothing
//    again, and after the machine's restart a run has nothing to restore (the
//    game backup, which is never deleted, is found back).
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/feature_journal.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/text.h"
#include "core/winexec.h"
#include "everything_crash_batch.h"
#include "game/config_tuner.h"
#include "game_crash_driver.h"
#include "module_crash_driver.h"
#include "net/hosts_file.h"
#include "optimize/cleaning.h"
#include "optimize/power_module.h"
#include "optimize/restore_point.h"
#include "protect/recovery_catalog.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::crash {

// NVIDIA's Power management mode (or another setting: the Max Frame Rate) in
// the simulated driver's store, read through the sim itself (the test process
// loads no driver library).
inline constexpr std::uint32_t kPowerManagementMode = 274197361;
inline constexpr std::uint32_t kMaxFrameRate = 277041154;
inline core::Json nvidia_setting(std::uint32_t id = kPowerManagementMode) {
  const auto s = platform::sim::gpu_control::drs_setting(id);
  if (!s) return core::Json("none");
  auto opt = [](const std::optional<std::uint32_t>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
  return core::Json{{"type", s->type}, {"value", opt(s->value)}, {"predefined", opt(s->predefined)}};
}

// The driver setting is stock, or its feature record holds it with the stock
// prior (no explicit value: the stock PC has the driver's predefined one).
// By default Power management mode; the frame cap's with its id, owner and key.
inline bool nvidia_receipt_complete(const core::Json& stock, std::string& why,
                                    std::uint32_t id = kPowerManagementMode,
                                    const std::string& owner = "nvidia_settings",
                                    const std::string& key = "preferred_pstate") {
  if (nvidia_setting(id) == stock) return true;
  core::Json entries;
  try {
    entries = core::feature_journal::entries(owner);
  } catch (const std::exception& e) {
    why = "the " + owner + " record cannot be read: " + e.what();
    return false;
  }
  if (!entries.contains(key)) {
    why = "receipt lost for the " + owner + " setting: now " + nvidia_setting(id).dump();
    return false;
  }
  if (entries[key]["prior"] != core::Json{{"state", "absent"}}) {
    why = "wrong prior for the " + owner + " setting: " + entries[key]["prior"].dump();
    return false;
  }
  return true;
}
inline bool frame_cap_receipt_complete(const core::Json& stock, std::string& why) {
  return nvidia_receipt_complete(stock, why, kMaxFrameRate, "frame_cap", "frame_rate_limit");
}

inline std::string user_startup_folder() { return optimize::cleaning::startup_folders().at("folder_user"); }
inline const std::string kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::string kRunDisabledKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunDisabled";

// pc_state() without the boot-identity key, which a restore that waits for a
// restart makes (volatile: a restart removes it), with the files of the user's
// Startup folder and the whole boot store of the machine at `root` (the
// processor's boot options as well as the OS tweaks').
inline core::Json everything_pc_state(const std::string& root) {
  core::Json out = pc_state();
  std::ifstream boot_file(root + "/state/boot.json");
  std::stringstream boot_text;
  boot_text << boot_file.rdbuf();
  // A machine whose boot store was never written has the stock one.
  const core::Json store = core::Json::parse(boot_text.str(), nullptr, false);
  out["os"]["boot store"] = store.is_discarded() ? core::Json{{"current", core::Json::object()}} : store;
  const std::string boot = protect::recovery_catalog::kBootKey;
  core::Json kept = core::Json::object();
  for (const auto& [k, v] : out["HKLM"].items())
    if (k.rfind(boot, 0) != 0) kept[k] = v;
  out["HKLM"] = std::move(kept);
  core::Json files = core::Json::object();
  if (auto listed = platform::files().list_directory(user_startup_folder()); listed.ok())
    for (const auto& f : listed.value)
      files[f.name] = testing::text_of(platform::winpath::join(user_startup_folder(), f.name)).value_or("?");
  out["os"]["startup folder"] = std::move(files);
  out["os"]["nvidia power management"] = nvidia_setting();
  out["os"]["nvidia max frame rate"] = nvidia_setting(kMaxFrameRate);
  return out;
}

inline bool value_exists(const std::string& key, const std::string& name) {
  return platform::reg::read_value(platform::registry(), platform::RootKey::current_user, key, name).ok();
}

// The stock PC of the batch: System Protection of C: off (the restore point
// turns it on), and the startup entries on. The RunDisabled key is there,
// empty, as an earlier version left it: restore everything takes its values
// back out and leaves the key.
inline void seed_stock_pc(const std::string& root) {
  (void)platform::registry().create_key(platform::RootKey::current_user, kRunDisabledKey, 0,
                                        platform::reg::key_all_access);
  platform::sim::RegistryControl reg(root);
  reg.poke(platform::RootKey::local_machine, optimize::restore_point::CLIENTS_KEY,
           optimize::restore_point::CLIENTS_VALUE, platform::reg::multi_sz_value({}));
  reg.poke(platform::RootKey::current_user, kRunKey, kRunName, platform::reg::sz_value(kRunData));
  reg.poke(platform::RootKey::current_user, kRunKey, kOlderRunName, platform::reg::sz_value(kOlderRunData));
  testing::put(platform::winpath::join(user_startup_folder(), std::string(kShortcutName) + ".lnk"), "app");
  testing::put(platform::winpath::join(user_startup_folder(), kOlderShortcut), "older");
}

// The older entries switched off as an earlier version did it: the Run value
// moved under RunDisabled, the shortcut renamed with ".disabled".
inline bool switch_off_as_older_version(const std::string& root) {
  platform::sim::RegistryControl(root).poke(platform::RootKey::current_user, kRunDisabledKey, kOlderRunName,
                                            platform::reg::sz_value(kOlderRunData));
  auto run =
      platform::registry().open_key(platform::RootKey::current_user, kRunKey, platform::reg::key_set_value);
  if (!run.ok() || platform::registry().delete_value(run.value, kOlderRunName) != platform::err::success)
    return false;
  const std::string lnk = platform::winpath::join(user_startup_folder(), kOlderShortcut);
  return platform::files().move_file_ex(lnk, lnk + ".disabled", 0) == platform::err::success;
}

// An older entry that is not on again still has its switched-off copy.
inline bool older_entries_kept(std::string& why) {
  if (!value_exists(kRunKey, kOlderRunName) && !value_exists(kRunDisabledKey, kOlderRunName)) {
    why = "the older Run value is neither on nor in RunDisabled";
    return false;
  }
  const std::string lnk = platform::winpath::join(user_startup_folder(), kOlderShortcut);
  if (!testing::exists(lnk) && !testing::exists(lnk + ".disabled")) {
    why = "the older shortcut is neither on nor switched off";
    return false;
  }
  return true;
}

// Files an earlier version left beside the settings it changed: a game's
// settings file edited to the preset with its whole-file backup and note, and
// the copy of the hosts file it kept (the hosts file still matches it).
inline const std::string kOlderHosts = "127.0.0.1 localhost\r\n";
inline const std::string kOlderGameBackup =
    "[ScalabilityGroups]\r\nsg.ResolutionQuality=70\r\nsg.ShadowQuality=3\r\nsg.EffectsQuality=2\r\n";
inline std::string older_game_file() {
  return core::winexec::local_appdata_dir() +
         "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}
inline std::string older_game_copy() { return game::config_tuner::backup_dir("fortnite") + "\\copy.ini"; }
inline std::string older_game_edit() {
  game::config_tuner::SettingChanges preset;
  for (const auto& [k, v] : game::config_tuner::title_spec("fortnite")->values) preset.emplace_back(k, v);
  std::string text = kOlderGameBackup;
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return game::config_tuner::edit_ini_text(text, "ScalabilityGroups", preset).text;
}
inline void seed_older_files() {
  testing::put(older_game_copy(), kOlderGameBackup);
  testing::put(game::config_tuner::backup_dir("fortnite") + "\\origin.json",
               core::Json{{"origin", older_game_file()}, {"latest_backup", older_game_copy()}}.dump());
  testing::put(older_game_file(), older_game_edit());
  testing::put(net::network::HOSTS_FILE, kOlderHosts);
  testing::put(net::network::HOSTS_BACKUP_FILE, kOlderHosts);
}
// After a kill: the game file is the older edit or its backup again, the
// backup and its note are kept, and the hosts file is untouched (its copy
// present or consumed).
inline bool older_files_kept(std::string& why) {
  const std::optional<std::string> file = testing::text_of(older_game_file());
  if (file != older_game_edit() && file != kOlderGameBackup) {
    why = "the game settings file is neither the older edit nor its backup: " + file.value_or("<missing>");
    return false;
  }
  if (!testing::exists(older_game_copy()) ||
      !testing::exists(game::config_tuner::backup_dir("fortnite") + "\\origin.json")) {
    why = "the older game backup or its note is gone";
    return false;
  }
  if (testing::text_of(net::network::HOSTS_FILE) != kOlderHosts) {
    why = "the hosts file changed";
    return false;
  }
  return true;
}
// After the finishing run: the game file is its backup and the hosts copy consumed.
inline bool older_files_back(std::string& why) {
  if (!older_files_kept(why)) return false;
  if (testing::text_of(older_game_file()) != kOlderGameBackup) {
    why = "the game settings file was not put back";
    return false;
  }
  if (testing::exists(net::network::HOSTS_BACKUP_FILE)) {
    why = "the hosts copy was not consumed";
    return false;
  }
  return true;
}
// A row every later run reports: the older game backup is never deleted.
inline bool older_game_row(const core::Json& row) {
  return row["id"].get<std::string>().rfind("game_config:fortnite:", 0) == 0 &&
         row["state"] == "already_original";
}

// The owners the batch applies besides the four of read_owned_state(), whose
// resources come from code alone: their settings by owner.
inline std::map<std::string, State> read_other_owners() {
  std::map<std::string, State> out;
  for (const char* owner : {"cpu", "audio", "advanced", "gpu", "device_apps", "restore_point"}) {
    const auto resources = protect::recovery_catalog::resource_catalog(owner);
    if (!resources) continue;
    for (const auto& [key, r] : *resources) out[owner][key] = r.read ? r.read() : std::nullopt;
  }
  return out;
}

// Each of those settings that differs from stock has its owner's receipt with
// the stock prior, and a startup entry the cleaning module switched off that is
// not on again has its record in the startup-items journal.
inline bool other_receipts_complete(const std::map<std::string, State>& stock, std::string& why) {
  namespace rc = protect::recovery_catalog;
  // A shared value's receipt may be another owner's: every prior by the
  // identity of the setting it is for.
  std::map<rc::Identity, core::Json> priors;
  for (const std::string& owner : rc::OWNERS()) {
    const auto& features = core::feature_journal::OWNERS;
    if (std::find(features.begin(), features.end(), owner) != features.end()) continue;
    const core::Json entries = cj::Journal(owner).load()["entries"];
    for (const auto& [key, row] : entries.items()) {
      try {
        if (row.is_object() && row.contains("prior")) priors.emplace(rc::identity(owner, key), row["prior"]);
      } catch (const std::exception&) {
      }
    }
  }
  for (const auto& [owner, state] : read_other_owners()) {
    for (const auto& [key, value] : state) {
      const auto& was = stock.at(owner).at(key);
      if (value && was && cj::values_equal(*value, *was)) continue;
      auto it = priors.find(rc::identity(owner, key));
      if (it == priors.end()) {
        why = "receipt lost for " + owner + " " + key + ": stock " + show(was) + ", now " + show(value);
        return false;
      }
      if (!was || !cj::values_equal(it->second, *was)) {
        why = "wrong prior for " + owner + " " + key + ": " + it->second.dump() + ", stock " + show(was);
        return false;
      }
    }
  }
  const core::Json startup = core::feature_journal::entries("startup_items");
  const std::pair<std::string, std::string> switches[] = {
      {"Run", kRunName}, {"StartupFolder", std::string(kShortcutName) + ".lnk"}};
  for (const auto& [list, name] : switches) {
    if (!value_exists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\" + list,
                      name))
      continue;  // stock: no switch written
    bool recorded = false;
    for (const auto& [key, row] : startup.items()) {
      (void)row;
      recorded = recorded || (key.size() > name.size() && key.ends_with(":" + name));
    }
    if (!recorded) {
      why = "the switch of the startup entry " + name + " is set but not recorded";
      return false;
    }
  }
  return true;
}

// Every record of the recovery store reads as a whole JSON document (the
// temporary files of a write cut off by the kill aside).
inline bool records_whole(std::string& why) {
  const std::string root = core::recovery_store::directory(false);
  auto listed = platform::files().list_directory(root);
  if (!listed.ok()) return true;  // no store yet
  for (const auto& f : listed.value) {
    if ((f.attributes & platform::file_attr::directory) != 0 || f.name.ends_with(".tmp")) continue;
    const auto text = testing::text_of(platform::winpath::join(root, f.name));
    if (!text || core::Json::parse(*text, nullptr, false).is_discarded()) {
      why = "the record " + f.name + " is not whole";
      return false;
    }
  }
  return true;
}

inline std::set<std::string> listed_schemes() {
  std::set<std::string> out;
  if (auto schemes = optimize::power_module::list_schemes())
    for (const auto& s : *schemes) out.insert(core::text::lower(s.guid));
  return out;
}

// Every plan copy still listed (not on the stock PC) is still in the record.
inline bool copies_recorded(const std::set<std::string>& stock, std::string& why) {
  std::set<std::string> recorded;
  try {
    const core::Json record = optimize::power_module::load_record();
    for (const core::Json& g : record["created_schemes"])
      if (g.is_string()) recorded.insert(core::text::lower(g.get<std::string>()));
  } catch (const std::exception& e) {
    why = std::string("power_revert.json cannot be read: ") + e.what();
    return false;
  }
  for (const std::string& guid : listed_schemes())
    if (!stock.count(guid) && !recorded.count(guid)) {
      why = "the plan copy " + guid + " is listed but no longer recorded";
      return false;
    }
  return true;
}

inline core::Json report() {
  const auto text = testing::text_of(core::paths::data_dir() + "\\restore_everything_report.json");
  if (!text) return core::Json();
  const core::Json doc = core::Json::parse(*text, nullptr, false);
  return doc.is_object() && doc.contains("state") && doc.contains("items") ? doc : core::Json();
}
inline std::string report_state() {
  const core::Json doc = report();
  return doc.is_null() ? "<no or damaged report>" : doc["state"].get<std::string>();
}

// A row of the last report that a finishing run must not have: something the
// killed runs put back taken for another program's change, a setting left for
// review or one that failed.
inline std::string unexpected_row() {
  const core::Json doc = report();
  if (doc.is_null()) return "<no or damaged report>";
  for (const core::Json& row : doc["items"])
    if (row["state"] == "changed_since" || row["state"] == "needs_review" || row["state"] == "failed")
      return row.dump();
  return "";
}

// A full restore takes some 650 steps of these kinds on this batch.
inline constexpr long kRestoreSteps = 650;
// Game mode's launch sequence takes some 67 steps, with its exit some 130.
inline constexpr long kGameLaunchSteps = 67;
inline constexpr long kGameSessionSteps = 130;

// `kills`: the kill of each interrupted restore, one run each (a step number
// or a durable step, "intent:1", as journal_crash_child.cpp names them; such a
// run must be killed there); empty: one run killed at a random step.
inline bool run_everything_seed(const std::string& child, std::uint64_t seed, std::string& why,
                                std::vector<std::string> kills = {}, bool quiet = false) {
  const SeedRoot seed_root("tavrin-everything-crash-", seed);
  const std::string& root = seed_root.path;
  std::mt19937_64 rng(seed * 7919 + 17);
  const bool aimed = !kills.empty();
  if (!aimed) kills.push_back(std::to_string(1 + static_cast<long>(rng() % kRestoreSteps)));
  std::string kill_text;
  for (const std::string& k : kills) kill_text += (kill_text.empty() ? "" : ", ") + k;
  // The game: launched only (even seeds) or launched and ended (odd seeds),
  // killed at a random step of it; 0 lets it finish, the game still open.
  const bool session = seed % 2 == 1;
  const long game_kill = static_cast<long>(rng() % ((session ? kGameSessionSteps : kGameLaunchSteps) + 1));
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (game " << (session ? "session" : "launch") << " killed at step " << game_kill
      << ", kill at restore step " << kill_text << "): " << what;
    why = o.str();
    return false;
  };

  core::Json stock_pc, stock_nvidia, stock_cap;
  std::map<std::string, State> stock, stock_others;
  std::set<std::string> stock_schemes;
  std::string scheme;
  {
    MachineView view(root);
    platform::sim::ServicesControl svcs(root);
    for (const char* name : {"DiagTrack", "SysMain", "WSearch"}) svcs.set_delays(name, 0, 0);
    seed_stock_pc(root);
    scheme = optimize::power_module::active_guid().value_or("");
    if (scheme.empty()) return fail("the stock PC has no active power scheme");
    stock = read_owned_state(scheme);
    stock_others = read_other_owners();
    stock_schemes = listed_schemes();
    stock_pc = everything_pc_state(root);
    stock_nvidia = nvidia_setting();
    stock_cap = nvidia_setting(kMaxFrameRate);
  }
  const int applied = run_child(child, {"everything-apply", root, "0"}, quiet);
  if (!exited(applied, 0)) return fail("apply child ended with status " + std::to_string(applied));
  {
    MachineView view(root);
    if (listed_schemes() == stock_schemes) return fail("the apply made no plan copy");
    if (read_other_owners() == stock_others) return fail("the apply changed none of the other owners");
    if (everything_pc_state(root)["os"]["boot store"] == stock_pc["os"]["boot store"])
      return fail("the apply changed no boot option");
    if (!other_receipts_complete(stock_others, why)) return fail("after the apply: " + why);
    if (nvidia_setting() == stock_nvidia) return fail("the apply left the NVIDIA setting as it was");
    if (!nvidia_receipt_complete(stock_nvidia, why)) return fail("after the apply: " + why);
    if (nvidia_setting(kMaxFrameRate) == stock_cap) return fail("the apply left the frame cap as it was");
    if (!frame_cap_receipt_complete(stock_cap, why)) return fail("after the apply: " + why);
    if (!switch_off_as_older_version(root)) return fail("the older entries could not be switched off");
    seed_older_files();
  }
  State before_game;
  {
    MachineView view(root);
    before_game = read_game_state();
  }
  const int played = run_child(
      child, {"everything-game", root, session ? "session" : "launch", std::to_string(game_kill)}, quiet);
  if (!exited(played, 0) && !killed(played))
    return fail("game child ended with status " + std::to_string(played));
  {
    MachineView view(root);
    if (!game_receipts_complete(before_game, why)) return fail("after the game: " + why);
  }
  for (const std::string& kill : kills) {
    const int interrupted = run_child(child, {"everything-restore", root, kill}, quiet);
    if (aimed && !killed(interrupted))
      return fail("the restore was not killed at " + kill + " (status " + std::to_string(interrupted) + ")");
    if (!killed(interrupted) && !exited(interrupted, 0) && !exited(interrupted, 1))
      return fail("interrupted restore ended with status " + std::to_string(interrupted));
    MachineView view(root);
    if (!owners_receipts_complete(stock, read_owned_state(scheme), why))
      return fail("after the kill at " + kill + ": " + why);
    if (!copies_recorded(stock_schemes, why)) return fail("after the kill at " + kill + ": " + why);
    if (!other_receipts_complete(stock_others, why)) return fail("after the kill at " + kill + ": " + why);
    if (!nvidia_receipt_complete(stock_nvidia, why)) return fail("after the kill at " + kill + ": " + why);
    if (!frame_cap_receipt_complete(stock_cap, why)) return fail("after the kill at " + kill + ": " + why);
    if (!older_entries_kept(why)) return fail("after the kill at " + kill + ": " + why);
    if (!older_files_kept(why)) return fail("after the kill at " + kill + ": " + why);
    if (!records_whole(why)) return fail("after the kill at " + kill + ": " + why);
  }
  const int restored = run_child(child, {"everything-restore", root, "0"}, quiet);
  if (!exited(restored, 0) && !exited(restored, 1)) {
    MachineView view(root);
    return fail("restore child ended with status " + std::to_string(restored) + ", reporting " +
                unexpected_row());
  }
  {
    MachineView view(root);
    const core::Json now = everything_pc_state(root);
    if (now != stock_pc) return fail("the PC is not stock after the restore:" + pc_difference(stock_pc, now));
    if (const std::string row = unexpected_row(); !row.empty())
      return fail("the finishing run reported " + row);
    if (!older_files_back(why)) return fail("after the finishing run: " + why);
  }
  // Nothing is put back twice: a run before the restart finds at most the
  // settings that wait for it.
  const int again = run_child(child, {"everything-restore", root, "0"}, quiet);
  if (!exited(again, 0) && !exited(again, 1))
    return fail("the run after the restore ended with status " + std::to_string(again));
  {
    MachineView view(root);
    const core::Json doc = report();
    if (doc.is_null()) return fail("the run after the restore left no report");
    for (const core::Json& row : doc["items"])
      if (row["id"] != "restart:pending" && !older_game_row(row))
        return fail("the run after the restore reported " + row.dump());
  }
  platform::sim::RegistryControl(root).restart();
  platform::sim::ServicesControl(root).restart();
  const int after = run_child(child, {"everything-restore", root, "0"}, quiet);
  if (!exited(after, 0)) return fail("the run after the restart ended with status " + std::to_string(after));
  MachineView view(root);
  // Nothing left but the older game backup, which every run finds back.
  const core::Json last = report();
  if (last.is_null()) return fail("the run after the restart left no report");
  for (const core::Json& row : last["items"])
    if (!older_game_row(row)) return fail("the run after the restart reported " + row.dump());
  return true;
}

}  // namespace tavrin::crash
