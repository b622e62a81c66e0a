// System Restore points: one made before the system applies a batch of
// changes, so that the user can roll the whole PC back.
//
// Two Windows settings can stand in the way, and each is an owned change of
// the journal owner "restore_point", recorded before it is made:
// - System Protection of the system drive is turned on only when it is off and
//   a later switch-off cannot touch another drive. It stays on afterwards
//   (turning it off deletes the drive's restore points, the new one too); only
//   restore everything replays the record and turns it back off.
// - The creation-frequency limit is lifted to 0 just before the checkpoint and
//   put back right after it; a row left by an interrupted run is put back by
//   the next attempt or by restore everything.
// A setting that cannot be read is never changed; the checkpoint is attempted
// anyway and the message says what was skipped. No lock of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"

namespace tavrin::optimize::restore_point {

using core::Json;

inline constexpr const char* OWNER = "restore_point";
inline constexpr const char* PROTECTION = "system_protection";
inline constexpr const char* FREQUENCY = "creation_frequency";
inline constexpr const char* PROTECTION_OFF_WARNING =
    "Turning System Protection back off makes Windows delete this drive's restore points, including the one "
    "Tavrin made.";
inline constexpr const char* kDefaultDescription = "Tavrin optimization";

inline constexpr const char* FREQUENCY_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore";
inline constexpr const char* FREQUENCY_VALUE = "SystemRestorePointCreationFrequency";
inline constexpr const char* CLIENTS_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SPP\\Clients";
inline constexpr const char* CLIENTS_VALUE = "{09F7EDC5-294E-4180-AF6A-FB0E6A0E9513}";

// LABELS: journal key -> label of its record.
const std::map<std::string, std::string>& LABELS();

// The system drive ("C:"), the drive of the System32 folder as Windows reports
// it, upper-cased; nothing when it is not one letter and a colon.
std::optional<std::string> system_drive();

struct ProtectedVolumes {
  std::string drive;
  bool system_protected = false;
  std::vector<std::string> others;  // the other protected entries, sorted
};
// The protected-volume list read; nothing when it is unreadable or holds an
// entry of unknown shape (an unknown form is unreadable, never "off").
std::optional<ProtectedVolumes> protected_volumes();

// {"drive", "protection": "on"|"off"}, or nothing when unreadable.
std::optional<Json> read_protection();
// Turns System Protection of the system drive on or off; raises with the
// reason on refusal or failure.
void write_protection(const Json& target);

core::change_journal::ResourceMap owned_resources();
// The owner of the records ("restore_point"), over owned_resources().
core::change_journal::ChangeOwner& owner();
std::unique_ptr<core::change_journal::Journal> journal();

// Whether restoring this record turns System Protection back off.
bool turns_protection_off(const std::string& key, const Json& prior);

// Makes a restore point. Never throws. The records belong to no caller's
// change operation: the thread's operation is cleared for the call.
core::StepReport create(const std::string& description = kDefaultDescription);

}  // namespace tavrin::optimize::restore_point
