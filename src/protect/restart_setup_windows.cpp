/*
 * Reads, changes and verifies a fixed set of Windows settings, each named by an action id, and
 * owns their journal entries. For one action, `policy` decides whether it may be changed,
 * `capture` reads and remembers the present value, `apply` asks `policy` again and writes through
 * the journal owner, and `active` later compares Windows with the target. `capture` has to run
 * before `apply`, because a write goes ahead only while the value still equals the remembered one.
 * Memory Integrity alone also passes the PowerShell security probe and the registry, service and
 * file guards. Inside the probes a refusal travels as a thrown `SetupRefused`; `policy` turns
 * those into a record with a reason.
 */
#include "protect/restart_setup_windows.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "game/launch_smoothness.h"
#include "optimize/os_tweak_steps.h"
#include "optimize/os_tweaks.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restart_setup_windows {

namespace pf = tavrin::platform;
namespace reg = tavrin::platform::reg;
namespace wp = tavrin::platform::winpath;
namespace fj = tavrin::core::feature_journal;
namespace rs = tavrin::protect::restart_setup;
namespace ls = tavrin::game::launch_smoothness;

// Keyed by action id, not by journal key. `register_feature_owner` looks up "game_mode" with `at`,
// which throws if that entry is removed or renamed.
const std::map<std::string, std::string> LABELS = {
    {"memory_integrity", "Memory Integrity off"},
    {"game_mode", "Windows Game Mode"},
    {"windowed_optimizations", "Optimizations for windowed games"},
    {"visual_effects", "Reduced desktop transparency"},
};

std::string_view text(Why why) {
  switch (why) {
    case Why::unknown_action:
      return "Unknown setup action.";
    case Why::not_admitted:
      return "Automatic setup is not currently enabled or admitted.";
    case Why::unsupported_build:
      return "This Windows version does not support this setting.";
    case Why::managed_policy:
      return "A managed or App Control security policy prevents this change.";
    case Why::dependent_protection:
      return "Another enabled security protection depends on Memory Integrity.";
    case Why::probe_failed:
      return "Windows security status could not be verified.";
    case Why::status_unavailable:
      return "Windows security status is unavailable.";
    case Why::status_incomplete:
      return "Windows security status is incomplete.";
    case Why::domain_unavailable:
      return "Device management status is unavailable.";
    case Why::inventory_incomplete:
      return "Windows protection inventory is incomplete.";
    case Why::status_inconsistent:
      return "Windows security status is inconsistent.";
    case Why::firmware_lock:
      return "A firmware or mandatory security setting requires Memory Integrity.";
    case Why::unknown_configuration:
      return "Memory Integrity has an unknown configuration.";
    case Why::policy_controls:
      return "A managed Windows security policy controls this setting.";
    case Why::joined:
      return "This device is joined to an organization.";
    case Why::enrolled:
      return "This device has a management enrollment.";
    case Why::kernel_stack:
      return "Kernel stack protection depends on Memory Integrity.";
    case Why::vanguard:
      return "Installed Riot Vanguard can require Memory Integrity enabled.";
    case Why::vanguard_unchecked:
      return "Vanguard installation could not be checked.";
    case Why::no_program_files:
      return "The trusted installation folder could not be located.";
    case Why::app_control:
      return "An App Control policy may require Memory Integrity.";
    case Why::unknown_value:
      return "A security policy has an unknown value.";
    case Why::subkeys_over_limit:
      return "Device management inventory exceeds its limit.";
    case Why::subkeys_unreadable:
      return "Device management inventory could not be read.";
    case Why::policies_over_limit:
      return "App Control policy inventory exceeds its limit.";
    case Why::policies_unreadable:
      return "App Control policy inventory could not be read.";
    case Why::admission_changed:
      return "Compatibility or setup admission changed.";
    case Why::cancelled:
      return "Automatic setup was cancelled.";
    case Why::requirement_appeared:
      return "A security requirement appeared before the write.";
    case Why::saved:
      return "Configuration saved and verified.";
    case Why::windowed_unreadable:
      return "Windowed-game settings could not be safely read.";
  }
  // Reached only by a value that none of the cases lists. With no default label, a compiler can
  // warn when a new `Why` is added without its text.
  return "";
}

