// The checkup's one fix of its own: while the Power Saver plan is active the
// listing attaches a short-lived, single-use proposal to the recommendation
// "power_plan.power_saver_active"; applying it with the proposal's id and an
// explicit confirmation switches the active plan to Balanced through the
// power module as an owned change operation, whose id is written to the
// administrator-protected recovery store (checkup_fix_operations.json)
// before anything changes; undo puts back exactly that operation through the
// undo of restore everything. Only the active plan changes; no performance
// gain is claimed.
//
// Lock order in apply, outermost first: OPTIMIZE_LOCK (tried), the power
// module's change lock (the same outermost level), the admission lock, the module lock (re-entrant, the rank
// of the per-feature operation locks), then inside the power module the change journal's lock and the file
// commit lock. Undo holds the module lock only while it reads the record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "optimize/all_modules.h"

namespace tavrin::diag::checkup_fixes {

using core::Json;

inline constexpr std::string_view FIXABLE_FINDING = "power_plan.power_saver_active";
inline constexpr std::string_view OPERATIONS_FILE = "checkup_fix_operations.json";
inline constexpr std::size_t OPERATIONS_MAX_BYTES = 1048576;
inline constexpr double PROPOSAL_TTL_S = 300.0;

inline constexpr const char* kProposalRequired =
    "A current Checkup proposal and explicit confirmation are required.";
inline constexpr const char* kBusy = "Finish the current optimization first.";
inline constexpr const char* kExpired = "Run Checkup again; this proposal has expired or changed.";
inline constexpr const char* kNotAdmitted = "New changes are not available. Restore remains available.";
inline constexpr const char* kGameOrMeasurement =
    "Close games and finish measurements before applying this change.";
inline constexpr const char* kPlanChanged = "The active plan changed since the scan. Run Checkup again.";
inline constexpr const char* kNotVerified = "The Balanced plan could not be verified.";
inline constexpr const char* kPutBack = "The change was put back: ";
inline constexpr const char* kFixed = "Balanced is now active. No performance improvement has been measured.";
inline constexpr const char* kConfirmUndo = "Confirm the saved Checkup change before undoing it.";
inline constexpr const char* kUndoInvalid = "The saved Checkup change is invalid.";
inline constexpr const char* kNotIssued = "This operation was not issued by Checkup.";
inline constexpr const char* kRecordTooLarge = "Checkup recovery record is too large.";
inline constexpr const char* kRecordInvalid = "Checkup recovery record is invalid.";
inline constexpr const char* kNote =
    "Only the active plan changes. No power-plan sub-settings or game processes are changed. Balanced can "
    "use more "
    "battery than Power Saver; no FPS improvement is assumed.";

// The running application as the fix asks it: each answer must be exactly
// what a quiet machine gives (detection ready, no game, no benchmark); an
// empty probe, nothing, or a probe that raises counts as not quiet.
struct Application {
  std::function<std::optional<bool>()> detection_ready;
  std::function<std::optional<bool>()> game_active;
  std::function<std::optional<bool>()> benchmark_busy;
};

// A deep copy of a RecommendationList with the proposal attached as `fix`
// where it applies; every earlier proposal is discarded first.
Json offer(const Json& document);

// {ok true, state "fixed", verified true, operation, message} or {ok false,
// message}. Raises when the recovery record or the pristine baseline fails
// (steps before anything changes), or when a put-back cannot be confirmed.
Json apply(std::string_view finding_id, const Json& body, const optimize::ModuleTable& modules,
           const Application& application);

// The RestoreResult of the undo of the one operation, with `state` "undone"
// when its `ok` is true; or {ok false, message}.
Json undo(std::string_view finding_id, const Json& body, const optimize::ModuleTable& modules,
          const Application& application);

// The checkup record {schema 1, operations {id: finding}} as stored; raises.
Json read_record();

void reset_for_testing();

}  // namespace tavrin::diag::checkup_fixes
