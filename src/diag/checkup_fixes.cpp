/*
 * Offers one repair for a checkup finding, switching the active power plan from Power Saver to
 * Balanced, and takes it back on request. `offer` attaches a random, short-lived id to the
 * matching recommendation; `apply` spends that id, rechecks the machine's state, records the
 * operation and runs it as a trial that is restored if it fails. `undo` accepts only operations
 * found in that record and hands them to the restore code. Proposals live in memory, so they end
 * with the process, while the operations record is a file and outlasts it.
 */
#include "diag/checkup_fixes.h"

#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/changegate.h"
#include "core/elevation.h"
#include "core/lock_order.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "diag/machine_checks.h"
#include "learn/experiment.h"
#include "optimize/power_module.h"
#include "protect/pristine.h"
#include "protect/restore_undo.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::checkup_fixes {

namespace {

namespace pf = platform;
namespace pm = optimize::power_module;

// Guards the proposal table and the read-modify-write of the operations record. `apply` takes it
// last, after the optimize, power and admission locks.
core::RankedRecursiveMutex<core::LockRank::feature_operation> MODULE_LOCK("checkup_fixes module lock");

// Proposal id -> deadline on the monotonic clock (ns); guarded by MODULE_LOCK.
std::map<std::string, std::int64_t>& proposals() {
  static std::map<std::string, std::int64_t> table;
  return table;
}

std::int64_t monotonic_ns() { return pf::clock().monotonic_ns(); }

Json refused(std::string message) { return Json{{"ok", false}, {"message", std::move(message)}}; }

// The active plan's key as the power-plan check reads it ("" when unreadable).
std::string active_plan() {
  // Each call runs the check again, so callers compare a fresh reading. An unreadable plan gives
  // "", which matches neither "power_saver" nor "balanced" and so fails either comparison.
  const DiagnosticCheckResult r = check_power_plan();
  const Json plan = r.detail.is_object() ? r.detail.value("active_plan", Json()) : Json();
  return plan.is_string() ? plan.get<std::string>() : std::string();
}

// A missing probe, an empty answer or an exception gives false whichever value is wanted, so an
// unknown state never counts as "no game is running".
bool exactly(const std::function<std::optional<bool>()>& probe, bool want) {
  if (!probe) return false;
  try {
    const std::optional<bool> v = probe();
    return v.has_value() && *v == want;
  } catch (...) {
    return false;
  }
}

bool quiet(const Application& application) {
  return exactly(application.detection_ready, true) && exactly(application.game_active, false) &&
         exactly(application.benchmark_busy, false);
}

// Exactly two keys are accepted: {"fix_id": "x", "confirmed": true} passes, while an extra key or
// "confirmed": 1 does not. The id's own type is left to the callers.
bool exact_body(const Json& body, const char* id_key) {
  return body.is_object() && body.size() == 2 && body.contains(id_key) && body.contains("confirmed") &&
         body["confirmed"].is_boolean() && body["confirmed"].get<bool>();
}

std::string record_path() {
  return pf::winpath::join(core::recovery_store::directory(true), OPERATIONS_FILE);
}

void write_record(const Json& record) { core::recovery_store::atomic_protected_json(record_path(), record); }

std::string power_saver_guid() {
  const pm::PowerPlan* p = pm::find_plan("power_saver");
  return p ? core::text::lower(p->guid) : std::string();
}

}  // namespace

// Only a missing file reads as an empty record. Any other failure throws, so `apply` stops before
// it could replace an unreadable record with a nearly empty one.
Json read_record() {
  const std::string path = record_path();
  core::recovery_store::validate_file(path);
  auto attributes = pf::files().get_file_attributes(path);
  if (!attributes.ok()) {
    if (pf::err::not_found(attributes.error)) return Json{{"schema", 1}, {"operations", Json::object()}};
    throw std::runtime_error("Checkup recovery record is unreadable.");
  }
  std::string bytes;
  try {
    bytes = core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt,
                                                OPERATIONS_MAX_BYTES);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error(kRecordTooLarge);
  }
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = OPERATIONS_MAX_BYTES;
  // The tests run left to right, each key being checked for presence before it is read. The
  // integer test keeps a schema of 1.0 from passing as 1.
  if (!core::parse_json(bytes, doc, options).ok || !doc.is_object() || !doc.contains("schema") ||
      !doc["schema"].is_number_integer() || doc["schema"] != 1 || !doc.contains("operations") ||
      !doc["operations"].is_object())
    throw std::runtime_error(kRecordInvalid);
  return doc;
}

// Works on a copy and drops every earlier proposal first, even when the document has no
// recommendations, so only ids from the latest call can be applied.
Json offer(const Json& document) {
  Json copy = document;
  std::lock_guard lock(MODULE_LOCK);
  proposals().clear();
  if (!copy.is_object() || !copy.contains("recommendations") || !copy["recommendations"].is_array())
    return copy;
  for (Json& r : copy["recommendations"]) {
    if (!r.is_object() || r.value("finding_id", Json()) != FIXABLE_FINDING) continue;
    if (active_plan() != "power_saver") continue;
    const std::vector<std::uint8_t> bytes = pf::random().bytes(24);
    // Without the full 24 bytes the recommendation goes out with no fix. 24 bytes encode to 32
    // base64 characters with no remainder.
    if (bytes.size() != 24) continue;
    const std::string id = core::base64url_encode(std::string(bytes.begin(), bytes.end()));
    // Seconds become nanoseconds, so 2 s would add 2,000,000,000. The monotonic clock keeps
    // wall-clock changes from stretching or cutting the deadline.
    proposals()[id] = monotonic_ns() + static_cast<std::int64_t>(PROPOSAL_TTL_S * 1e9);
    r["fix"] = Json{
        {"id", id},
        {"changes", Json::array({Json{
                        {"setting", "Active power plan"}, {"now", "Power Saver"}, {"after", "Balanced"}}})},
        {"note", kNote}};
  }
  return copy;
}

