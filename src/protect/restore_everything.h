// Restore everything: puts back every setting the system changed, from the
// journals, and reports what it did per setting. The dashboard's Settings and
// the uninstaller's headless command run the same restore.
//
// A run takes OPTIMIZE_LOCK and then the recovery coordinator lock, both only
// tried, and collects its rows in one fixed order: the journals, the power plan
// copy, the runtime requests, the feature stores (STORE_REPLAYS), the older
// records and the system's own logon task. A dry run takes the same path and
// changes nothing. It runs on its caller's thread and keeps nothing between
// calls; it reaches the application only through the adapters it is handed,
// so the headless worker can run it without building any engine.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::protect::restore_everything {

// The report the headless command writes into the data folder.
inline constexpr std::string_view kReportName = "restore_everything_report.json";

// The state of one row, in the order `counts` lists them. Code decides on the
// state; its word ("restored", "pending_reboot", ...) is what JSON shows.
enum class ItemState : std::uint8_t {
  restored,          // put back in this run
  pending_reboot,    // put back; takes effect only after a restart
  would_restore,     // a dry run would put it back
  already_original,  // already at its original value; its record is, or would be, cleared
  changed_since,     // changed outside the system after its own write; left alone
  needs_review,      // the system will not guess; the user has to look
  kept,              // left in place because the caller did not ask to remove it
  failed,            // could not be restored or checked; its record is kept
};
inline constexpr ItemState RESTORED = ItemState::restored;
inline constexpr ItemState PENDING_REBOOT = ItemState::pending_reboot;
inline constexpr ItemState WOULD_RESTORE = ItemState::would_restore;
inline constexpr ItemState ALREADY = ItemState::already_original;
inline constexpr ItemState CHANGED = ItemState::changed_since;
inline constexpr ItemState REVIEW = ItemState::needs_review;
inline constexpr ItemState KEPT = ItemState::kept;
inline constexpr ItemState FAILED = ItemState::failed;
// Every state, in order.
inline constexpr std::array<ItemState, 8> ITEM_STATES = {RESTORED, PENDING_REBOOT, WOULD_RESTORE, ALREADY,
                                                         CHANGED,  REVIEW,         KEPT,          FAILED};

std::string_view to_string(ItemState state);
// The state a word names; nullopt for a word that is none.
std::optional<ItemState> item_state_from(std::string_view word);
// The states that end a record's turn in the journal replay.
bool is_done(ItemState state);

// One row of a restore, preview, undo or recovery listing.
struct RestoreItem {
  std::string id;      // the row's stable identity ("journal:<owner>:<key>", "restart:pending", ...)
  std::string source;  // "journal", "restart", "autostart", "error", "undo" or a replay's
  std::string group;   // the section heading
  std::string label;   // the plain name of the setting
  ItemState state = FAILED;
  std::string detail;  // whole sentences for the user
  bool reboot = false;
  std::optional<std::string> now;  // the current value's rendering on changed_since rows
  std::optional<std::string> owner;
  std::optional<std::string> key;
  std::optional<std::string> title;    // the game of a game settings key row
  std::optional<std::string> warning;  // also at the end of `detail`
  std::optional<core::Json> choices;
  std::optional<std::string> technical;
};
// {"id", "source", "group", "label", "state", "detail", "reboot", "now"} and
// the optional fields that are set, in that order.
core::Json to_json(const RestoreItem& item);
// The row built as every producer builds it (owner and key left to the caller).
RestoreItem item(std::string id, std::string source, std::string group, std::string label, ItemState state,
                 std::string detail);

// The answer of a restore. `state` is "waiting", "incomplete",
// "nothing_to_restore" or "complete" (the headless command adds "not_run").
struct RestoreResult {
  bool ok = false;
  std::string state;
  bool complete = false;
  bool dry_run = false;
  std::string reason;                        // "user" (dashboard) or "uninstall" (command line)
  core::Json items = core::Json::array();    // one RestoreItem per setting
  core::Json counts = core::Json::object();  // by item state; changed_since and needs_review among them
  bool reboot_required = false;
  core::Json pending = core::Json::array();
  std::optional<std::vector<std::string>> warnings;  // absent in a record the command makes itself
  std::string message;
  double finished_at = 0;  // seconds since the epoch
};
core::Json to_json(const RestoreResult& result);

// Called with a game title whose settings files are all back.
using ConfigRestored = std::function<void(const std::string& title, const core::Json& result)>;

