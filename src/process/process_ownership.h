// Owned process changes: the order of persistence and native action for every
// temporary change the system makes to another process (suspensions of the
// owners "game_mode" and "benchmark_pause"; priority class and affinity of the
// owners "game_settings" and "probalance"), and how such a change is undone
// after a normal end, a failure or a crash.
//
// A receipt (suspend_store) is saved before every native change and before
// every native undo, and its phase advances only once the native result is
// known. "prepared" and "resuming" mark exactly the gaps in which a crash
// leaves the native state in doubt; such receipts are never resolved by
// guessing: they are removed by themselves only when the target has gone or
// its pid was reused, and otherwise wait for an explicit confirmation. An
// "applied" receipt of an earlier run that has ended is undone at the next
// start.
//
// Whether a target may be touched at all is decided before: the callers hand
// in callbacks that pass admission, work on one held handle and say whether an
// operating-system call was made (NativeResult). One re-entrant lock per
// coordinator serialises every operation with its callbacks; it is always the
// outer lock. Nothing is touched before the first operation.
//
// Every change and every undo goes through the journaled-change helper: the
// coordinator's owner "process_ownership" has the receipt resources
// "suspension" and "setting", whose steps (capture, save the receipt, check
// again, the native call, read back, settle) the helper runs in that order;
// the receipt, not a journal row, is their record.
//
// A change made inside a running change operation (core/change_journal)
// joins that operation's batch: its receipt names the operation as
// `change_operation`, the operation lists it among its verified changes once
// it is in force, and `restore_operation` undoes it with the rest of the batch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_results.h"
#include "core/change_owner.h"
#include "observe/live_process.h"
#include "process/suspend_store.h"

namespace tavrin::process::process_ownership {

using Json = nlohmann::ordered_json;
using observe::IdentityState;

// What a native callback reports. Its own type, so a plain truth value can
// never stand for a verified change.
enum class NativeResult : std::uint8_t {
  verified,       // the call reported success
  not_attempted,  // provably no operating-system call was made
  uncertain,      // anything else: the change may or may not have happened
};
std::string_view to_string(NativeResult result);
// A held-handle answer: verified when ok (and attempted is not false), not
// attempted when not ok and attempted is false, else uncertain.
NativeResult from_live(const observe::LiveActionResult& result);

// How an operation ended. Code decides on this, never on the reason's text.
enum class OwnershipState : std::uint8_t {
  applied,                // the change is in force and recorded
  complete,               // nothing remains: undone, moot or never recorded
  skipped,                // nothing was changed or recorded
  superseded,             // an outside change is preserved
  recovery_pending,       // a receipt remains and can be retried
  confirmation_required,  // a receipt remains that only a confirmation may act on
  cleanup_pending,        // the undo is done; the receipt is not yet removed
};
std::string_view to_string(OwnershipState state);

// Three answers of `paused`: certainly not suspended, suspended and recorded,
// or not known.
enum class Paused : std::uint8_t { no, yes, unknown };

struct OwnershipResult {
  bool ok = false;
  OwnershipState state = OwnershipState::recovery_pending;
  std::string reason;
  std::optional<std::string> operation_id;  // the receipt key
  Json record;                              // the receipt as last known, or null
  std::optional<Paused> paused;             // pause only
  std::optional<bool> resumed;              // resume only

  // False exactly for complete, skipped and superseded.
  bool pending() const;
  Json to_json() const;
};

// The step report of an owned change, rendered through the outcome texts.
core::StepReport step_report(const OwnershipResult& result);

// The answer of `pending` and `settings_pending`.
struct PendingAnswer {
  bool ok = false;
  std::vector<Json> pending;  // PendingReceiptRow projections
  std::optional<std::size_t> remaining;
  std::string reason;  // on failure
  // settings_pending only:
  std::vector<Json> superseded;
  std::int64_t retired_count = 0;           // stored count plus retired rows still stored
  std::int64_t archived_retired_count = 0;  // stored count

  Json to_json(bool settings = false) const;
};

// The answer of `recover` and `recover_settings`.
struct RecoveryAnswer {
  bool ok = false;
  std::size_t resumed = 0;  // recover only
  std::optional<std::size_t> remaining;
  std::vector<Json> pending;
  std::vector<OwnershipResult> results;
};

// The callbacks callers supply.
using NativeCall = std::function<NativeResult(const Json& receipt)>;
using IdentityCheck = std::function<IdentityState(const Json& identity)>;
// The live value of the receipt's `property`; raises when it cannot be read.
using ReadSetting = std::function<Json(const Json& receipt)>;
// Whether the receipt's process is suspended now; nullopt when that cannot be told.
using SuspendedCheck = std::function<std::optional<bool>(const Json& receipt)>;
// Writes `value`; the receipt carries `write_from`, the value the live setting
// must still have, compared on the held handle before the write.
using WriteSetting = std::function<NativeResult(const Json& receipt, const Json& value)>;

// The only values a setting can record, write or compare: a Windows priority
// class, or a non-empty list of processor indices 0..65535 (sorted, distinct).
// std::invalid_argument "Unsupported or unreadable process setting" otherwise.
Json setting_value(std::string_view property, const Json& value);

// The receipt key: its operation_id, else its legacy_receipt_id, else "legacy:"
// and the SHA-256 of its sorted JSON text.
std::string receipt_key(const Json& row);

struct ResumeOptions {
  bool confirmed = false;
  std::optional<Json> confirmed_identity;
  std::optional<Json> origin;
  std::optional<Json> expected_revision;
};

class ProcessOwnership {
 public:
  // The stores are the two phase files; tests hand in stores of their own.
  ProcessOwnership();
  ProcessOwnership(suspend_store::OperationStore suspensions, suspend_store::OperationStore settings);