namespace {

std::string folded(std::string_view s) { return core::text::lower(s); }

// The four registry values of the owner, by journal key.
const cj::RegistryCatalog& registry_catalog() {
  // Built on the first call, so it does not depend on the order in which statics of other files
  // are initialized. The keys must stay spelled as `keys_of` and the `shares` calls in `owner`
  // spell them. The windowed setting is missing here because it is one entry inside a text value
  // and gets its own resource in `owned_resources`.
  static const cj::RegistryCatalog c = {
      {"memory_integrity", {reg::hklm, kHvciKey, "Enabled"}},
      {"game_mode_auto", {reg::hkcu, kGameBarKey, "AutoGameModeEnabled"}},
      {"game_mode_allow", {reg::hkcu, kGameBarKey, "AllowAutoGameMode"}},
      {"visual_effects", {reg::hkcu, kPersonalizeKey, "EnableTransparency"}},
  };
  return c;
}

// The journal keys of an action, in the order they are written.
std::vector<std::string> keys_of(const std::string& action) {
  // Game mode is the one action spread over two journal keys; any other id is its own key. An
  // unknown id passes straight through, so callers must have rejected it before.
  if (action == "game_mode") return {"game_mode_auto", "game_mode_allow"};
  return {action};
}

bool known_action(const std::string& action) {
  return std::find(rs::ACTION_IDS.begin(), rs::ACTION_IDS.end(), action) != rs::ACTION_IDS.end();
}

Json dword(std::uint32_t v) { return cj::registry_target(v, reg::type_dword); }

// Each target has the shape `capture` returns for the same action, since `active` compares the two
// as a whole: a pair under "auto" and "allow" for game mode, a single state for the others. The
// throw at the end is also how `apply` rejects an unknown id.
Json fixed_target(const std::string& action) {
  if (action == "memory_integrity" || action == "visual_effects") return dword(0);
  if (action == "game_mode") return Json{{"auto", dword(1)}, {"allow", dword(1)}};
  if (action == "windowed_optimizations") return Json{{"state", "value"}, {"value", "1"}};
  throw SetupRefused(Why::unknown_action);
}

// The part of an action's state that one journal key holds.
Json part_of(const Json& state, const std::string& key) {
  // A missing half, or a state that is null because the capture failed, gives null, which the
  // precondition in `apply` refuses. The `contains` test is needed because `[]` on a const JSON
  // object must not be used with an absent key.
  if (key == "game_mode_auto") return state.is_object() && state.contains("auto") ? state["auto"] : Json();
  if (key == "game_mode_allow") return state.is_object() && state.contains("allow") ? state["allow"] : Json();
  return state;
}

// ---- Guard probe reads (the 64-bit view of HKLM) ------------------------------------------------

// A DWORD, or nullopt when the key or value is missing; any other value refuses.
std::optional<std::uint32_t> policy_dword(const std::string& path, const std::string& name) {
  const core::RegistryRead r = core::read_registry_tristate(reg::hklm, path, name, reg::key_wow64_64key);
  if (r.state == core::ReadState::absent) return std::nullopt;
  // A failed read refuses just as a wrong type does, so a policy that could not be read is not
  // mistaken for one that is not set.
  if (r.state != core::ReadState::value || r.type != reg::type_dword) throw SetupRefused(Why::unknown_value);
  const core::RegistryValue& v = r.value;
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return static_cast<std::uint32_t>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return static_cast<std::uint32_t>(*i);
  throw SetupRefused(Why::unknown_value);
}

// Treats a missing value and 0 alike. The managed-policy check in `guard_probe` does not use this,
// because there even a 0 counts.
bool nonzero(const std::optional<std::uint32_t>& v) { return v && *v != 0; }

// The subkey names of an HKLM key (none when it is missing), at most 256.
std::vector<std::string> subkeys(const std::string& path) {
  auto& registry = pf::registry();
  auto key = registry.open_key(reg::hklm, path, reg::key_enumerate_sub_keys | reg::key_wow64_64key);
  // Has to come before the `ok()` test, which would turn the ordinary case of a missing key into a
  // refusal.
  if (pf::err::not_found(key.error)) return {};
  if (!key.ok()) throw SetupRefused(Why::subkeys_unreadable);
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    auto name = registry.enum_key(key.value, i);
    if (name.error == pf::err::no_more_items) break;
    if (!name.ok()) throw SetupRefused(Why::subkeys_unreadable);
    // Tested before the push, so exactly `kMaxSubkeys` names are accepted and one more refuses. A
    // shortened list is not returned, since an enrollment past the cut would go unnoticed.
    if (names.size() == kMaxSubkeys) throw SetupRefused(Why::subkeys_over_limit);
    names.push_back(name.value);
  }
  return names;
}

