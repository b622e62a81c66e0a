// The recovery status inventory: a read-only count of what the protected
// recovery store still holds, for the settings page. It says which owners
// still have saved changes, how many of them were never verified by a
// read-back, which receipts of owned process changes wait for review, and
// which records cannot be read. It never restores anything, takes no lock but
// the process coordinator's short one (the journals replace their files
// atomically, so a read sees the old or the new document) and never raises.
#pragma once

#include <string>
#include <vector>

#include "core/json_text.h"

namespace tavrin::protect::recovery_status {

using core::Json;

// The owners inventoried, in this order; other journal files are not listed.
const std::vector<std::string>& OWNERS();

inline constexpr const char* kPowerRecord = "power_revert.json";
// The receipts of owned process changes, named as restore everything's
// "While Tavrin runs" rows name them.
inline constexpr const char* kSuspensionsSection = "suspended_processes";
inline constexpr const char* kSuspensionsLabel = "Suspended processes";
inline constexpr const char* kSettingsSection = "process_settings";
inline constexpr const char* kSettingsLabel = "Process settings";
inline constexpr const char* kMessage =
    "Saved changes remain available to restore. Unverified records need review; saved changes alone do not "
    "imply a failed recovery.";
inline constexpr const char* kUnreadablePrefix = "Recovery inventory could not be read: ";

struct RecoveryInventory {
  bool ok = false;
  // {"section", "label", "owned_changes", "unverified_changes", "state": "saved_changes"},
  // {"section": "power", "label", ..., "state": "creation_intents"} or
  // {"section", "label", "state": "unreadable", "reason"}. The label is the
  // section's heading in restore everything's rows (the plan copy's label for
  // the power plan record), so the dashboard names it as a restore does.
  std::vector<Json> sections;
  bool needs_review = false;
  std::string message;
};
Json to_json(const RecoveryInventory& inventory);

RecoveryInventory snapshot();

}  // namespace tavrin::protect::recovery_status
