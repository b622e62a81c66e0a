#include "optimize/advanced.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/action_results.h"
#include "core/elevation.h"
#include "core/json_values.h"
#include "core/text.h"
#include "observe/cpu_topology.h"
#include "optimize/all_modules.h"
#include "optimize/tweak_scan.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::optimize::advanced {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
using core::RegistryValue;
constexpr pf::RootKey HKLM = pf::RootKey::local_machine;

namespace {

constexpr const char* kDeviceGuard = "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// "\bi[3579]-\d{4,5}": the model part ("i7-8700") of an Intel Core name, or nothing.
std::optional<std::string> intel_model(const std::string& n) {
  for (std::size_t i = 0; i + 2 < n.size(); ++i) {
    if (n[i] != 'i' || (i > 0 && is_word(n[i - 1]))) continue;
    const char d = n[i + 1];
    if ((d != '3' && d != '5' && d != '7' && d != '9') || n[i + 2] != '-') continue;
    std::size_t j = i + 3;
    while (j < n.size() && is_digit(n[j]) && j - (i + 3) < 5) ++j;
    if (j - (i + 3) >= 4) return n.substr(i, j - i);
  }
  return std::nullopt;
}

// "ryzen\s+\d\s+(\d{4})": the four-digit Ryzen model, or nothing.
std::optional<int> ryzen_model(const std::string& n) {
  for (std::size_t at = n.find("ryzen"); at != std::string::npos; at = n.find("ryzen", at + 1)) {
    std::size_t j = at + 5;
    const std::size_t first_blank = j;
    while (j < n.size() && is_space(n[j])) ++j;
    if (j == first_blank || j >= n.size() || !is_digit(n[j])) continue;
    ++j;
    const std::size_t second_blank = j;
    while (j < n.size() && is_space(n[j])) ++j;
    if (j == second_blank || j + 4 > n.size()) continue;
    if (!std::all_of(n.begin() + static_cast<std::ptrdiff_t>(j),
                     n.begin() + static_cast<std::ptrdiff_t>(j + 4), is_digit))
      continue;
    return std::stoi(n.substr(j, 4));
  }
  return std::nullopt;
}

bool requested(const Json& settings, const std::string& key) {
  auto it = settings.find(key);
  return it != settings.end() && core::truthy(*it);
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// The status reads: a value equal to `want`, an unreadable one counting as `fallback`.
bool reads_as(const std::string& path, const std::string& name, std::int64_t want, std::int64_t fallback) {
  return core::registry_values_equal(RegistryValue(want), core::get_registry(HKLM, path, name, fallback));
}

}  // namespace

const std::vector<std::string>& restorable_advanced_ids() {
  static const std::vector<std::string> ids = {"vbs",
                                               "hvci",
                                               "cpu_mitigations",
                                               "cpu_mitigations_mask",
                                               "power_throttling_off",
                                               "mpo_off",
                                               "disable_paging_executive",
                                               "tdr_delay"};
  return ids;
}

const std::vector<OwnedSetting>& owned_settings() {
  static const std::vector<OwnedSetting> s = {
      {"power_throttling_off", "power_throttling_off",
       "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling", "PowerThrottlingOff", 1,
       "Power Throttling disabled"},
      {"mpo_off", "mpo_off", "SOFTWARE\\Microsoft\\Windows\\Dwm", "OverlayTestMode", 5,
       "MPO (Multiplane Overlay) disabled (restart DWM)"},
      {"paging_executive", "disable_paging_executive",
       "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", "DisablePagingExecutive", 1,
       "Paging Executive disabled (kernel stays in RAM)"},
      {"tdr_delay", "tdr_delay", "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", "TdrDelay", 10,
       "GPU TdrDelay increased"},
  };
  return s;
}

const std::vector<DeferredTweak>& deferred_tweaks() {
  static const std::vector<DeferredTweak> d = {
      {"gpu_msi", "GPU MSI mode"},
      {"dns_cloudflare", "custom DNS"},
      {"core_parking_off", "CPU core parking"},
      {"nvidia_max_perf", "NVIDIA maximum-performance mode"},
      {"msi_all_devices", "all-device MSI mode"},
      {"disable_idle", "CPU idle-state changes"},
  };
  return d;
}

bool is_deferred_setting_key(const std::string& key) {
  const auto& d = deferred_tweaks();
  return std::any_of(d.begin(), d.end(), [&](const DeferredTweak& t) { return t.key == key; });
}

const cj::RegistryCatalog& owned_catalog() {
  static const cj::RegistryCatalog catalog = [] {
    cj::RegistryCatalog c;
    for (const tweak_scan::TweakSurfaceEntry& row : tweak_scan::TWEAK_SURFACE) {
      const auto& s = owned_settings();
      if (std::any_of(s.begin(), s.end(), [&](const OwnedSetting& o) { return o.id == row.id; }))
        c.emplace_back(row.id, cj::RegistryTarget{row.hive, row.path, row.name});
    }
    return c;
  }();
  return catalog;
}

cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      kOwner, [] { return cj::registry_resources(owned_catalog()); },
      cj::OwnerOptions().with_catalog(owned_catalog()).answer_no_record());
  return o;
}