// Takes both spellings: 36 characters plus two braces make 38, and `substr(1, 36)` leaves the bare
// form.
bool is_guid(const std::string& name) {
  if (name.size() == 38 && name.front() == '{' && name.back() == '}')
    return core::text::is_guid(std::string_view(name).substr(1, 36));
  return core::text::is_guid(name);
}

// A file that is there, or whose presence cannot be ruled out.
bool may_exist(const std::string& path) {
  // Access denied, for example, counts as present, so the guards lean towards refusing.
  auto a = pf::files().get_file_attributes(path);
  return a.ok() || !pf::err::not_found(a.error);
}

// Whether the SCM knows `name`; raises when that cannot be told.
bool service_known(const pf::ScHandle& manager, const std::string& name) {
  auto s = pf::services().open_service(manager, name, pf::svc::service_query_config);
  if (s.ok()) return true;
  if (s.error == pf::err::service_does_not_exist) return false;
  throw SetupRefused(Why::vanguard_unchecked);
}

// 'Stop' makes a failed query end the script with an error exit code, which `security_probe`
// checks. The `@(...)` around the service lists keeps a single entry a JSON array, as
// `service_list` demands. The property names must match the keys that `validate_security` reads.
constexpr const char* kProbeScript =
    "$ErrorActionPreference='Stop';"
    "$dg=@(Get-CimInstance -Namespace 'root\\Microsoft\\Windows\\DeviceGuard' -ClassName Win32_DeviceGuard);"
    "if($dg.Count -ne 1){throw 'DeviceGuard unavailable'};"
    "$cs=Get-CimInstance -ClassName Win32_ComputerSystem;"
    "[pscustomobject]@{vbs_status=$dg[0].VirtualizationBasedSecurityStatus;"
    "ci_status=$dg[0].CodeIntegrityPolicyEnforcementStatus;"
    "services_running=@($dg[0].SecurityServicesRunning);"
    "services_configured=@($dg[0].SecurityServicesConfigured);"
    "part_of_domain=$cs.PartOfDomain}|ConvertTo-Json -Compress";

// An integer (never a boolean) from `lo` to `hi`, which are small and not negative.
bool whole_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  // Unsigned numbers are compared as unsigned, so a huge one cannot wrap to a negative on the way.
  // The JSON library keeps booleans and floats as separate types, so neither true nor 2.0 passes.
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() >= static_cast<std::uint64_t>(lo) &&
           v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  return v.is_number_integer() && v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
}

// An id outside 0 to 7 makes the whole list unacceptable instead of being skipped. After this
// check `holds` can convert each entry without throwing.
bool service_list(const Json& v) {
  return v.is_array() && v.size() <= 32 &&
         std::all_of(v.begin(), v.end(), [](const Json& s) { return whole_in(s, 0, 7); });
}

// Expects a list already checked for integers; `get` throws on an entry of another kind.
bool holds(const Json& list, std::int64_t service) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Json& s) { return s.get<std::int64_t>() == service; });
}

}  // namespace

// ---- The journal owner -----------------------------------------------------------------------

