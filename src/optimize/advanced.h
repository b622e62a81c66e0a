// The advanced module ("advanced" in ALL_MODULES): four opt-in registry
// settings with a real effect and an exact way back (processor power
// throttling off, multiplane overlay off, kernel code kept resident, a longer
// GPU driver time-out), each an owned change of the journal owner "advanced",
// verified by read-back and restored from the journal alone.
//
// Two options are refused in every case: turning virtualization-based
// security off and turning the processor's speculative-execution mitigations
// off weaken the PC's protection, so a request holding either changes
// nothing at all. Six further options (driver interrupt modes, DNS, power
// settings, NVIDIA power levels) are answered with a skip line: nothing here
// could put them back exactly, so they are not applied.
//
// A change is made only when the pristine baseline exists and covers every
// requested setting, so restore everything always has the pre-change value.
// The module keeps no state and takes no lock; the journal's lock serialises
// each write and each restore.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "core/registry_write.h"

namespace tavrin::optimize::advanced {

using core::Json;

inline constexpr const char* kOwner = "advanced";
inline constexpr const char* kModuleKey = "advanced";

// Older builds kept the identifiers they had changed in this file of the data
// folder ({"ids": [...]}). Nothing here writes or replays it; the recovery
// inventory lists a leftover one for review.
inline constexpr const char* LEGACY_OWNERSHIP_FILE = "advanced_owned_registry_ids.json";
// The identifiers that file may name (tweak-surface ids); others are ignored.
const std::vector<std::string>& restorable_advanced_ids();

// One owned setting: a REG_DWORD under HKEY_LOCAL_MACHINE.
struct OwnedSetting {
  std::string option;  // the key of the option record
  std::string id;      // the journal key (a tweak-surface id)
  std::string path;
  std::string name;
  std::uint32_t value = 0;
  std::string label;  // the step line's text
};
// In apply order: power_throttling_off, mpo_off, paging_executive, tdr_delay.
const std::vector<OwnedSetting>& owned_settings();

// The options that are never applied because they could not be restored
// exactly, in the order their skip lines appear.
struct DeferredTweak {
  std::string key;
  std::string label;
};
const std::vector<DeferredTweak>& deferred_tweaks();
bool is_deferred_setting_key(const std::string& key);

// The two options refused in every case.
inline constexpr const char* OPTION_VBS_OFF = "vbs_off";
inline constexpr const char* OPTION_MITIGATIONS_OFF = "mitigations_off";

inline constexpr const char* kWithheld =
    "[SKIPPED] Disabling VBS or CPU mitigations is withheld by the compatibility policy. No Advanced "
    "settings were applied.";
inline constexpr const char* kNoBaseline =
    "Tavrin could not confirm a complete pre-change baseline, so it did not apply Advanced registry "
    "optimizations.";
inline constexpr const char* kNotAnObject = "Advanced settings must be an object.";
inline constexpr const char* kNoRecord = core::change_journal::kNoRecordAnswer;

// The journal catalog of the owner: the tweak-surface rows of the four owned
// ids, in the surface's order, built once.
const core::change_journal::RegistryCatalog& owned_catalog();
// The owner of the module's journaled changes ("advanced").
core::change_journal::ChangeOwner& owner();

// Whether turning the mitigations off would pay off on this processor.
struct MitigationBenefit {
  std::string cpu_name;  // "" when unreadable
  bool beneficial = false;
  std::string reason;
};
// {"cpu_name", "beneficial", "reason"}
void to_json(Json& j, const MitigationBenefit& m);

// The verdict for a processor name (no machine access).
MitigationBenefit mitigation_benefit_for(const std::string& cpu_name);
// The processor's name with surrounding blanks stripped; "" when unreadable.
std::string get_cpu_name();
// The verdict for this PC's processor.
MitigationBenefit mitigation_benefit();

// What apply needs of the pristine baseline: that it exists, and that it
// holds a captured value for each of the given registry ids. The application
// hands in the baseline's own two questions; a module given none never
// confirms a baseline and so never writes.
struct BaselineCheck {
  std::function<bool()> exists;
  std::function<bool(const std::vector<std::string>& ids)> has_registry_ids;
};

class AdvancedModule : public core::Module {
 public:
  explicit AdvancedModule(BaselineCheck baseline = {});

  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  // {"cpu_name", "mitigation_beneficial", "mitigation_reason", "vbs_disabled",
  //  "power_throttling_off", "mpo_off", "paging_executive_off", "tdr_delay"}.
  // Reads only; an unreadable value counts as its Windows default.
  Json status() override;
  // `settings` an option record (null counts as empty).
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  // Every owned change, or only those of {"_operation": "<id>"}.
  core::StepReport restore(const Json& settings) override;

  // The module's owned registry write: true when the value was written and
  // verified or already stood there; false when the journal refused, the
  // write did not verify, or the target is not one of the four settings.
  bool set_registry(platform::RootKey hive, const std::string& path, const std::string& name,
                    std::uint32_t value, std::uint32_t type = platform::reg::type_dword);

 private:
  bool baseline_covers(const std::vector<std::string>& ids) const;

  BaselineCheck baseline_;
};

// Puts the one instance into ALL_MODULES under "advanced". Reads nothing.
void build_module(BaselineCheck baseline);

}  // namespace tavrin::optimize::advanced
