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
// The feature-store replays, in the order restore everything runs them. A
// replay whose subsystem is not in this build answers no rows.
const std::vector<StoreReplay>& STORE_REPLAYS();

// The replay's rows, or its single "error:<name>" row when it raises.
std::vector<RestoreItem> guarded(const std::string& label, const std::string& name, const Replay& replay,
                                 bool dry_run, const ReplayContext& ctx);

std::vector<RestoreItem> replay_power_plan_copies(bool dry_run, const ReplayContext& ctx);
std::vector<RestoreItem> release_runtime_requests(bool dry_run, const ReplayContext& ctx);
std::vector<RestoreItem> replay_disabled_startup_items(bool dry_run, const ReplayContext& ctx);
// Zero or one row for an older build's nvidia_frl_snapshot.json, replayed
// through the frame cap's older-snapshot revert.
std::vector<RestoreItem> replay_nvidia_frame_cap_snapshot(bool dry_run, const ReplayContext& ctx);
// AMD's older amd_settings_snapshot.json, replayed by amd_settings.
std::vector<RestoreItem> replay_amd_antilag_snapshot(bool dry_run, const ReplayContext& ctx);
std::vector<RestoreItem> report_legacy_records(bool dry_run, const ReplayContext& ctx);
// Zero or one row for the system's own logon task.
std::vector<RestoreItem> report_autostart_task(bool dry_run, const ReplayContext& ctx);

}  // namespace tavrin::protect::restore_everything