bool windowed_text_ok(const std::string& text) {
  // Accepts text that holds the entry at most once and in a plain form; text without the entry
  // passes too, as `found` stays 0. Anything else counts as unreadable, so `windowed_resource`
  // neither reports nor rewrites it.
  if (rs::characters(text) > kMaxWindowedText || text.find('\0') != std::string::npos) return false;
  std::size_t found = 0;
  for (const ls::Segment& s : ls::segments(text)) {
    const std::string_view segment(text.data() + s.start, s.end - s.start);
    const std::size_t eq = segment.find('=');
    // Without a "=", `eq` is npos and `substr(0, npos)` takes the whole segment, so a bare name is
    // still recognized here and then refused by the next test.
    if (folded(core::text::trim(segment.substr(0, eq))) != "swapeffectupgradeenable") continue;
    // The count rises only for an entry with a "=": the first makes it 1 and passes, a second
    // makes it 2 and refuses, since it would be unclear which of the two applies.
    if (eq == std::string_view::npos || ++found > 1) return false;
    const std::string_view value = segment.substr(eq + 1);
    if (value.find('=') != std::string_view::npos || rs::characters(value) > kMaxWindowedValue) return false;
  }
  return true;
}

cj::OwnedResource windowed_resource() {
  cj::OwnedResource token = ls::token_resource();
  cj::OwnedResource r = token;
  // Reads through the shared token resource but answers only when the complete text around the
  // token passes `windowed_text_ok`. The lambdas hold copies of `token`, so they stay valid after
  // this function returns.
  auto strict = [token]() -> std::optional<Json> {
    std::optional<Json> state = token.read();
    if (!state) return std::nullopt;
    const std::optional<Json> detail = token.detail ? token.detail() : std::nullopt;
    if (!detail || !detail->is_object()) return std::nullopt;
    // A missing or null text is let through; any other non-string fails the read. Binding the
    // returned temporary to a const reference keeps it alive to the end of the lambda.
    const Json& t = detail->value("text", Json());
    if (!t.is_null() && (!t.is_string() || !windowed_text_ok(t.get<std::string>()))) return std::nullopt;
    return state;
  };
  r.read = strict;
  // Checks the text again just before writing, because another program may have changed it since
  // the last read.
  r.write = [strict, token](const Json& target, const std::optional<Json>& recorded) -> cj::WriteResult {
    if (!strict()) return cj::WriteResult::failed(std::string(text(Why::windowed_unreadable)));
    return token.write(target, recorded);
  };
  return r;
}

// The entries are ignored because the set of resources is fixed; the feature journal's hook passes
// them in.
cj::ResourceMap owned_resources(const Json& /*entries*/) {
  cj::ResourceMap m = cj::registry_resources(registry_catalog());
  m["windowed_optimizations"] = windowed_resource();
  return m;
}

std::vector<std::string> owned_identity(const std::string& owner, const std::string& key) {
  // Registry paths and names are case-insensitive, so both are lowercased to give one value one
  // identity however it is spelled. The windowed setting is identified by the whole DirectX value
  // that contains its entry. An unknown key falls back to the owner and key themselves.
  for (const auto& [id, t] : registry_catalog())
    if (id == key)
      return {"registry", std::to_string(static_cast<std::uint32_t>(t.hive)), folded(t.path), folded(t.name)};
  if (key == "windowed_optimizations")
    return {"registry", std::to_string(static_cast<std::uint32_t>(reg::hkcu)), folded(kDirectXKey),
            folded(kDirectXValue)};
  return {owner, key};
}

cj::ChangeOwner& owner() {
  namespace os = tavrin::optimize::os_tweaks;
  // Created once, on first use. Each `shares` call names a key of this owner, another owner, and
  // that owner's key for the same Windows value: "visual_effects" here is "transparency" there.
  // `policy` asks `holder_of` so that a value held elsewhere is left alone. A new setting that
  // another owner also writes needs its pair here.
  static cj::ChangeOwner o(
      OWNER, [] { return owned_resources(Json::object()); },
      cj::OwnerOptions()
          .shares("game_mode_auto", ls::RECORD_OWNER, "game_mode_auto")
          .shares("game_mode_auto", os::kOwner,
                  os::registry_key(reg::hkcu, kGameBarKey, "AutoGameModeEnabled"))
          .shares("game_mode_allow", ls::RECORD_OWNER, "game_mode_allow")
          .shares("game_mode_allow", os::kOwner,
                  os::registry_key(reg::hkcu, kGameBarKey, "AllowAutoGameMode"))
          .shares("visual_effects", ls::RECORD_OWNER, "transparency")
          .shares("windowed_optimizations", ls::RECORD_OWNER, "windowed_optimizations"));
  return o;
}

