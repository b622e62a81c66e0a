/*
 * Builds the option switches into registry writes, and reads part of the result back for display.
 * An apply call first passes the administrator check, then sends each chosen value through
 * set_registry_verified to the shared owner, which journals it so that restore can undo it later.
 * The target table ties these together: a value must have a row there to be written, and the owner
 * draws its resources from the same table. Reading the status touches neither the owner nor the
 * journal.
 */
#include "gpu/gpu_module.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/action_results.h"
#include "core/elevation.h"
#include "core/json_values.h"
#include "observe/gpu_inventory.h"
#include "optimize/all_modules.h"
#include "tavrin/platform/registry.h"

namespace tavrin::gpu::gpu_module {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
using core::Outcome;
using core::RegistryValue;
constexpr pf::RootKey HKLM = pf::RootKey::local_machine;
constexpr pf::RootKey HKCU = pf::RootKey::current_user;

namespace {

constexpr const char* kAdminAction = "Applying GPU optimizations";
constexpr const char* kSummaryAction = "GPU optimizations";
constexpr const char* kHagsLine = "Hardware-Accelerated GPU Scheduling (needs reboot)";
constexpr const char* kFullscreenLine = "Fullscreen Optimizations Disabled";
constexpr const char* kPreemptionLine = "GPU Preemption Disabled (performance effect requires measurement)";
// The info lines keep two blanks after their tag.
constexpr const char* kTextureLine =
    " Texture filtering: set 'High Performance' in NVIDIA Control Panel / AMD Radeon Software";
constexpr const char* kPresentMonLine =
    " PresentMon is bundled with Tavrin for permitted frame-time measurements";

// A flag of the option record: a missing key takes its default, a value counts by its truth.
bool flag(const Json& settings, const char* key, bool fallback) {
  // The key must be looked up in a JSON object, which apply ensures beforehand. With fallback
  // true, an empty record gives true, while {"hags": false} gives false.
  auto it = settings.find(key);
  return it == settings.end() ? fallback : core::truthy(*it);
}

// "<tag> <label>", followed by " — <reason>" when the write was not applied.
std::string step_line(const core::WriteOutcome& w, const std::string& label) {
  // The reason is printed only for a write that was not applied, so set_registry_verified has to
  // leave it in place when it changes the state.
  if (w.applied()) return core::tagged(Outcome::applied, label);
  return core::tagged(Outcome::failed, label) + " \u2014 " + w.reason;
}

// The line break goes before each line except the first, so the text has no trailing break and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// A value read as equal to `want`: true or false when it exists, null when it
// is absent or unreadable.
Json equals_when_present(pf::RootKey hive, const char* path, const char* name, std::int64_t want) {
  // Three answers come out of one read. With want 2, a stored 2 gives true and a stored 1 gives
  // false, while a missing or unreadable value gives null, so that "not set" is not shown as
  // "off".
  const core::RegistryRead r = core::read_registry_tristate(hive, path, name);
  if (r.state != core::READ_VALUE) return nullptr;
  return core::registry_values_equal(RegistryValue(want), r.value);
}

}  // namespace

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid. A new registry write in apply needs a row here first, with the same hive, path and
// value name, or it is refused.
const cj::RegistryCatalog& GPU_TARGETS() {
  static const cj::RegistryCatalog catalog = {
      {"hags", {HKLM, kGraphicsDrivers, "HwSchMode"}},
      {"fullscreen", {HKCU, kGameConfigStore, "GameDVR_FSEBehaviorMode"}},
      {"fullscreen_user", {HKCU, kGameConfigStore, "GameDVR_HonorUserFSEBehaviorMode"}},
      {"nvidia", {HKCU, kNvTweak, "Ovrclk"}},
      {"preemption", {HKLM, kScheduler, "EnablePreemption"}},
  };
  return catalog;
}

// One owner serves both writes and restores, built on first use. It gets the table twice: as
// resources, produced by the callback when asked, and as the catalog in its options.
cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      kOwner, [] { return cj::registry_resources(GPU_TARGETS()); },
      cj::OwnerOptions().with_catalog(GPU_TARGETS()));
  return o;
}

core::WriteOutcome set_registry_verified(pf::RootKey hive, const std::string& path, const std::string& name,
                                         const RegistryValue& value, std::uint32_t type) {
  core::WriteOutcome w = owner().registry_write(hive, path, name, value, type);
  // A change that was written but not confirmed keeps its record; here it is
  // no success either, so it is answered as refused with the journal's words.
  if (w.unverifiable()) w.state = core::WriteState::rejected;
  return w;
}

