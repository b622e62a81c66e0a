// The GPU module ("gpu" in ALL_MODULES): hardware-accelerated GPU scheduling,
// the fullscreen-optimisation switches of the Game DVR configuration and GPU
// preemption, each an owned change of the journal owner "gpu" (prior recorded
// before the write, verified by reading it back, restored exactly from the
// journal). A step says "[OK]" only when its value was written and read back.
// The status names the registered adapters (it never guesses which one
// renders) and reads two values, telling a value, an absent one and an
// unreadable one apart. No state in memory; no lock of its own (the journal's
// lock serialises each write and each restore).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "core/registry_value.h"
#include "core/registry_write.h"

namespace tavrin::gpu::gpu_module {

using core::Json;

inline constexpr const char* kOwner = "gpu";
inline constexpr const char* kModuleKey = "gpu";

inline constexpr const char* kGraphicsDrivers = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
inline constexpr const char* kScheduler = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Scheduler";
inline constexpr const char* kGameConfigStore = "System\\GameConfigStore";
inline constexpr const char* kNvTweak = "SOFTWARE\\NVIDIA Corporation\\Global\\NVTweak";

inline constexpr const char* kMultipleGpus = "Multiple GPUs; rendering adapter not identified";

// GPU_TARGETS: journal key -> registry value, in order: hags, fullscreen,
// fullscreen_user, nvidia (Ovrclk: never written by apply, restored when
// recorded), preemption.
const core::change_journal::RegistryCatalog& GPU_TARGETS();

// The owner of the module's journaled changes, over registry_resources(GPU_TARGETS()).
core::change_journal::ChangeOwner& owner();

// The module's journaled writer: one change of the GPU_TARGETS row whose hive,
// path and value name match (a target outside the table is refused with
// "Registry target has no recovery definition"). Applied when the change
// succeeded (also when the value already held the target), rejected
// otherwise with the journal's message as its reason.
core::WriteOutcome set_registry_verified(platform::RootKey hive, const std::string& path,
                                         const std::string& name, const core::RegistryValue& value,
                                         std::uint32_t type = platform::reg::type_dword);

class GPUModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  // {"gpu_name", "driver_version", "vram_gb", "hags_enabled",
  //  "fullscreen_opt_disabled", "inventory", "adapter_selection_required"}.
  // Reads only; an unreadable value answers null.
  Json status() override;
  // `settings` the option flags hags, no_fullscreen_opt, texture_filter,
  // disable_gpu_preempt (a missing key takes its default, a value counts by
  // its truth); null counts as empty.
  core::StepReport apply(const Json& settings) override;
  // The four option flags above.
  std::optional<std::vector<std::string>> option_keys() const override;
  // Every recorded change, or only those of {"_operation": "<id>"}.
  core::StepReport restore(const Json& settings) override;
};

// Puts the one instance into ALL_MODULES under "gpu". Reads nothing.
void build_module();

}  // namespace tavrin::gpu::gpu_module
