// The one-time restart setup: four Windows settings that help games, changed
// once with the user's consent and proved afterwards. One of them (Memory
// Integrity) takes effect only after a full restart of Windows.
//
// `RestartSetup` decides which actions run, has the exact original of every
// setting saved durably before anything is written, drives the writes
// through its adapter, and proves afterwards, by reading each setting back
// and asking whether Windows runs with it, that the settings are active; a
// needed restart is proved by a boot identity that differs from the one taken
// when the setup began. After the journal has put the originals back it
// records that and checks the originals the same way.
//
// The coordinator does no input or output of its own and never restores a
// setting: its record's storage, the boot identity and every Windows action
// come from its owner and the adapter. Every value it stores, compares or
// hands out goes through one canonical JSON form (sorted keys, no blanks, no
// NaN, at most 65536 bytes), so everything handed in or out is a fresh copy.
// No operation raises: every answer is a SetupView.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/lock_order.h"

namespace tavrin::protect::restart_setup {

using core::Json;

// The four fixed actions, always in this order, and the label every answer carries.
extern const std::vector<std::string> ACTION_IDS;
extern const std::vector<std::pair<std::string, std::string>> ACTION_LABELS;
extern const std::vector<std::string> PHASES;
extern const std::vector<std::string> ROW_STATES;

inline constexpr std::size_t kMaxCanonicalBytes = 65536;
inline constexpr std::size_t kMaxBootIdentity = 128;

// Why an operation ended as it did, or why a row stands as it does. Code
// decides on these; text() renders each in the one place it is worded.
enum class Reason : std::uint8_t {
  none,
  not_authorized,         // "Setup was not authorized or has already been started"
  bad_selection,          // "Choose only fixed setup actions, without duplicates"
  baseline_required,      // "A qualified pre-change baseline is required"
  boot_unavailable,       // "A reliable boot identity is unavailable"
  policy_unavailable,     // "Action policy is unavailable"
  original_unreadable,    // "Exact original is unreadable: <id>"
  reboot_policy_changed,  // "Action restart policy changed before apply"
  not_saved,              // "Setup intent was not durably saved and verified"
  too_large,              // "Setup record exceeds its size limit"
  invalid_record,         // "Invalid setup record"
  invalid_operation,      // "Invalid setup operation"
  boot_missing,           // "Setup boot identity is missing"
  invalid_action,         // "Invalid setup action"
  target_mismatch,        // "Setup target no longer matches its fixed action"
  stored_unreadable,      // "Setup original is unreadable"
  stored_missing,         // "Setup original is missing"
  restart_unverified,     // "A full Windows restart has not been verified"
  bad_choice,             // "Choose Restart now or Later"
  no_restart_request,     // "No new restart request is available"
  restart_unconfirmed,    // "Restart request was not confirmed; restart Windows manually"
  evidence_unavailable,   // "Comparable qualified before/after evidence is unavailable"
  bad_preference,         // "Setup preference must be true or false"
  restore_unverified,     // "Exact restoration has not been verified"
  adapter_error,          // the error's own text
  // Row reasons.
  changed_outside,      // "Setting changed outside this setup"
  policy_changed,       // "Policy changed"
  apply_unverified,     // "Apply not verified"
  stopped_before,       // "Setup stopped before this action was applied"
  activation_verified,  // "Activation verified"
  state_unverified,     // "Target or active Windows state could not be verified"
};

// The sentence of `reason` ("" for none; the detail alone for adapter_error;
// original_unreadable followed by the detail).
std::string text(Reason reason, std::string_view detail = {});

// The answer of every operation: `data` is the record's copy with labels, ok,
// preference_saved, restart_required, can_restart, can_verify, measured and,
// when the operation gave one, reason; `outcome` is that reason as data.
struct SetupView {
  Json data;
  Reason outcome = Reason::none;
};

// The UTF-8 characters of `s` (a byte that starts no character counts as one).
std::size_t characters(std::string_view s);

// The canonical text of `value`: sorted keys, "," and ":", UTF-8, NaN and
// infinities refused ("Setup record exceeds its size limit" past 65536 bytes).
// Raises SetupError.
std::string canonical(const Json& value);
// A fresh deep copy through the canonical form; raises SetupError.
Json canonical_copy(const Json& value);
// Equal canonical forms (false when either cannot be written).
bool same(const Json& a, const Json& b);

// What an operation stopped on: the reason and its detail.
class SetupError : public std::runtime_error {
 public:
  explicit SetupError(Reason reason, std::string_view detail = {})
      : std::runtime_error(text(reason, detail)), reason(reason) {}
  Reason reason;
};

// The Windows side: the six operations the coordinator calls. Answers are
// plain JSON, checked by the coordinator; any of them may raise.
class SetupAdapter {
 public:
  virtual ~SetupAdapter() = default;
  // {allowed: bool, reboot: bool, reason?: text, context?: object}.
  virtual Json policy(const std::string& id) = 0;
  // The exact current state of the action's setting(s), or null when unreadable.
  virtual Json capture(const std::string& id) = 0;
  // The fixed target of the action, without reading anything.
  virtual Json target(const std::string& id) = 0;
  // {ok, message} after writing the target through the journal.
  virtual Json apply(const std::string& id) = 0;
  // Exactly true only when the setting stands at `target` and Windows runs with it.
  virtual Json active(const std::string& id, const Json& target, const Json& context) = 0;
  // {ok, message} after asking Windows to restart.
  virtual Json request_restart() = 0;
};

// The record's storage, kept by the coordinator's owner.
struct SetupStore {
  // The stored record, or null when nothing is stored; raises when it cannot be read.
  std::function<Json()> load;
  // Stores the record durably and atomically; true only when it did.
  std::function<bool(const Json& record)> save;
  // The identity of the current Windows boot, which only a full restart changes.
  std::function<std::optional<std::string>()> boot_identity;
};

// The default record (nothing stored) and the fallback record (shown when the
// stored one cannot be used).
Json default_record();
Json fallback_record();

struct BeginOptions {
  Json consent = false;
  Json baseline = nullptr;
};

// The coordinator's re-entrant lock: after OPTIMIZE_LOCK, before the admission lock.
using SetupLock = core::RankedRecursiveMutex<core::LockRank::restart_setup>;

class RestartSetup {
 public:
  RestartSetup(SetupAdapter& adapter, SetupStore store);

  SetupView status();
  // `selected_ids` defaults to every action in order.
  SetupView begin(const Json& selected_ids, const BeginOptions& options);
  SetupView begin(const BeginOptions& options);
  SetupView verify_after_restart();
  SetupView choose_restart(const Json& choice);
  SetupView record_measurement(const Json& evidence);
  SetupView set_enabled(const Json& enabled);
  SetupView disable();
  SetupView mark_restored();

  // The record as stored, checked by the record rules (the default record
  // when nothing is stored). Raises SetupError.
  Json read_record();

 private:
  template <class Body>
  SetupView guarded(Body&& body, bool status = false);
  void save(const Json& record);
  std::string boot_now();
  Json policy_of(const std::string& id);
  SetupView settings_check(Json& record);
  SetupView view(const Json& record, Reason reason = Reason::none, std::string_view detail = {},
                 bool preference_saved = false);

  SetupAdapter& adapter_;
  SetupStore store_;
  SetupLock lock_{"_lock of RestartSetup"};
};

// The record rules alone, given the adapter's fixed targets by action id
// (the fuzz target and the coordinator share them). Raises SetupError;
// answers the checked canonical copy.
Json check_record(const Json& stored, const std::function<Json(const std::string& id)>& target_of);

}  // namespace tavrin::protect::restart_setup