// The running application as the busy check sees it.
struct ApplicationAdapter {
  std::function<bool()> benchmark_slot_busy;  // raising counts as free
};

// The system's own logon task and the start-with-Windows consent part, as the
// application offers them.
struct AutostartState {
  std::optional<bool> enabled;  // nullopt: the task's state is unknown
  bool opted_out = false;       // the opt-out marker is recorded
};
struct ConsentAnswer {
  bool ok = false;
  bool problem = false;  // the stored answer is unreadable or damaged
  bool start_with_windows = false;
};
struct AutostartAdapter {
  std::function<AutostartState()> status;         // raises when the task cannot be queried
  std::function<ConsentAnswer()> reread_consent;  // drops the cached answer and reads it again
  std::function<void()> record_consent_off;       // records start_with_windows false; raises on failure
  std::function<std::pair<bool, std::string>()> remove_task;  // (ok, message); records the opt-out
  std::function<bool()> record_optout;                        // answers whether the opt-out is recorded
};

struct RunOptions {
  bool dry_run = false;            // preview only: change nothing
  bool include_autostart = false;  // also remove the system's own logon task
  std::string reason = "user";
  std::optional<ApplicationAdapter> application;  // none in the headless worker
  ConfigRestored on_config_restored;
  std::optional<AutostartAdapter> autostart;  // none: the logon task is not looked at
  // Runs the collection under the game-preset lock (the dashboard's run). It
  // is taken inside the two try-only locks and the modules' change locks, whose
  // bounded wait no higher lock may be held across; none: no such lock.
  std::function<void(const std::function<void()>& body)> hold_game_presets;
};

// Runs restore everything. An error that escapes the collection reaches the
// caller, after both locks are released.
RestoreResult run(const RunOptions& options);
// run() with dry_run set.
RestoreResult preview(RunOptions options);

// The activities of other subsystems that a restore stops or waits for. Each
// empty member is the least form of a subsystem that is not in this process:
// nothing to cancel or switch off, nothing running.
struct MemoryPreparationAnswer {
  bool ok = true;
  bool busy = false;
  std::optional<std::string> reason;
};
struct RestartSetupAnswer {
  bool ok = true;
  std::optional<std::string> message;
};
enum class Activity : std::uint8_t { idle, running, unknown };
struct Collaborators {
  std::function<void(const std::string& reason)> memory_cancel;
  std::function<MemoryPreparationAnswer()> memory_disable_for_restore;
  std::function<RestartSetupAnswer()> restart_disable_for_restore;
  std::function<void()> restart_note_external_restore;
  // Smart Optimize, the A/B test and the learning phase, those that exist, in that order.
  std::vector<std::function<Activity()>> optimizations;
  std::function<Activity()> game;  // the game mode engine, when it exists
};
// Replaces the collaborators (their subsystems, and tests); answers the previous ones.
Collaborators set_collaborators(Collaborators collaborators);

// The refusal while OPTIMIZE_LOCK is held elsewhere: a restore, an undo and a
// recovery choice all answer it.
inline constexpr const char* OPTIMIZE_BUSY =
    "Another optimization or restore is running. Try again when it finishes.";
// The refusal while the recovery coordinator lock is held elsewhere.
inline constexpr const char* RECOVERY_BUSY = "Recovery is already running. Try again when it finishes.";

// The refusal sentence of the busy check, or the empty text.
std::string busy_reason(const std::optional<ApplicationAdapter>& application);
// The journal:store row for an error opening the protected store.
RestoreItem store_problem(const std::exception_ptr& error);
// The result of `rows`; a non-empty `waiting` makes it a refusal with no rows.
RestoreResult result(const std::vector<RestoreItem>& rows, bool dry_run, const std::string& waiting = "",
                     const std::string& reason = "user");
// The summary sentences of a result's counts.
std::string summary(const core::Json& counts, bool dry_run, bool reboot, bool earlier);

// Writes `result` as compact JSON, atomically, as kReportName in the data
// folder, or to `path`, and answers the path written. Raises when the write fails.
std::string save_report(const RestoreResult& result, std::optional<std::string> path = std::nullopt);

// Replaces what run() runs (tests); an empty function puts the real restore
// back. Answers the previous one.
using Runner = std::function<RestoreResult(const RunOptions&)>;
Runner set_runner_for_testing(Runner runner);

}  // namespace tavrin::protect::restore_everything