Json apply(std::string_view finding_id, const Json& body, const optimize::ModuleTable& modules,
           const Application& application) {
  if (finding_id != FIXABLE_FINDING || !exact_body(body, "fix_id")) return refused(kProposalRequired);
  // This lock and the power lock are only tried, so a running change gives a busy answer; the
  // admission and module locks below are waited for.
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) return refused(kBusy);
  // The power module's change lock sits at the outermost level beside
  // OPTIMIZE_LOCK: taken here, before the admission lock, its apply below
  // takes it again as the holder.
  core::ModuleChangeGuard power_change(core::module_change_lock("power"));
  if (!power_change.owns_lock()) return refused(kBusy);
  std::lock_guard admission(core::changegate::LOCK);
  std::lock_guard lock(MODULE_LOCK);

  const Json& id = body["fix_id"];
  std::optional<std::int64_t> deadline;
  if (id.is_string()) {
    auto it = proposals().find(id.get<std::string>());
    if (it != proposals().end()) {
      deadline = it->second;
      // The id is spent before the deadline and the later checks, so a refusal for missing admin
      // rights or a running game also uses it up and a new offer is needed.
      proposals().erase(it);
    }
  }
  // A non-string or unknown id leaves the deadline empty and gets the same answer as an expired
  // one. A call at exactly the deadline still passes.
  if (!deadline || monotonic_ns() > *deadline) return refused(kExpired);
  const core::AdminCheck admin = core::require_admin("Switching the power plan");
  if (!admin.ok) return refused(admin.message);
  if (!core::changegate::new_mutations_allowed()) return refused(kNotAdmitted);
  if (!quiet(application)) return refused(kGameOrMeasurement);
  // The plan may have changed since the offer, so it is read again before anything is written.
  if (active_plan() != "power_saver") return refused(kPlanChanged);

  std::shared_ptr<core::Module> power = modules.find("power");
  if (!power) throw std::runtime_error("the power module is not available");
  learn::experiment::OwnedTrial trial(*power, "power");
  const std::string operation = trial.operation().id;
  // The operation is recorded before the plan is touched, so `undo` can recognise it even if the
  // process stops midway. Earlier entries are kept, and this one stays after a failed attempt.
  Json record = read_record();
  record["operations"][operation] = std::string(FIXABLE_FINDING);
  write_record(record);
  // A baseline captured earlier stands; only a PC left without one stops the fix.
  protect::pristine::capture_if_needed();
  if (!protect::pristine::exists()) throw std::runtime_error("the pristine baseline could not be captured");

  Json settings = Json{{"plan", "balanced"}};
  for (const pm::SubSetting& spec : pm::SUB_SETTINGS()) settings[spec.key] = false;
  const std::string saver = power_saver_guid();
  std::string failure;
  try {
    // Repeats the plan, admission and quiet conditions for the power module to ask during its
    // apply. The scope ends with the try block, before any restore below.
    pm::PlanAdmissionScope admission_scope([&](const std::string& active_guid) {
      return core::text::lower(active_guid) == saver && core::changegate::new_mutations_allowed() &&
             quiet(application);
    });
    learn::experiment::require_success(trial.apply(settings));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Success is judged by reading the plan back, not by the module's answer alone; an unreadable
  // plan counts as failure.
  if (failure.empty() && active_plan() != "balanced") failure = kNotVerified;
  if (!failure.empty()) {
    learn::experiment::restore(trial);  // raises RecoveryFailed when it cannot be confirmed
    return refused(kPutBack + failure);
  }
  return Json{
      {"ok", true}, {"state", "fixed"}, {"verified", true}, {"operation", operation}, {"message", kFixed}};
}

Json undo(std::string_view finding_id, const Json& body, const optimize::ModuleTable& modules,
          const Application& application) {
  if (finding_id != FIXABLE_FINDING || !exact_body(body, "operation")) return refused(kConfirmUndo);
  if (!body["operation"].is_string()) return refused(kUndoInvalid);
  const std::string operation = body["operation"].get<std::string>();
  {
    // The lock covers only the record lookup and is released before the undo runs.
    std::lock_guard lock(MODULE_LOCK);
    const Json record = read_record();
    const Json& ops = record["operations"];
    if (!ops.contains(operation) || ops[operation] != FIXABLE_FINDING) return refused(kNotIssued);
  }
  const Json changes = Json::array({Json{{"group", "Checkup"},
                                         {"module", "power"},
                                         {"operation", operation},
                                         {"settings", Json::array({Json{{"owner", "power"},
                                                                        {"key", "active_plan"},
                                                                        {"section", "Power"},
                                                                        {"label", "Active power plan"}}})}}});
  protect::restore_everything::ApplicationAdapter adapter;
  adapter.benchmark_slot_busy = [&application] {
    // A missing probe counts as not busy here, unlike in `quiet`, but a probe that cannot tell
    // counts as busy.
    if (!application.benchmark_busy) return false;
    const std::optional<bool> busy = application.benchmark_busy();
    return !busy.has_value() || *busy;
  };
  const protect::restore_everything::RestoreResult result =
      protect::restore_everything::undo_run(changes, modules, false, adapter);
  Json answer = protect::restore_everything::to_json(result);
  if (result.ok) answer["state"] = "undone";
  return answer;
}

// Forgets the proposals only; the operations record on disk stays.
void reset_for_testing() {
  std::lock_guard lock(MODULE_LOCK);
  proposals().clear();
}

}  // namespace tavrin::diag::checkup_fixes
