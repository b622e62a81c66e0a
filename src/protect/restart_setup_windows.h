// The Windows side of the restart setup: the adapter for its four fixed
// actions, the probes that decide whether Memory Integrity may be switched
// off on this PC, and the journal owner "restart_setup" through which every
// write of the setup, and every later restore, runs.
//
// Of all security settings only the `Enabled` value of the Memory Integrity
// (hypervisor-enforced code integrity) scenario is ever written: never
// virtualization-based security as a whole, Credential Guard, a policy, a
// firmware lock or the boot configuration. The originals are owned by the
// protected journal (restart_setup_owned_changes.json), independently of the
// setup's record, so restore everything puts them back without the adapter.
//
// Runs on its caller's thread; the security probe (up to 12 s) and the guard
// probe run outside the admission lock, except the guard probe that apply
// repeats right before the Memory Integrity write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "protect/restart_setup.h"

namespace tavrin::protect::restart_setup_windows {

using core::Json;
namespace cj = core::change_journal;

inline constexpr const char* OWNER = "restart_setup";

inline constexpr const char* kDeviceGuardKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard";
inline constexpr const char* kHvciKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\HypervisorEnforcedCodeIntegrity";
inline constexpr const char* kGameBarKey = "SOFTWARE\\Microsoft\\GameBar";
inline constexpr const char* kPersonalizeKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const char* kDirectXKey = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr const char* kDirectXValue = "DirectXUserGlobalSettings";

inline constexpr std::uint32_t kWindowedMinBuild = 22621;
inline constexpr std::int64_t kSecurityKeepNs = 2'000'000'000;
inline constexpr double kSecurityProbeTimeoutS = 12.0;
inline constexpr const char* kSecurityCpuLabel = "restart_setup_security";
inline constexpr std::size_t kMaxProbeOutput = 8192;
inline constexpr std::size_t kMaxSubkeys = 256;
inline constexpr std::size_t kMaxPolicyEntries = 256;
inline constexpr std::size_t kMaxWindowedText = 65536;
inline constexpr std::size_t kMaxWindowedValue = 32;

// The action labels of the journal's restore rows, by action id.
extern const std::map<std::string, std::string> LABELS;

// Why a policy refused, a probe failed or an apply ended. text() words each.
enum class Why : std::uint8_t {
  unknown_action,         // "Unknown setup action."
  not_admitted,           // "Automatic setup is not currently enabled or admitted."
  unsupported_build,      // "This Windows version does not support this setting."
  managed_policy,         // "A managed or App Control security policy prevents this change."
  dependent_protection,   // "Another enabled security protection depends on Memory Integrity."
  probe_failed,           // "Windows security status could not be verified."
  status_unavailable,     // "Windows security status is unavailable."
  status_incomplete,      // "Windows security status is incomplete."
  domain_unavailable,     // "Device management status is unavailable."
  inventory_incomplete,   // "Windows protection inventory is incomplete."
  status_inconsistent,    // "Windows security status is inconsistent."
  firmware_lock,          // "A firmware or mandatory security setting requires Memory Integrity."
  unknown_configuration,  // "Memory Integrity has an unknown configuration."
  policy_controls,        // "A managed Windows security policy controls this setting."
  joined,                 // "This device is joined to an organization."
  enrolled,               // "This device has a management enrollment."
  kernel_stack,           // "Kernel stack protection depends on Memory Integrity."
  vanguard,               // "Installed Riot Vanguard can require Memory Integrity enabled."
  vanguard_unchecked,     // "Vanguard installation could not be checked."
  no_program_files,       // "The trusted installation folder could not be located."
  app_control,            // "An App Control policy may require Memory Integrity."
  unknown_value,          // "A security policy has an unknown value."
  subkeys_over_limit,     // "Device management inventory exceeds its limit."
  subkeys_unreadable,     // "Device management inventory could not be read."
  policies_over_limit,    // "App Control policy inventory exceeds its limit."
  policies_unreadable,    // "App Control policy inventory could not be read."
  admission_changed,      // "Compatibility or setup admission changed."
  cancelled,              // "Automatic setup was cancelled."
  requirement_appeared,   // "A security requirement appeared before the write."
  saved,                  // "Configuration saved and verified."
  windowed_unreadable,    // "Windowed-game settings could not be safely read."
};
std::string_view text(Why why);

// A probe or an action that stopped on `why`.
class SetupRefused : public std::runtime_error {
 public:
  explicit SetupRefused(Why why) : std::runtime_error(std::string(text(why))), why(why) {}
  Why why;
};

// ---- The journal owner ---------------------------------------------------------------

// The five journal keys and their resources, whatever `entries` holds.
cj::ResourceMap owned_resources(const Json& entries);
// The shared identity of a key (registry values: "registry", the hive's
// handle value in decimal, the folded key path and value name; the windowed
// token: the whole DirectX value), else {owner, key}.
std::vector<std::string> owned_identity(const std::string& owner, const std::string& key);
// The journaled-change owner, sharing its game mode, transparency and
// windowed-games values with launch smoothness and the OS tweaks module.
cj::ChangeOwner& owner();
// Registers the owner's hooks with the feature journal (again: replaces them).
void register_feature_owner();

// The windowed-games resource: launch smoothness's token read more strictly.
cj::OwnedResource windowed_resource();
// Whether a DirectXUserGlobalSettings text may be used: at most 65536
// characters, no NUL, at most one SwapEffectUpgradeEnable segment, which holds
// "=" and a value without "=" of at most 32 characters.
bool windowed_text_ok(const std::string& text);

// ---- The probes -------------------------------------------------------------------------

// The security status {vbs_status, ci_status, services_running,
// services_configured, part_of_domain}; raises SetupRefused.
Json validate_security(const Json& raw);
// Windows PowerShell's Win32_DeviceGuard and Win32_ComputerSystem answer,
// validated; raises SetupRefused.
Json security_probe();
// The first guard that keeps Memory Integrity on, or nullopt; raises
// SetupRefused when the machine cannot be inventoried.
std::optional<Why> guard_probe();

// ---- The adapter -------------------------------------------------------------------------

struct AdapterOptions {
  std::function<Json()> security_probe;             // default: security_probe()
  std::function<std::optional<Why>()> guard_probe;  // default: guard_probe()
  std::optional<std::uint32_t> build;               // default: the running build (0 unknown)
};

class WindowsSetupAdapter : public restart_setup::SetupAdapter {
 public:
  WindowsSetupAdapter(std::function<bool()> admitted, std::function<Json()> request_restart,
                      AdapterOptions options = {});

  Json policy(const std::string& action) override;
  Json capture(const std::string& action) override;
  Json target(const std::string& action) override;
  Json apply(const std::string& action) override;
  Json active(const std::string& action, const Json& target, const Json& context) override;
  Json request_restart() override;

 private:
  Json security_status();  // the kept one when at most 2 s old
  Json refusal(const std::string& action, std::string reason) const;

  std::function<bool()> admitted_;
  std::function<Json()> request_restart_;
  AdapterOptions options_;
  std::uint32_t build_ = 0;
  std::optional<Json> kept_status_;
  std::int64_t kept_at_ns_ = 0;
  std::map<std::string, Json> priors_;
};

}  // namespace tavrin::protect::restart_setup_windows
