// The power module ("power" in ALL_MODULES): switches the active Windows power
// plan (for Ultimate Performance it reuses an existing scheme and creates a
// copy only when none exists), sets four AC values of the active plan, and
// puts all of it back exactly.
//
// Every plan switch and AC value is an owned change of the journal owner
// "power". A scheme the module creates is recorded in the protected record
// "power_revert.json" before the creation command runs, and only schemes
// listed there are ever deleted, whatever a user's own scheme is called.
// Everything is read and written through powercfg (System32, no shell, 30 s);
// the status reads the registry. The module holds no lock of its own: the
// journal's lock serialises each record-and-write and each restore.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "optimize/powercfg_output.h"

namespace tavrin::optimize::power_module {

using core::Json;

inline constexpr const char* kOwner = "power";
inline constexpr const char* kModuleKey = "power";
inline constexpr const char* kRevertFile = "power_revert.json";
inline constexpr const char* kActivePlanKey = "active_plan";
inline constexpr const char* ULTIMATE_GUID = "e9a42b02-d5df-448d-aa00-03f14749eb61";
inline constexpr const char* POWER_SCHEMES_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

inline constexpr const char* ULTIMATE_X3D_NOTE =
    "Ultimate Performance is not used on this PC: it has a dual-CCD X3D processor, or the processor could "
    "not be "
    "identified. The current power plan is kept; Balanced is recommended for dual-CCD X3D processors.";

// POWER_PLANS: the Windows built-in schemes, in the order of `available_plans`.
struct PowerPlan {
  std::string key;
  std::string guid;
  std::string label;  // PLAN_LABELS
};
const std::vector<PowerPlan>& POWER_PLANS();
const PowerPlan* find_plan(const std::string& key);

// SUB_SETTINGS: the AC values apply writes, in this order.
struct SubSetting {
  std::string key;
  std::string subgroup;  // powercfg alias or GUID
  std::string setting;
  std::string label;
  std::int64_t target = 0;
  std::int64_t windows_default = 0;  // for reference only: a restore puts back the recorded prior
  bool default_on = false;
  std::optional<std::string> unit;
  std::map<std::int64_t, std::string> enum_words;  // index -> word
};
const std::vector<SubSetting>& SUB_SETTINGS();
const SubSetting* find_sub_setting(const std::string& key);

// "not readable", the index's word, or the number followed by the unit.
std::string fmt(const SubSetting& spec, const std::optional<std::int64_t>& value);

// PLAN_ADMISSION ("tavrin_power_plan_admission"): an optional admission
// callable of this thread, absent by default. Every switch of the active plan
// hands it to the journal as the final precondition; it gets the active
// scheme's GUID as read at that moment and answers whether the switch is still
// admitted. It runs under the journal's lock, so it must not wait for a lock a
// journal holder may hold.
using PlanAdmission = std::function<bool(const std::string& active_guid)>;
const PlanAdmission* plan_admission();
// Sets `admission` as this thread's PLAN_ADMISSION for its lifetime and puts
// the previous one back on every path out.
class [[nodiscard]] PlanAdmissionScope {
 public:
  explicit PlanAdmissionScope(PlanAdmission admission);
  ~PlanAdmissionScope();
  PlanAdmissionScope(const PlanAdmissionScope&) = delete;
  PlanAdmissionScope& operator=(const PlanAdmissionScope&) = delete;

 private:
  PlanAdmission admission_;
  const PlanAdmission* previous_;
};

// "powercfg /l" parsed; nothing when the run failed or printed nothing (an
// empty list is a listing without schemes).
std::optional<std::vector<Scheme>> list_schemes();
// The one active scheme's GUID; nothing for none, several or a failed listing.
std::optional<std::string> active_guid();

std::optional<std::int64_t> read_ac_value(const std::string& subgroup, const std::string& setting,
                                          const std::string& scheme = "SCHEME_CURRENT");
std::pair<bool, std::string> powercfg_ac_setting(const std::string& subgroup, const std::string& setting,
                                                 std::int64_t value,
                                                 const std::string& scheme = "SCHEME_CURRENT");

// True unless the CPU profile says exactly false for `dual_ccd_x3d`.
bool ultimate_refused();

// The resources of a "power" journal: "active_plan" always, and one for each
// given "ac:<GUID>:<SUB_SETTINGS key>" key.
core::change_journal::ResourceMap power_resources(
    const std::optional<std::set<std::string>>& keys = std::nullopt);
// The owner of the module's journaled changes ("power"): "active_plan" in its
// map, each AC value's resource made for the key that names it.
core::change_journal::ChangeOwner& owner();

// power_revert.json: a missing file is the empty record; a damaged or
// unprotected one raises.
Json load_record();
bool save_record(const Json& record);

class PowerModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  Json status() override;
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  core::StepReport restore(const Json& settings) override;

  // Each answers its step: its line, flag and outcome.
  core::StepReport enable_ultimate_performance();
  std::string get_active_plan();
  core::StepReport activate_plan(const std::string& guid);
  core::StepReport apply_sub_setting(const SubSetting& spec);
};

// The module's builder: puts the one instance into ALL_MODULES under "power".
void build_module();

}  // namespace tavrin::optimize::power_module
