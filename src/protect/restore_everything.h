// Restore everything: puts back every setting the system changed, from the
// journals, and reports what it did per setting. The dashboard's Settings and
// the uninstaller's headless command run the same restore.
//
// The restore itself (its inventory, the journal replay, the busy checks) joins
// the build with the protection subsystem; until then run() raises, so every
// caller reports an unfinished restore with its records kept, never a
// finished one. The result record and its report file are already the ones
// that subsystem writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

struct RunOptions {
  bool dry_run = false;            // preview only: change nothing
  bool include_autostart = false;  // also remove the system's own logon task
  std::string reason = "user";
};

// Runs restore everything. Raises when it cannot run at all; in this build it
// always raises std::runtime_error("restore everything is not part of this build").
RestoreResult run(const RunOptions& options);

// Writes `result` atomically as kReportName in the data folder, or to `path`,
// and answers the path written. Raises when the write fails.
std::string save_report(const RestoreResult& result, std::optional<std::string> path = std::nullopt);

// Replaces what run() runs (tests); an empty function puts the build's own
// back. Answers the previous one.
using Runner = std::function<RestoreResult(const RunOptions&)>;
Runner set_runner_for_testing(Runner runner);

}  // namespace tavrin::protect::restore_everything
