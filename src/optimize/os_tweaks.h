// The OS tweaks module ("os" in ALL_MODULES): twelve Windows tweaks, each one
// entry of TWEAKS whose apply steps are written one by one as owned changes of
// the journal owner "os", whose read-back checks come from the same entry, and
// whose restore always goes through the journal, which puts back exactly the
// values recorded before the system's first change. Apply and status never
// raise: every failure becomes a tagged line and a state. The module holds no
// state of its own; it is safe to call from several request threads at once
// (the journal's lock serialises each record-and-write and each restore).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "optimize/os_tweak_steps.h"

namespace tavrin::optimize::os_tweaks {

inline constexpr const char* kOwner = "os";
inline constexpr const char* kModuleKey = "os";

// The journal key of HKCU\Control Panel\Desktop\UserPreferencesMask, which the
// visual effects tweak writes and the input module's pointer shadow row writes
// too: one of the two owners holds it at a time.
std::string visual_effects_mask_key();

struct Tweak {
  std::string id;
  std::string label;
  std::string desc;
  bool selected_by_default = true;
  std::vector<Step> apply;
  std::vector<Step> verify;  // extra checks: "reg" or "svc"
  std::vector<BcdCheck> verify_bcd;
};

// The twelve tweaks in table order, built once for the machine: command
// steps name the tools by their System32 paths as this machine resolves them.
const std::vector<Tweak>& tweaks();

// The resource catalog of owner "os": a resource for every apply step's key,
// and "bcd:debug" besides (28 keys), as the owner builds it.
core::change_journal::ResourceMap owned_resources();

// The owner of the module's journaled changes ("os"), over owned_resources().
core::change_journal::ChangeOwner& owner();

// Lets a caller see every resource the catalog hands out before the journal
// uses it (the whole-process crash test counts their reads and writes to
// choose where a process dies); the owner builds its resources again. Empty:
// none. Not for use while the module runs.
using ResourceHook = std::function<void(core::change_journal::ResourceMap&)>;
void set_resource_hook(ResourceHook hook);

// Every check record of one tweak: its registry steps, its extra checks, then
// its boot-option checks.
std::vector<Json> checks_for(const Tweak& tweak);

// Applies one apply step through the "os" journal. Never throws.
StepOutcome apply_step(const Step& step);

// (known ids, unknown names) of a selection: null selects the defaults; an
// object its keys whose values count as true; a list its elements; any other
// value itself. An explicitly empty selection selects nothing.
std::pair<std::vector<std::string>, std::vector<std::string>> select(const Json& settings);

class OSTweaksModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  Json status() override;
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  core::StepReport restore(const Json& settings) override;

  Json apply_detailed(const Json& settings = nullptr);
  Json restore_detailed(const Json& settings = nullptr);
  Json get_tweaks_info() const;
};

// The module's builder: puts the one instance into ALL_MODULES under "os".
// Starts nothing and reads nothing.
void build_module();

}  // namespace tavrin::optimize::os_tweaks
