// What Smart Optimize may change, in plain words, for the dialog that asks
// the player to confirm before a run. Built from the action catalog's
// AB_JOBS, the groups the run actually tests, so the dialog can never list a
// group or a setting that is not tested; a setting without a plain line here
// is a failure rather than an unnamed line. Read only: it reads the
// processor profile and nothing else, and never shows a frame-rate number or
// a promise.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "learn/action_catalog.h"

namespace tavrin::learn::optimize_preview {

using core::Json;

// The plain name of each group.
extern const std::map<std::string, std::string> GROUPS;

// The plain line of each (group, setting).
extern const std::map<std::pair<std::string, std::string>, std::string> CHANGES;

// The line that replaces the plan switch when the switch will be refused.
inline constexpr const char* PLAN_KEPT_X3D =
    "Keep the current power plan: Ultimate Performance is not used on dual-CCD X3D processors or when the "
    "processor could not be identified (Balanced is recommended for dual-CCD X3D)";

// The notes shown under the groups, in order.
extern const std::vector<std::string> NOTES;

inline constexpr const char* TITLE = "Optimize this PC?";

// A catalog setting without a plain line; the API answers it as an
// unexpected error.
class MissingKey : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// The plain name of a group, or the key itself when it has none.
std::string group_name(const std::string& group);

// The group row {id, label, changes} of one catalog row; `x3d_refused` says
// the plan switch will be refused on this processor. Throws MissingKey when a
// setting of the row has no line.
Json describe_job(const action_catalog::AbJob& job, bool x3d_refused = false);

// What a run would meet now: whether it measures by the idle check (no game
// with the in-game frame audit), the keys of the optimization modules this
// build has, and how long one idle reading takes on this PC.
struct RunShape {
  bool idle = true;
  std::set<std::string> modules;
  double idle_reading_s = 1.25;
};
// The shape of a run started now: the frame audit's state, ALL_MODULES and
// the idle probe's frames on this PC at 240 Hz.
RunShape current_shape();

// Why a run leaves a group out, in the words the result uses beside its
// reason, or nothing when the run measures it (or, for the graphics group,
// applies it after the measurements): the module its changes go through is
// not part of this build, or, in an idle run, the idle check cannot see it.
std::optional<std::string> left_out_why(const action_catalog::AbJob& job, const RunShape& shape);
// The why of a missing module: "This version of Tavrin has no graphics
// module, so it changes none of these settings."
std::string missing_module_why(const std::string& module);

// How long a run takes, from the readings it makes: the noise calibration,
// the starting level, each measured group's readings and the final check.
struct Estimate {
  int measured_groups = 0;
  int readings = 0;
  double reading_s = 0;
  double seconds = 0;
};
Estimate estimate(int measured_groups, const RunShape& shape);

// The preview document {ok, title, groups, notes, estimate}: each group with
// `measured` and `left_out` (left_out_why, or null) beside its row, and the
// estimate of the groups it measures with its sentence. `cpu` is a processor
// profile record (observe/cpu_topology.h to_json); it is read when omitted,
// and an unreadable profile counts as an empty record. The plan switch counts
// as refused unless the profile's `dual_ccd_x3d` is exactly false. `shape` is
// current_shape() when omitted.
Json preview(const std::optional<Json>& cpu = std::nullopt,
             const std::optional<RunShape>& shape = std::nullopt);

// Replaces the catalog the preview lists (nullptr: AB_JOBS) and answers the
// previous one; for tests of a catalog row without a plain line.
const std::vector<action_catalog::AbJob>* set_catalog(const std::vector<action_catalog::AbJob>* jobs);

}  // namespace tavrin::learn::optimize_preview