void register_feature_owner() {
  fj::OwnerHooks hooks;
  hooks.resources = [](const Json& entries) { return owned_resources(entries); };
  hooks.identity = [](const std::string& key) -> std::optional<std::vector<std::string>> {
    return owned_identity(OWNER, key);
  };
  // The two game mode keys are handled first because neither is an action id and the lookup in
  // `LABELS` would miss them. An unknown name yields nullopt.
  hooks.display_name = [](const std::string& name) -> std::optional<std::string> {
    if (name == "game_mode_auto") return LABELS.at("game_mode");
    if (name == "game_mode_allow") return "Windows Game Mode (allowed)";
    auto it = LABELS.find(name);
    if (it == LABELS.end()) return std::nullopt;
    return it->second;
  };
  fj::register_owner(OWNER, std::move(hooks));
}

// ---- The probes ------------------------------------------------------------------------------

Json validate_security(const Json& raw) {
  if (!raw.is_object()) throw SetupRefused(Why::status_unavailable);
  const Json vbs = raw.value("vbs_status", Json());
  const Json ci = raw.value("ci_status", Json());
  // Ranges are checked before any `get`, so a null, a string or an unknown status number refuses
  // as incomplete instead of raising a JSON error.
  if (!whole_in(vbs, 0, 2) || !whole_in(ci, 0, 2)) throw SetupRefused(Why::status_incomplete);
  const Json domain = raw.value("part_of_domain", Json());
  if (!domain.is_boolean()) throw SetupRefused(Why::domain_unavailable);
  const Json running = raw.value("services_running", Json());
  const Json configured = raw.value("services_configured", Json());
  if (!service_list(running) || !service_list(configured)) throw SetupRefused(Why::inventory_incomplete);
  const bool any_running = std::any_of(running.begin(), running.end(), [](const Json& s) { return s != 0; });
  // A running service requires a VBS status of 2: status 1 with services [2] is refused, while
  // status 1 with [0] passes because 0 does not count as a service. Configured services are not
  // held to this, as they need not be running.
  if (any_running && vbs.get<std::int64_t>() != 2) throw SetupRefused(Why::status_inconsistent);
  // Rebuilt from the checked fields alone, so callers can index and convert them without further
  // tests and extra fields are dropped.
  Json out = Json::object();
  out["vbs_status"] = vbs.get<std::int64_t>();
  out["ci_status"] = ci.get<std::int64_t>();
  out["services_running"] = Json::array();
  for (const Json& s : running) out["services_running"].push_back(s.get<std::int64_t>());
  out["services_configured"] = Json::array();
  for (const Json& s : configured) out["services_configured"].push_back(s.get<std::int64_t>());
  out["part_of_domain"] = domain;
  return out;
}

Json security_probe() {
  core::winexec::RunOptions options;
  options.timeout_s = kSecurityProbeTimeoutS;
  options.measure_child = kSecurityCpuLabel;
  core::winexec::CompletedProcess done;
  try {
    done = core::winexec::run(
        {core::winexec::powershell_exe(), "-NoProfile", "-NonInteractive", "-Command", kProbeScript},
        options);
  } catch (const std::exception&) {
    // A process that cannot be started ends in the same refusal as one that exits with an error.
    throw SetupRefused(Why::probe_failed);
  }
  const std::string out = done.stdout_text.value_or("");
  if (done.returncode != 0 || rs::characters(out) > kMaxProbeOutput) throw SetupRefused(Why::probe_failed);
  // The parse result is not consulted: if `raw` is still null, or is anything but an object,
  // `validate_security` refuses it.
  Json raw;
  (void)core::parse_json(core::text::trim(out), raw);
  return validate_security(raw);
}