  OwnershipResult pause(const Json& identity, const std::string& owner, const NativeCall& suspend,
                        const NativeCall& resume, const Json& origin, const Json& metadata = Json::object());
  OwnershipResult resume(const std::string& operation_id, const IdentityCheck& identity_state,
                         const NativeCall& resume, const ResumeOptions& options = {});
  PendingAnswer pending();
  OwnershipResult retire_legacy(const std::string& operation_id, const IdentityCheck& legacy_state,
                                bool confirmed = false);
  // With `suspended` (whether a receipt's live process is suspended now:
  // true, false, or nullopt when that cannot be told), a "prepared" pause of a
  // run that has ended (or of this one) is settled without a confirmation: its
  // process, the same one, still suspended is resumed once and the receipt
  // closed; running, the receipt is closed (its suspend never took effect);
  // gone, the receipt is closed. Anything that cannot be told waits for review.
  RecoveryAnswer recover(const IdentityCheck& identity_state, const NativeCall& resume,
                         const std::set<std::string>& confirmed_operations = {},
                         const std::optional<std::string>& owner = std::nullopt,
                         const SuspendedCheck& suspended = {});

  OwnershipResult change_setting(const Json& identity, const std::string& property, const Json& value,
                                 const ReadSetting& read, const WriteSetting& write, const Json& origin,
                                 const std::string& owner = "game_settings");
  OwnershipResult restore_setting(const std::string& operation_id, const IdentityCheck& identity_state,
                                  const ReadSetting& read, const WriteSetting& write, bool confirmed = false,
                                  const std::optional<Json>& expected_revision = std::nullopt);
  PendingAnswer settings_pending();
  RecoveryAnswer recover_settings(const IdentityCheck& identity_state, const ReadSetting& read,
                                  const WriteSetting& write,
                                  const std::set<std::string>& confirmed_operations = {});

  // Undoes every change made inside the change operation `operation` (its
  // receipts carry the operation as `change_operation`): its settings put
  // back newest first, then its pauses resumed. `ok` when none is left
  // pending; `remaining` counts those that are. Never raises.
  RecoveryAnswer restore_operation(const std::string& operation, const IdentityCheck& identity_state,
                                   const NativeCall& resume, const ReadSetting& read,
                                   const WriteSetting& write);

  // The validity test of `kind` ("suspension" or "setting"); false for any other.
  static bool valid_receipt(std::string_view kind, const Json& row);

 private:
  Json new_receipt(const Json& identity, const std::string& owner, const Json& origin,
                   const std::string& kind, const Json& fields) const;
  OwnershipResult failed_change(suspend_store::OperationStore& store, const Json& receipt, bool native_called,
                                bool existed, const std::string& error);
  OwnershipResult cleanup(suspend_store::OperationStore& store, const Json& row);
  OwnershipResult resume_locked(const std::string& operation_id, const IdentityCheck& identity_state,
                                const NativeCall& resume, const ResumeOptions& options);
  OwnershipResult supersede(const Json& row, bool ok, const std::string& reason);
  PendingAnswer read_pending(suspend_store::OperationStore& store, const std::set<std::string>& live);
  std::optional<OwnershipResult> settle_prepared(const Json& row, const IdentityCheck& identity_state,
                                                 const NativeCall& resume, const SuspendedCheck& suspended);
  void forget(const std::string& id);

  // The steps of the receipt resources "suspension" and "setting" of the
  // coordinator's owner: every pause, resume, setting change and restore is
  // made through it.
  core::change_journal::ReceiptMap receipt_steps();
  core::change_journal::ReceiptSteps suspension_change();
  core::change_journal::ReceiptSteps suspension_restore();
  core::change_journal::ReceiptSteps setting_change();
  core::change_journal::ReceiptSteps setting_restore();

  std::recursive_mutex mu_;
  core::change_journal::ChangeOwner owner_;
  suspend_store::OperationStore suspensions_;
  suspend_store::OperationStore settings_;
  std::map<std::string, Json> completed_;
  std::set<std::string> live_applied_;
  std::set<std::string> live_settings_;
  std::set<std::string> recovery_requested_;
};

// The one coordinator of the process; it reads nothing until first used.
extern ProcessOwnership COORDINATOR;

// Callbacks over the held-handle operations of live targets: suspend and the
// setting write admitted, resume owned (without admission).
NativeCall live_suspend(const observe::LiveOperations& ops);
NativeCall live_resume(const observe::LiveOperations& ops);
IdentityCheck live_identity_state(const observe::LiveOperations& ops);
ReadSetting live_read(const observe::LiveOperations& ops);
WriteSetting live_write(const observe::LiveOperations& ops);
// The program's own exact identity, the origin of its receipts.
Json own_origin(const observe::LiveOperations& ops);

}  // namespace tavrin::process::process_ownership