void to_json(Json& j, const MitigationBenefit& m) {
  j = Json{{"cpu_name", m.cpu_name}, {"beneficial", m.beneficial}, {"reason", m.reason}};
}

MitigationBenefit mitigation_benefit_for(const std::string& cpu_name) {
  MitigationBenefit m;
  m.cpu_name = cpu_name;
  const std::string n = core::text::lower(cpu_name);
  if (n.find("intel") != std::string::npos) {
    if (auto model = intel_model(n)) {
      // The generation as the processor profile reads it: "1065" is the 10th, "13900" the 13th.
      const int gen = observe::cpu_topology::intel_generation(*model).value_or(0);
      m.beneficial = gen >= 2 && gen <= 8;
      m.reason = m.beneficial
                     ? "Intel " + std::to_string(gen) +
                           "th-gen Core: large mitigation penalty, no hardware fix \u2192 big benefit."
                     : "Intel " + std::to_string(gen) +
                           "th-gen Core: hardware mitigations present \u2192 little benefit, not "
                           "recommended.";
      return m;
    }
  }
  if (n.find("amd") != std::string::npos) {
    if (auto model = ryzen_model(n)) {
      const int series = *model / 1000;
      m.beneficial = series == 1 || series == 2;
      m.reason = m.beneficial
                     ? "AMD Zen/Zen+ (Ryzen 1000/2000): measurable Spectre penalty \u2192 benefit."
                     : "AMD Zen2+ (Ryzen 3000+): hardware mitigations present \u2192 not recommended.";
      return m;
    }
  }
  m.beneficial = false;
  m.reason = "CPU not on the whitelist \u2014 disabling mitigations is not recommended for this chip.";
  return m;
}

std::string get_cpu_name() {
  try {
    return core::text::trim(observe::cpu_topology::read_processor_name().value_or(""));
  } catch (const std::exception&) {
    return "";
  }
}

MitigationBenefit mitigation_benefit() { return mitigation_benefit_for(get_cpu_name()); }

// ---- The module -------------------------------------------------------------------------------------

AdvancedModule::AdvancedModule(BaselineCheck baseline) : baseline_(std::move(baseline)) {}

std::string AdvancedModule::name() const { return "Advanced Optimizations"; }
std::string AdvancedModule::description() const {
  return "High-impact optimizations + CPU-gated mitigation control";
}
std::string AdvancedModule::icon() const { return ""; }

bool AdvancedModule::baseline_covers(const std::vector<std::string>& ids) const {
  if (!baseline_.exists || !baseline_.has_registry_ids) return false;
  try {
    return baseline_.exists() && baseline_.has_registry_ids(ids);
  } catch (const std::exception&) {
    return false;
  }
}