std::string GPUModule::name() const { return "GPU Optimization"; }
std::string GPUModule::description() const {
  return "GPU scheduling, fullscreen optimizations and GPU preemption";
}
std::string GPUModule::icon() const { return ""; }

// Adapter details are filled in for exactly one adapter. With none the name stays "Unknown"; with
// several the name says so, and driver and memory stay null, because picking one would be a guess.
Json GPUModule::status() {
  Json inventory = observe::gpu_inventory::snapshot();
  // The contains test comes first because indexing a non-const JSON object with a missing key
  // would insert it. The list is copied, so it remains usable after the inventory is moved into
  // the answer below.
  const Json adapters = inventory.contains("adapters") && inventory["adapters"].is_array()
                            ? inventory["adapters"]
                            : Json::array();
  Json name = "Unknown";
  Json driver = nullptr;
  Json vram = nullptr;
  if (adapters.size() == 1) {
    const Json& a = adapters[0];
    // A field missing from the adapter's record becomes null here, not the "Unknown" used when
    // there is no adapter.
    name = a.value("name", Json(nullptr));
    driver = a.value("driver_version", Json(nullptr));
    vram = a.value("vram_gb", Json(nullptr));
  } else if (adapters.size() > 1) {
    name = kMultipleGpus;
  }
  return Json{
      {"gpu_name", name},
      {"driver_version", driver},
      {"vram_gb", vram},
      {"hags_enabled", equals_when_present(HKLM, kGraphicsDrivers, "HwSchMode", 2)},
      {"fullscreen_opt_disabled", equals_when_present(HKCU, kGameConfigStore, "GameDVR_FSEBehaviorMode", 2)},
      {"inventory", std::move(inventory)},
      {"adapter_selection_required", adapters.size() > 1}};
}

// Anything but an object counts as an empty record, so the defaults apply: three groups of writes
// are on and the texture hint is off. The administrator check precedes the first write, so a
// refusal leaves the registry untouched.
core::StepReport GPUModule::apply(const Json& input) {
  const Json settings = input.is_object() ? input : Json::object();
  core::AdminCheck admin = core::require_admin(kAdminAction);
  if (!admin.ok) return {false, admin.message};

  std::vector<std::string> lines;
  std::vector<core::WriteOutcome> writes;
  if (flag(settings, "hags", true)) {
    writes.push_back(set_registry_verified(HKLM, kGraphicsDrivers, "HwSchMode", 2));
    lines.push_back(step_line(writes.back(), kHagsLine));
  }
  if (flag(settings, "no_fullscreen_opt", true)) {
    // Both values are written even if the first fails, and both count in the final result, but
    // they share one report line. That line shows the first failure: if the first is applied and
    // the second refused, it carries the second's reason.
    core::WriteOutcome first = set_registry_verified(HKCU, kGameConfigStore, "GameDVR_FSEBehaviorMode", 2);
    core::WriteOutcome second =
        set_registry_verified(HKCU, kGameConfigStore, "GameDVR_HonorUserFSEBehaviorMode", 1);
    lines.push_back(step_line(first.applied() ? second : first, kFullscreenLine));
    // The outcomes are moved only after the line above has read them.
    writes.push_back(std::move(first));
    writes.push_back(std::move(second));
  }
  // This option only adds a hint to the report. It writes nothing and so cannot affect success.
  if (flag(settings, "texture_filter", false)) lines.push_back(core::tagged(Outcome::info, kTextureLine));
  lines.push_back(core::tagged(Outcome::info, kPresentMonLine));
  if (flag(settings, "disable_gpu_preempt", true)) {
    writes.push_back(set_registry_verified(HKLM, kScheduler, "EnablePreemption", 0));
    lines.push_back(step_line(writes.back(), kPreemptionLine));
  }
  // With all writing options off there is nothing to summarize, and the call succeeds with just
  // the info lines.
  if (writes.empty()) return {true, join(lines)};
  // Only the success flag is taken from the summary; the text shown is the per-step lines
  // collected above.
  return {core::summarize_writes(writes, kSummaryAction).ok, join(lines)};
}

// These names must match the keys that apply passes to flag, since a differently spelled key would
// silently fall back to its default.
std::optional<std::vector<std::string>> GPUModule::option_keys() const {
  return std::vector<std::string>{"hags", "no_fullscreen_opt", "texture_filter", "disable_gpu_preempt"};
}

core::StepReport GPUModule::restore(const Json& settings) { return owner().restore(settings); }

void build_module() { optimize::ALL_MODULES.add(kModuleKey, std::make_shared<GPUModule>()); }

}  // namespace tavrin::gpu::gpu_module
