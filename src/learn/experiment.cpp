/*
 * Judges whether readings and action results can count in a measured trial, and runs one module's
 * change as a trial that can be undone. Readings go through one check before any percentage is
 * taken, and results are refused by throwing, so a value that comes back has passed. An owned
 * trial applies and restores under the same per-module lock, and its operation's id links the two
 * steps. The free `restore` overloads meet in the one taking a function, where refused reports and
 * thrown failures become a single kind of error.
 */
#include "learn/experiment.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "process/process_control_service.h"

namespace tavrin::learn::experiment {

namespace {

namespace cj = core::change_journal;

// Phrases of a report's text that leave its change pending or unconfirmed.
constexpr std::array<std::string_view, 12> kPendingPhrases = {
    "reboot required", "restart required", "needs reboot",
    "after reboot",    "reboot may",       "unverifiable",
    "unverified",      "not verified",     "reset to windows default",
    "[failed]",        "[skipped]",        "rejected"};

// A reading that counts: an integer or real (never a truth value), finite, above zero.
double positive_measurement(const Json& value) {
  if (!value.is_number() || value.is_boolean()) throw InvalidTrial(kInvalidMeasurement);
  const double v = value.get<double>();
  // Zero is refused along with negatives, NaN and infinity, so `percent_delta` can divide by its
  // first value.
  if (!std::isfinite(v) || v <= 0.0) throw InvalidTrial(kInvalidMeasurement);
  return v;
}

[[noreturn]] void refuse(const std::string& message) {
  throw InvalidTrial(message.empty() ? std::string(kNotApplied) : message);
}

// A missing key or a non-boolean value counts as not set, so a record need not carry the pending
// flags at all, whereas it must carry `ok` and `verified`.
bool flag_set(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string_view to_string(Deferral outcome) {
  return outcome == Deferral::already_applied ? "already_applied" : "needs_restart";
}

double measure(const std::function<Json()>& score_fn) { return positive_measurement(score_fn()); }

double percent_delta(const Json& before, const Json& after) {
  const double b = positive_measurement(before);
  const double a = positive_measurement(after);
  // The sign follows the raw number, not whether it is better: 50 to 60 gives 20.0, and 16 to 12
  // gives -25.0.
  return (a - b) / b * 100.0;
}

// The answer is a reference to the caller's own object, so a temporary passed in must not be used
// through it after the full expression ends.
const core::ActionOutcome& require_success(const core::ActionOutcome& result) {
  // An outcome has no `partial` or `pending` field: its state says it instead.
  const bool pending = result.reboot_required || result.state == core::ActionState::awaiting_restart ||
                       result.state == core::ActionState::unverified;
  if (!(result.ok && result.verified) || pending) refuse(result.message);
  return result;
}

const core::StepReport& require_success(const core::StepReport& result) {
  // The phrases are stored in lower case, so the text is lowered first; otherwise "[SKIPPED]"
  // would not match "[skipped]".
  const std::string low = core::text::lower(result.message);
  bool pending = result.outcome == core::Outcome::partial || result.outcome == core::Outcome::unverified;
  for (auto phrase : kPendingPhrases) pending = pending || low.find(phrase) != std::string::npos;
  if (!result.ok || pending) refuse(result.message);
  return result;
}

const core::StepReport& require_in_place(const core::StepReport& result) {
  if (!result.ok || !core::succeeded(result.outcome)) refuse(result.message);
  return result;
}

const Json& require_success(const Json& result) {
  if (!result.is_object()) throw InvalidTrial(kUnknownReceipt);
  const auto exactly_true = [&](const char* key) {
    const auto it = result.find(key);
    return it != result.end() && it->is_boolean() && it->get<bool>();
  };
  const bool success = exactly_true("ok") && exactly_true("verified");
  const bool pending =
      flag_set(result, "reboot_required") || flag_set(result, "partial") || flag_set(result, "pending");
  if (!success || pending) {
    const auto it = result.find("message");
    std::string message;
    // A message that is not a string is kept as its JSON text; a missing or null one stays empty
    // and `refuse` supplies the default sentence.
    if (it != result.end() && !it->is_null()) message = it->is_string() ? it->get<std::string>() : it->dump();
    refuse(message);
  }
  return result;
}

OwnedTrial::OwnedTrial(core::Module& module, std::string module_id)
    : module_(module), module_id_(std::move(module_id)), operation_(cj::ChangeOperation::fresh()) {}

core::ActionOutcome OwnedTrial::apply(const Json& settings) {
  core::StepReport report;
  {
    // No other change of this module runs meanwhile (a dashboard apply, a
    // restore everything): the trial's "before" is what stood.
    const core::ModuleChangeGuard change(core::module_change_lock(module_id_));
    if (!change.owns_lock()) refuse(core::kModuleChangeBusy);
    // Declared after the lock, so it is destroyed first: the previous operation is current again
    // before another change of this module can start.
    const cj::OperationScope scope(&operation_);
    report = module_.apply(settings);
  }
  // The module's own outcome decides a bad step; `describe` renders the rest.
  core::ActionOutcome outcome = core::describe(report);
  // A bad outcome tag overrules whatever `describe` concluded, so the next line refuses it.
  if (core::bad_tag(report.outcome)) outcome.ok = outcome.verified = false;
  if (!outcome.ok) refuse(outcome.message);
  bool verified = false;
  // One verified receipt is enough: with two receipts and one verified the trial goes on, while an
  // empty list defers it.
  for (const auto& receipt : operation_.receipts) verified = verified || receipt.verified;
  if (!verified) throw DeferredTrial(kNothingVerified, Deferral::already_applied);
  if (outcome.reboot_required) throw DeferredTrial(outcome.message, Deferral::needs_restart);
  return outcome;
}

core::StepReport OwnedTrial::restore() {
  core::StepReport report;
  {
    const core::ModuleChangeGuard change(core::module_change_lock(module_id_));
    if (!change.owns_lock()) throw RecoveryFailed(core::kModuleChangeBusy, nullptr);
    report = module_.restore(Json{{"_operation", operation_.id}});
  }
  // Owned process changes made inside the trial (pauses, priorities) are part
  // of its batch and go back with it.
  const std::optional<core::StepReport> processes =
      process::process_control::restore_operation_report(operation_.id);
  // The module's answer is judged only after the process changes were put back, so a failure it
  // reports does not leave those in place.
  const core::ActionOutcome outcome = core::describe(report);
  if (!outcome.ok || core::bad_tag(report.outcome)) {
    throw RecoveryFailed(report.message, nullptr);
  }
  if (processes && !processes->ok) throw RecoveryFailed(processes->message, nullptr);
  // A fixed sentence replaces the module's own text, so a pending phrase in that text cannot make
  // the free `restore` refuse a confirmed undo.
  return core::StepReport::line(core::Outcome::applied, kTrialRestored, true);
}

core::StepReport restore(const std::function<core::StepReport()>& restore_fn) {
  try {
    core::StepReport answer = restore_fn();
    // Checked inside the `try`, so a refused report is wrapped just like an exception from the
    // restore itself.
    require_success(answer);
    return answer;
  } catch (const std::exception& e) {
    throw RecoveryFailed(std::string(kRecoveryPrefix) + e.what(), std::current_exception());
  } catch (...) {
    throw RecoveryFailed(std::string(kRecoveryPrefix) + "unknown failure", std::current_exception());
  }
}

core::StepReport restore(Trial& target) {
  return restore([&target] { return target.restore(); });
}

core::StepReport restore(core::Module& target) {
  return restore([&target] { return target.restore(nullptr); });
}

}  // namespace tavrin::learn::experiment