bool AdvancedModule::set_registry(pf::RootKey hive, const std::string& path, const std::string& name,
                                  std::uint32_t value, std::uint32_t type) {
  // A record that cannot be opened is a rejected write: nothing was written.
  return owner().registry_write(hive, path, name, RegistryValue(value), type).applied();
}

Json AdvancedModule::status() {
  const MitigationBenefit m = mitigation_benefit();
  const auto& s = owned_settings();
  auto owned = [&](const char* id) -> const OwnedSetting& {
    return *std::find_if(s.begin(), s.end(), [&](const OwnedSetting& o) { return o.id == id; });
  };
  const OwnedSetting& throttling = owned("power_throttling_off");
  const OwnedSetting& mpo = owned("mpo_off");
  const OwnedSetting& paging = owned("disable_paging_executive");
  const OwnedSetting& tdr = owned("tdr_delay");
  return Json{{"cpu_name", m.cpu_name},
              {"mitigation_beneficial", m.beneficial},
              {"mitigation_reason", m.reason},
              {"vbs_disabled", reads_as(kDeviceGuard, "EnableVirtualizationBasedSecurity", 0, 1)},
              {"power_throttling_off", reads_as(throttling.path, throttling.name, 1, 0)},
              {"mpo_off", reads_as(mpo.path, mpo.name, 5, 0)},
              {"paging_executive_off", reads_as(paging.path, paging.name, 1, 0)},
              {"tdr_delay", tweak_scan::registry_json(core::get_registry(HKLM, tdr.path, tdr.name, 2))}};
}

core::StepReport AdvancedModule::apply(const Json& input) {
  const Json settings = input.is_null() ? Json::object() : input;
  if (!settings.is_object()) return {false, kNotAnObject};
  core::AdminCheck admin = core::require_admin("Applying advanced optimizations");
  if (!admin.ok) return {false, admin.message};
  if (requested(settings, OPTION_VBS_OFF) || requested(settings, OPTION_MITIGATIONS_OFF))
    return {false, kWithheld};

  std::vector<const DeferredTweak*> deferred;
  for (const DeferredTweak& t : deferred_tweaks())
    if (requested(settings, t.key)) deferred.push_back(&t);

  std::vector<const OwnedSetting*> chosen;
  std::vector<std::string> claimed;
  for (const OwnedSetting& o : owned_settings()) {
    if (!requested(settings, o.option)) continue;
    chosen.push_back(&o);
    claimed.push_back(o.id);
  }
  if (!claimed.empty() && !baseline_covers(claimed)) return {false, kNoBaseline};

  std::vector<std::string> lines;
  bool failed = false, any_ok = false;
  for (const OwnedSetting* o : chosen) {
    const bool done = set_registry(HKLM, o->path, o->name, o->value);
    lines.push_back(core::tagged(done ? core::Outcome::applied : core::Outcome::failed, o->label));
    failed = failed || !done;
    any_ok = any_ok || done;
  }
  for (const DeferredTweak* t : deferred)
    lines.push_back(core::tagged(
        core::Outcome::skipped,
        t->label + " \u2014 this build cannot yet restore this setting to its exact pre-Tavrin state, so it "
                   "was not applied. Every other requested optimization above was processed normally."));
  return {!failed && (any_ok || deferred.empty()), join(lines)};
}

std::optional<std::vector<std::string>> AdvancedModule::option_keys() const {
  std::vector<std::string> keys = {OPTION_VBS_OFF, OPTION_MITIGATIONS_OFF};
  for (const DeferredTweak& t : deferred_tweaks()) keys.push_back(t.key);
  for (const OwnedSetting& o : owned_settings()) keys.push_back(o.option);
  return keys;
}

core::StepReport AdvancedModule::restore(const Json& settings) { return owner().restore(settings); }

void build_module(BaselineCheck baseline) {
  ALL_MODULES.add(kModuleKey, std::make_shared<AdvancedModule>(std::move(baseline)));
}

}  // namespace tavrin::optimize::advanced
