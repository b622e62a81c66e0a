// The processor module ("cpu" in ALL_MODULES): the process timer request and
// the system-wide timer flag, two processor-scheduling registry values, three
// optional boot elements, and a RyzenAdj option that is always refused.
//
// Every registry change is an owned change of the journal owner "cpu"
// (catalog cpu_targets()), every boot change one of "cpu_bcd"; a restore
// replays both journals and releases the timer request. The module holds no
// state of its own apart from the timer request; apply and restore take no
// lock of their own (the journal's and the timer's serialise their parts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/requirement.h"

namespace tavrin::optimize::cpu_module {

using core::Json;

inline constexpr const char* kOwner = "cpu";
inline constexpr const char* kModuleKey = "cpu";

inline constexpr const char* PRIORITY_CONTROL_KEY = "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
inline constexpr const char* SESSION_MANAGER_KEY = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const char* THROTTLE_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerSettings\\54533251-82be-4824-96c1-47b60b740d00\\"
    "943c8cb6-6f93-4227-ad87-e9a3feec08d1";
inline constexpr std::uint32_t WIN32_PRIORITY_GAME = 38;
inline constexpr std::uint32_t kTimerRequest = 6000;  // 0.6 ms
inline constexpr const char* kDefaultRyzenAdj = "C:\\tools\\RyzenAdj\\ryzenadj.exe";
inline constexpr const char* kTimerReleased = "Released Tavrin timer request";
inline constexpr const char* kTimerNotReleased = "Timer request release did not verify";

// CPU_TARGETS: journal key -> (hive, path, value name) of owner "cpu":
// "priority", "global_timer", "throttle_attribute".
const core::change_journal::RegistryCatalog& cpu_targets();
// The owner of the module's registry changes ("cpu"), over CPU_TARGETS.
core::change_journal::ChangeOwner& owner();

// One result line: the state's tag, a blank and the label, then " — " and the
// reason when one is given and the state is not can_run.
std::string line(core::requirement::State state, std::string_view label, std::string_view reason = {});

class CPUModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  Json status() override;
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  core::StepReport restore(const Json& settings) override;

  core::StepReport trim_background_ram();
  // The module's owned registry write ("cpu" journal, catalog cpu_targets()).
  core::WriteOutcome set_registry_verified(platform::RootKey hive, const std::string& path,
                                           const std::string& name, const core::RegistryValue& value,
                                           std::uint32_t reg_type = platform::reg::type_dword);
  std::string cpu_vendor();  // "AMD", "Intel" or "Unknown"
  std::string ryzenadj_path();
  Json ryzenadj_availability();
};

// The module's builder: puts the one instance into ALL_MODULES under "cpu".
void build_module();

}  // namespace tavrin::optimize::cpu_module
