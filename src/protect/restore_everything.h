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