std::optional<Why> guard_probe() {
  // The first requirement found is returned, and nullopt comes only after every check has passed.
  // A check that cannot be answered throws, so "could not tell" stays distinct from "nothing
  // found".
  const std::string scenarios = std::string(kDeviceGuardKey) + "\\Scenarios";
  // 1. A firmware lock or a mandatory setting.
  if (nonzero(policy_dword(kDeviceGuardKey, "Locked")) ||
      nonzero(policy_dword(kDeviceGuardKey, "Mandatory")) || nonzero(policy_dword(kHvciKey, "Locked")))
    return Why::firmware_lock;
  // 2. An Enabled value this setup does not know.
  if (auto enabled = policy_dword(kHvciKey, "Enabled"); enabled && *enabled != 0 && *enabled != 1)
    return Why::unknown_configuration;
  // 3. A managed policy, present at all.
  const char* policies = "SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceGuard";
  const char* vbt = "SOFTWARE\\Microsoft\\PolicyManager\\current\\device\\VirtualizationBasedTechnology";
  const char* mdm = "SOFTWARE\\Microsoft\\PolicyManager\\current\\device\\DeviceGuard";
  // Tests whether the value exists, not what it holds: an optional containing 0 is still true, so
  // a policy that sets 0 also counts as managing the setting.
  if (policy_dword(policies, "EnableVirtualizationBasedSecurity") ||
      policy_dword(policies, "HypervisorEnforcedCodeIntegrity") ||
      policy_dword(vbt, "HypervisorEnforcedCodeIntegrity") ||
      policy_dword(mdm, "EnableVirtualizationBasedSecurity"))
    return Why::policy_controls;
  // 4, 5. An organization's join or management enrollment.
  if (!subkeys("SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo").empty()) return Why::joined;
  const std::vector<std::string> enrollments = subkeys("SOFTWARE\\Microsoft\\Enrollments");
  // Only subkeys named by a GUID count as enrollments; others under this key are passed over.
  if (std::any_of(enrollments.begin(), enrollments.end(), is_guid)) return Why::enrolled;
  // 6. Kernel-mode stack protection.
  if (nonzero(policy_dword(scenarios + "\\KernelShadowStacks", "Enabled")) ||
      nonzero(policy_dword(scenarios + "\\KernelShadowStacksForce", "Enabled")))
    return Why::kernel_stack;
  // 7. Riot Vanguard's services.
  {
    auto manager = pf::services().open_sc_manager("", pf::svc::sc_manager_connect);
    if (!manager.ok()) throw SetupRefused(Why::vanguard_unchecked);
    if (service_known(manager.value, "vgk") || service_known(manager.value, "vgc")) return Why::vanguard;
  }
  // 8, 9. Its files.
  auto program_files = pf::known_folders().get_known_folder_path(pf::folder_id::program_files, 0, nullptr);
  if (!program_files.ok() || program_files.value.empty()) throw SetupRefused(Why::no_program_files);
  // Files are looked for even though neither service was found, so an installation whose services
  // are not registered is still noticed.
  const std::string vanguard = wp::join(program_files.value, "Riot Vanguard");
  for (const char* file : {"vgc.exe", "vgm.exe", "vgk.sys"})
    if (may_exist(wp::join(vanguard, file))) return Why::vanguard;
  // 10, 11. App Control policies.
  auto system32 = pf::known_folders().get_system_directory();
  if (!system32.ok() || system32.value.empty()) throw SetupRefused(Why::policies_unreadable);
  const std::string integrity = wp::join(system32.value, "CodeIntegrity");
  if (may_exist(wp::join(integrity, "SiPolicy.p7b"))) return Why::app_control;
  auto active = pf::files().list_directory(wp::join(integrity, "CiPolicies\\Active"));
  // A missing folder means there are no active policies; any other error refuses, because a policy
  // might be there unseen.
  if (!active.ok() && !pf::err::not_found(active.error)) throw SetupRefused(Why::policies_unreadable);
  std::size_t entries = 0;
  for (const pf::FindData& e : active.ok() ? active.value : std::vector<pf::FindData>{}) {
    if (e.name == "." || e.name == "..") continue;
    // Exactly `kMaxPolicyEntries` entries are accepted, not counting "." and "..". A policy file
    // met earlier in the listing returns before the limit matters.
    if (++entries > kMaxPolicyEntries) throw SetupRefused(Why::policies_over_limit);
    const std::string name = folded(e.name);
    // The length test must come first, since `size() - 4` would wrap around for a shorter name.
    // For "a.cip" the comparison starts at 1. A directory with such a name is ignored.
    if (!(e.attributes & pf::file_attr::directory) && name.size() >= 4 &&
        name.compare(name.size() - 4, 4, ".cip") == 0)
      return Why::app_control;
  }
  return std::nullopt;
}

