// The shared vocabulary of measured trials: whether a reading is a usable
// measurement, whether an action really applied and verified, whether a
// restoration is confirmed, and OwnedTrial, one treatment whose changes are
// recorded in a change operation of its own so that exactly those changes
// can be undone.
//
// The failures are kinds, told apart by type, never by message text. A
// handler for InvalidTrial also takes DeferredTrial (and the evidence
// context's ContextChanged), so callers test DeferredTrial and
// RecoveryFailed first. The module keeps no state and starts no thread.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "capture/invalid_trial.h"
#include "core/action_results.h"
#include "core/change_journal.h"
#include "core/module.h"

namespace tavrin::learn::experiment {

using core::Json;

inline constexpr const char* kInvalidMeasurement =
    "The selected metric did not produce a valid positive measurement.";
inline constexpr const char* kNotApplied = "The action was not fully applied and verified.";
inline constexpr const char* kUnknownReceipt = "Unknown action receipt.";
inline constexpr const char* kRecoveryPrefix = "Restoration could not be confirmed; further trials stopped: ";
inline constexpr const char* kUnrecognizedTreatment = "Unrecognized treatment result";
inline constexpr const char* kNothingVerified = "No verified setting changed; this is not a treatment sample";
inline constexpr const char* kTrialRestored = "This trial was restored and verified";

// A reading or an action result that cannot count as a trial sample.
using InvalidTrial = capture::InvalidTrial;

// Why a valid action gives no fresh measurement in this run.
enum class Deferral { already_applied, needs_restart };
// "already_applied", "needs_restart".
std::string_view to_string(Deferral outcome);

// A valid action that cannot produce a fresh measurement in this run.
class DeferredTrial : public InvalidTrial {
 public:
  DeferredTrial(const std::string& message, Deferral outcome) : InvalidTrial(message), outcome_(outcome) {}
  Deferral outcome() const { return outcome_; }

 private:
  Deferral outcome_;
};

// A restoration could not be confirmed: every driver stops its further trials.
// Not an InvalidTrial; the failure it replaced is its cause.
class RecoveryFailed : public std::runtime_error {
 public:
  RecoveryFailed(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Calls `score_fn` once and answers its value as a real when it is an integer or
// real (not a truth value), finite and above zero; else raises InvalidTrial. A
// failure of the score function itself passes through with its kind.
double measure(const std::function<Json()>& score_fn);

// (after - before) / before * 100, both values checked as `measure` checks.
double percent_delta(const Json& before, const Json& after);

// The result unchanged when it counts as fully applied and verified, else
// InvalidTrial with its message (kNotApplied when that is empty).
// A record (an ActionOutcome, or a JSON object with its fields): `ok` and
// `verified` exactly true, none of `reboot_required`, `partial`, `pending` set.
const core::ActionOutcome& require_success(const core::ActionOutcome& result);
// A report: its flag true and its message free of every pending phrase
// ("reboot required", "[skipped]", "not verified", ...), so a report that
// mixes "[OK]" lines with a "[SKIPPED]" one is refused.
const core::StepReport& require_success(const core::StepReport& result);
// A JSON object is judged as a record; anything else is kUnknownReceipt.
const Json& require_success(const Json& result);

// A report whose change stands: its flag true and its outcome applied or
// already at the requested value (a step that found the setting in place
// counts), read from the outcome and never from the text; else InvalidTrial
// with its message. For re-applying changes already measured, where nothing
// is compared against the step.
const core::StepReport& require_in_place(const core::StepReport& result);

// One treatment that a caller applies and restores: an OwnedTrial, or a
// composite of several.
class Trial {
 public:
  virtual ~Trial() = default;
  virtual core::ActionOutcome apply(const Json& settings) = 0;
  virtual core::StepReport restore() = 0;
};

// One module's treatment in a change operation of its own, which nothing else
// appends to. Used by one thread; applied at most once.
class OwnedTrial : public Trial {
 public:
  // Raises JournalError when the random source gives no operation id.
  OwnedTrial(core::Module& module, std::string module_id);

  core::Module& module() const { return module_; }
  const std::string& module_id() const { return module_id_; }
  const core::change_journal::ChangeOperation& operation() const { return operation_; }

  // Applies `settings` with the trial's operation current (the previous one is
  // back on every exit) and answers the outcome. Raises InvalidTrial when the
  // outcome is not ok, DeferredTrial already_applied when no receipt verified
  // (tested first) and needs_restart when a restart is required. What was
  // written stays in place and recorded: the caller restores the trial.
  core::ActionOutcome apply(const Json& settings) override;

  // Undoes exactly this operation's receipts through the module's restore
  // {"_operation": id}: (true, "[OK] This trial was restored and verified"), or
  // RecoveryFailed with the module's message. A failure inside the module's
  // restore passes through; `experiment::restore` turns it into RecoveryFailed.
  core::StepReport restore() override;

 private:
  core::Module& module_;
  std::string module_id_;
  core::change_journal::ChangeOperation operation_;
};

// Calls the target's restore and judges the answer with require_success; any
// failure becomes RecoveryFailed kRecoveryPrefix + its text, with the failure
// as its cause. A whole module is restored with no settings (everything it
// recorded).
core::StepReport restore(Trial& target);
core::StepReport restore(core::Module& target);
// The same over any restore that answers a report.
core::StepReport restore(const std::function<core::StepReport()>& restore_fn);

}  // namespace tavrin::learn::experiment
