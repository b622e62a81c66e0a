// The replays restore everything runs after the journal replay, for changes
// recorded outside the journals: the power plan copy, the requests held only
// while the system runs, the feature stores older builds left behind, and the
// report of older records.
//
// Every replay keeps the same rules: a value that cannot be read is never
// written or deleted; a setting is put back only while it still holds exactly
// what the system set, and one changed since is left alone and reported with
// what it is now; a record that cannot be proven is listed for review; a dry
// run reads everything and writes, renames, deletes and releases nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protect/journal_replay.h"
#include "protect/restore_everything.h"

namespace tavrin::protect::restore_everything {

// What the collection hands every replay that runs after the journal replay.
struct ReplayContext {
  std::optional<std::string> root;          // the protected store folder; none when it could not be opened
  std::map<std::string, int> journal_left;  // owner -> its journal rows not resolved
  bool include_autostart = false;
  std::string reason = "user";
  std::string data_dir;
  std::vector<std::string> data_roots;
  std::vector<std::string> resolved_owners;  // sorted
  ConfigRestored on_config_restored;
  Simulated simulated;  // a dry run's journal outcome; empty after a real run
  const AutostartAdapter* autostart = nullptr;
};

using Replay = std::function<std::vector<RestoreItem>(bool dry_run, const ReplayContext& ctx)>;

struct StoreReplay {
  const char* group;  // the guard label
  const char* name;   // the replay's name, in its guard row's id
  Replay replay;
};
// The feature-store replays, in the order restore everything runs them.
const std::vector<StoreReplay>& STORE_REPLAYS();

// The replay's rows, or its single "error:<name>" row when it raises.
std::vector<RestoreItem> guarded(const std::string& label, const std::string& name, const Replay& replay,
                                 bool dry_run, const ReplayContext& ctx);

std::vector<RestoreItem> replay_power_plan_copies(bool dry_run, const ReplayContext& ctx);
std::vector<RestoreItem> release_runtime_requests(bool dry_run, const ReplayContext& ctx);
std::vector<RestoreItem> replay_disabled_startup_items(bool dry_run, const ReplayContext& ctx);
// The driver replays (store_replays_drivers.cpp). Zero or one row for an
// older build's nvidia_pstate_snapshot.json and nvidia_frl_snapshot.json,
// each judged by its module's one reader and replayed through its module's
// older-snapshot revert.
std::vector<RestoreItem> replay_nvidia_power_snapshot(bool dry_run, const ReplayContext& ctx);
std::vector<RestoreItem> replay_nvidia_frame_cap_snapshot(bool dry_run, const ReplayContext& ctx);
// AMD's older amd_settings_snapshot.json: the Anti-Lag row, and the Chill row
// when turning Anti-Lag on had turned Chill off; replayed by amd_settings.
std::vector<RestoreItem> replay_amd_antilag_snapshot(bool dry_run, const ReplayContext& ctx);

// The file replays (store_replays_files.cpp). The launch-smoothness snapshot,
// through that module's own older-snapshot replay: one row per field, or one
// review row for a damaged snapshot.
std::vector<RestoreItem> replay_launch_smoothness_snapshot(bool dry_run, const ReplayContext& ctx);
// The whole-file copies older builds kept in config_backups\<title>: one row
// per preset setting the older build changed, per title of the catalog.
std::vector<RestoreItem> replay_game_config_backups(bool dry_run, const ReplayContext& ctx);
// The older build's hosts.tavrin-backup: consumed only when the hosts file
// still matches it byte for byte, else listed for review; never written.
std::vector<RestoreItem> replay_hosts_backup(bool dry_run, const ReplayContext& ctx);

// The game settings replay's own line rules, over text with LF line ends
// (a CR before an LF is not part of the line).
using ConfigValues = std::map<std::string, std::optional<std::string>>;
// Each named setting's value text on its first key line, or none. INI: only
// inside the first section whose header, trimmed and case-folded, is
// "[<section>]", up to the next header; a key line is a key (not starting with
// "=", ";", "#" or a blank) up to the first "=", compared trimmed, and the
// value after the "=" and its blanks. Key-value: "key" <blanks> "value" lines
// anywhere in the text.
ConfigValues config_values(std::string_view format, std::string_view section, std::string_view text,
                           const std::vector<std::string>& names);
// The text without the key lines of the named settings (for INI, inside every
// section of that name), the kept lines joined with LF and ending with one.
std::string config_remove(std::string_view format, std::string_view section, std::string_view text,
                          const std::vector<std::string>& names);
// Writes `text` (CR LF line ends) over the title's settings file at `path`,
// through a ".tavrin-restore-<random>.tmp" file in its held folder. Raises
// "the recorded settings file is not one Tavrin recognises" for a path the
// title's catalog does not allow, and PermissionDenied "the settings file's
// folder now points somewhere else, so nothing was written" when the folder
// resolves elsewhere.
void write_config_text(std::string_view title, const std::string& path, std::string_view text);
std::vector<RestoreItem> report_legacy_records(bool dry_run, const ReplayContext& ctx);
// Zero or one row for the system's own logon task.
std::vector<RestoreItem> report_autostart_task(bool dry_run, const ReplayContext& ctx);

}  // namespace tavrin::protect::restore_everything