// ---- The adapter -----------------------------------------------------------------------------

WindowsSetupAdapter::WindowsSetupAdapter(std::function<bool()> admitted,
                                         std::function<Json()> request_restart, AdapterOptions options)
    : admitted_(std::move(admitted)),
      request_restart_(std::move(request_restart)),
      options_(std::move(options)) {
  // The probes are called later without a test for empty, so the real ones are filled in here
  // unless the caller supplied its own.
  if (!options_.security_probe) options_.security_probe = [] { return security_probe(); };
  if (!options_.guard_probe) options_.guard_probe = [] { return guard_probe(); };
  if (options_.build) {
    build_ = *options_.build;
  } else {
    auto v = pf::system().rtl_get_version();
    // An unreadable version becomes 0, which falls below any positive minimum build, so the
    // windowed setting is then refused rather than tried.
    build_ = v.ok() ? v.value.build : 0;
  }
}

Json WindowsSetupAdapter::refusal(const std::string& action, std::string reason) const {
  return Json{{"allowed", false}, {"reboot", action == "memory_integrity"}, {"reason", std::move(reason)}};
}

Json WindowsSetupAdapter::security_status() {
  // The monotonic clock keeps the age right when the system time is changed. A probe that throws
  // leaves the kept copy and its time untouched, so a failure is not remembered and the next call
  // after expiry probes again.
  const std::int64_t now = pf::clock().monotonic_ns();
  if (kept_status_ && now - kept_at_ns_ <= kSecurityKeepNs) return *kept_status_;
  Json status = validate_security(options_.security_probe());
  kept_status_ = status;
  kept_at_ns_ = now;
  return status;
}

Json WindowsSetupAdapter::policy(const std::string& action) {
  // An unknown id is a caller's mistake and throws; the other refusals come back as records. The
  // quick tests run first and the PowerShell probe only once they have passed.
  if (!known_action(action)) throw SetupRefused(Why::unknown_action);
  if (!admitted_ || !admitted_()) return refusal(action, std::string(text(Why::not_admitted)));
  if (action == "windowed_optimizations" && build_ < kWindowedMinBuild)
    return refusal(action, std::string(text(Why::unsupported_build)));
  // One owner per value: a value another owner holds now is left to it.
  try {
    // For game mode, another holder on either of the two keys refuses the whole action.
    for (const std::string& key : keys_of(action))
      if (std::optional<std::string> holder = owner().holder_of(key))
        return refusal(action, cj::held_by(*holder));
  } catch (const std::exception& e) {
    return refusal(action, e.what());
  }
  Json context = Json::object();
  if (action == "memory_integrity") {
    try {
      const Json status = security_status();
      if (std::optional<Why> guard = options_.guard_probe())
        return refusal(action, std::string(text(*guard)));
      if (status["part_of_domain"] == true || status["ci_status"] != 0)
        return refusal(action, std::string(text(Why::managed_policy)));
      // A service that is configured but not running refuses as well.
      for (std::int64_t service : {5, 6, 7})
        if (holds(status["services_running"], service) || holds(status["services_configured"], service))
          return refusal(action, std::string(text(Why::dependent_protection)));
      // Saved as the baseline for `active`, which later checks that these services still run apart
      // from the one being switched off.
      context["services_running"] = status["services_running"];
    } catch (const std::exception& e) {
      return refusal(action, e.what());
    }
  }
  return Json{
      {"allowed", true}, {"reboot", action == "memory_integrity"}, {"reason", ""}, {"context", context}};
}

Json WindowsSetupAdapter::capture(const std::string& action) {
  if (!known_action(action)) throw SetupRefused(Why::unknown_action);
  const auto resources = owner().resources();
  // A null stands for "could not be read", whether the read threw, gave nothing or the key was
  // unknown.
  auto read = [&](const std::string& key) -> Json {
    std::optional<Json> v;
    try {
      v = resources->at(key).read();
    } catch (const std::exception&) {
      v.reset();
    }
    return v ? *v : Json();
  };
  Json state;
  if (action == "game_mode") {
    const Json a = read("game_mode_auto");
    const Json b = read("game_mode_allow");
    // One unreadable half makes the whole state null, so game mode is not changed on the strength
    // of half a capture.
    if (!a.is_null() && !b.is_null()) state = Json{{"auto", a}, {"allow", b}};
  } else {
    state = read(action);
  }
  // Replaces the earlier prior on each call, a null included. `active` also comes through here, so
  // after a verification `apply` compares against the state seen then.
  priors_[action] = state;
  return state;
}

Json WindowsSetupAdapter::target(const std::string& action) { return fixed_target(action); }

Json WindowsSetupAdapter::apply(const std::string& action) {
  const Json target = fixed_target(action);
  // Decided afresh, since consent or the system may have changed since the caller last asked. It
  // runs before the admission lock is taken, so the lock is not held during a slow security probe.
  const Json answer = policy(action);
  if (answer["allowed"] != true) return Json{{"ok", false}, {"message", text(Why::admission_changed)}};
  std::lock_guard<core::changegate::AdmissionLock> admission(core::changegate::LOCK);
  // Asked again now that the lock is held, because consent may have been withdrawn while waiting
  // for it. `policy` has already refused an empty `admitted_`, so the call needs no test.
  if (!admitted_()) return Json{{"ok", false}, {"message", text(Why::cancelled)}};
  // Repeats the guards right before the write, as the kept security status and the earlier answer
  // may be out of date.
  if (action == "memory_integrity" && options_.guard_probe())
    return Json{{"ok", false}, {"message", text(Why::requirement_appeared)}};
  // Without an earlier `capture` this is null, and the precondition below then refuses the change.
  const Json prior = priors_.count(action) ? priors_[action] : Json();
  for (const std::string& key : keys_of(action)) {
    const Json kept = part_of(prior, key);
    const cj::Precondition unchanged = [this, kept](const Json& current) {
      // Handed to the owner's `change` to judge the current value. If 1 was captured and someone
      // has since set 0, the two differ and the newer choice is kept. Consent is asked once more
      // for each key.
      return admitted_() && !kept.is_null() && cj::values_equal(current, kept);
    };
    const cj::ChangeResult r = owner().change(key, part_of(target, key), false, unchanged);
    // The first refusal ends the loop, so a failure on "game_mode_auto" means "game_mode_allow" is
    // not attempted.
    if (!r.ok) return Json{{"ok", false}, {"message", r.message}};
  }
  return Json{{"ok", true}, {"message", text(Why::saved)}};
}

Json WindowsSetupAdapter::active(const std::string& action, const Json& target, const Json& context) {
  // Answers true, false or null, where null means that it could not be told. An unreadable setting
  // gives false here, because a null capture does not equal the target.
  if (!rs::same(capture(action), target)) return false;
  if (action != "memory_integrity") return true;
  try {
    // Probes directly instead of using `security_status`, whose kept copy could predate the state
    // being verified.
    const Json status = validate_security(options_.security_probe());
    const bool off = rs::same(target, fixed_target(action));
    const Json saved = context.is_object() ? context.value("services_running", Json()) : Json();
    // Without a list of integers as baseline there is nothing to compare with, so the answer is
    // null rather than false. An empty list is accepted.
    if (!saved.is_array() ||
        !std::all_of(saved.begin(), saved.end(), [](const Json& s) { return s.is_number_integer(); }))
      return nullptr;
    const Json& running = status["services_running"];
    for (const Json& s : saved) {
      const std::int64_t service = s.get<std::int64_t>();
      // Service 2 is expected to disappear when the target is off. With [1, 2] saved, running [1]
      // gives true, [] gives false because 1 was lost as well, and [1, 2] gives false at the check
      // after the loop.
      if (service == 0 || (off && service == 2)) continue;
      if (!holds(running, service)) return false;
    }
    if (off && holds(running, 2)) return false;
    return true;
  } catch (...) {
    // A failed or refused probe says nothing about the setting, so it becomes null instead of
    // false.
    return nullptr;
  }
}

// Null when no callback was given.
Json WindowsSetupAdapter::request_restart() { return request_restart_ ? request_restart_() : Json(); }

}  // namespace tavrin::protect::restart_setup_windows
