#include "optimize/active_state.h"

#include <exception>
#include <variant>

#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "optimize/power_module.h"
#include "optimize/tweak_scan.h"

namespace tavrin::optimize::active_state {

namespace {

namespace pm = power_module;
using platform::RootKey;
constexpr RootKey HKLM = RootKey::local_machine;
constexpr RootKey HKCU = RootKey::current_user;
constexpr const char* kSystemProfile =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
constexpr const char* kMemory = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
constexpr const char* kFileSystem = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
constexpr const char* kHighPerformance = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

Check reg(const char* panel, const char* id, const char* label, std::vector<CheckRead> reads) {
  Check c;
  c.panel = panel;
  c.id = id;
  c.label = label;
  c.reads = std::move(reads);
  return c;
}

Check kind(const char* panel, const char* id, const char* label, const char* k) {
  Check c;
  c.panel = panel;
  c.id = id;
  c.label = label;
  c.kind = k;
  return c;
}

CheckRead r(RootKey hive, std::string path, const char* name, std::vector<Json> want) {
  return {hive, std::move(path), name, std::move(want)};
}

bool matches(const core::RegistryValue& v, const Json& want) {
  if (want.is_string()) return v.is_text() && v.text() == want.get<std::string>();
  if (!want.is_number_integer() || !v.is_integer()) return false;
  const auto& st = v.storage();
  if (std::holds_alternative<std::int64_t>(st)) {
    const std::int64_t got = std::get<std::int64_t>(st);
    return want.is_number_unsigned()
               ? got >= 0 && static_cast<std::uint64_t>(got) == want.get<std::uint64_t>()
               : got == want.get<std::int64_t>();
  }
  const std::uint64_t got = std::get<std::uint64_t>(st);
  if (want.is_number_unsigned()) return got == want.get<std::uint64_t>();
  const std::int64_t w = want.get<std::int64_t>();
  return w >= 0 && got == static_cast<std::uint64_t>(w);
}

bool evaluate(const Check& c) {
  try {
    if (c.kind.empty()) return check_reads(c.reads);
    if (c.kind == "power_plan") return check_power_plan();
    if (c.kind == "power_ac") return check_power_ac(c.id);
    if (c.kind == "tcp_iface") return check_tcp_iface();
  } catch (...) {
  }
  return false;
}

}  // namespace

const std::vector<Check>& CHECKS() {
  static const std::vector<Check> checks = [] {
    std::vector<Check> t;
    t.push_back(
        reg("os", "disable_telemetry", "Telemetry off",
            {r(HKLM, "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection", "AllowTelemetry", {0})}));
    t.push_back(
        reg("os", "disable_cortana", "Cortana off",
            {r(HKLM, "SOFTWARE\\Policies\\Microsoft\\Windows\\Windows Search", "AllowCortana", {0})}));
    t.push_back(reg("os", "disable_sysmain", "SysMain (Superfetch) off",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Services\\SysMain", "Start", {4})}));
    t.push_back(
        reg("os", "disable_xbox_services", "Game DVR capture off",
            {r(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "AppCaptureEnabled", {0})}));
    t.push_back(reg("os", "optimize_visual_effects", "Visual effects trimmed",
                    {r(HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VisualEffects",
                       "VisualFXSetting", {2})}));
    t.push_back(reg("os", "disable_hibernation", "Hibernation off",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Power", "HibernateEnabled", {0})}));
    t.push_back(reg("os", "disable_search_indexing", "Search indexing off",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Services\\WSearch", "Start", {4})}));
    t.push_back(reg("os", "disable_windows_tips", "Windows tips & ads off",
                    {r(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager",
                       "SystemPaneSuggestionsEnabled", {0})}));
    t.push_back(reg("os", "large_system_cache", "Kernel kept in RAM",
                    {r(HKLM, kMemory, "DisablePagingExecutive", {1})}));
    t.push_back(reg("os", "enable_game_mode", "Windows Game Mode on",
                    {r(HKCU, "SOFTWARE\\Microsoft\\GameBar", "AutoGameModeEnabled", {1})}));
    t.push_back(
        reg("os", "mmcss_no_lazy", "MMCSS lazy mode off", {r(HKLM, kSystemProfile, "NoLazyMode", {1})}));
    t.push_back(reg(
        "cpu", "win32_priority", "Foreground CPU boost",
        {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation", {38})}));
    Check timer = reg("cpu", "timer_resolution", "System-wide high-res timer",
                      {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                         "GlobalTimerResolutionRequests", {1})});
    timer.min_build = 22621;
    t.push_back(std::move(timer));
    t.push_back(reg("cpu", "disable_throttle", "CPU throttle control exposed",
                    {r(HKLM,
                       "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerSettings\\54533251-82be-4824-96c1-"
                       "47b60b740d00\\943c8cb6-6f93-4227-ad87-e9a3feec08d1",
                       "Attributes", {2})}));
    t.push_back(reg("gpu", "hags", "Hardware GPU scheduling",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", "HwSchMode", {2})}));
    t.push_back(reg("gpu", "no_fullscreen_opt", "Fullscreen optimizations off",
                    {r(HKCU, "System\\GameConfigStore", "GameDVR_FSEBehaviorMode", {2})}));
    t.push_back(reg("gpu", "disable_gpu_preempt", "GPU preemption off",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Scheduler",
                       "EnablePreemption", {0})}));
    t.push_back(reg("network", "reduce_throttle", "Network throttling reduced",
                    {r(HKLM, kSystemProfile, "SystemResponsiveness", {10}),
                     r(HKLM, kSystemProfile, "NetworkThrottlingIndex", {10})}));
    t.push_back(reg("network", "qos_dscp", "QoS bandwidth reserve freed",
                    {r(HKLM, "SOFTWARE\\Policies\\Microsoft\\Windows\\Psched", "NonBestEffortLimit", {0})}));
    t.push_back(reg("network", "disable_ndu", "Data-usage monitor (Ndu) off",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Ndu", "Start", {4})}));
    t.push_back(kind("network", "ack_frequency", "Low-latency TCP ACKs", "tcp_iface"));
    t.push_back(
        reg("network", "port_tuning", "Port range / TIME_WAIT tuned",
            {r(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "MaxUserPort", {65534}),
             r(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "TcpTimedWaitDelay", {30})}));
    t.push_back(reg("network", "p2p_off", "P2P update sharing off",
                    {r(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeliveryOptimization\\Config",
                       "DODownloadMode", {0})}));
    t.push_back(kind("power", "perf_plan", "Performance power plan", "power_plan"));
    t.push_back(kind("power", "cpu_min_100", "CPU minimum state 100%", "power_ac"));
    t.push_back(kind("power", "disable_usb_suspend", "USB selective suspend off", "power_ac"));
    t.push_back(kind("power", "disable_pcie_aspm", "PCIe link power saving off", "power_ac"));
    t.push_back(kind("power", "disable_disk_sleep", "Hard disk sleep off", "power_ac"));
    t.push_back(reg("input", "raw_mouse", "Mouse acceleration off",
                    {r(HKCU, "Control Panel\\Mouse", "MouseSpeed", {"0"}),
                     r(HKCU, "Control Panel\\Mouse", "MouseThreshold1", {"0"}),
                     r(HKCU, "Control Panel\\Mouse", "MouseThreshold2", {"0"})}));
    t.push_back(reg("input", "keyboard_latency", "Keyboard delay minimized",
                    {r(HKCU, "Control Panel\\Keyboard", "KeyboardDelay", {"0"})}));
    t.push_back(reg("input", "mmcss_games", "Games scheduled high-priority",
                    {r(HKLM, std::string(kSystemProfile) + "\\Tasks\\Games", "Scheduling Category", {"High"}),
                     r(HKLM, std::string(kSystemProfile) + "\\Tasks\\Games", "GPU Priority", {8})}));
    t.push_back(reg("storage", "trim", "SSD TRIM on", {r(HKLM, kFileSystem, "DisableDeleteNotify", {0})}));
    t.push_back(reg("storage", "disable_8dot3", "8.3 filenames off",
                    {r(HKLM, kFileSystem, "NtfsDisable8dot3NameCreation", {1})}));
    t.push_back(reg("storage", "disable_last_access", "Last-access stamps off",
                    {r(HKLM, kFileSystem, "NtfsDisableLastAccessUpdate", {1, 3})}));
    t.push_back(
        reg("storage", "ntfs_memory", "NTFS memory boosted", {r(HKLM, kFileSystem, "NtfsMemoryUsage", {2})}));
    t.push_back(reg("storage", "disable_prefetch", "Prefetch off (SSD)",
                    {r(HKLM, std::string(kMemory) + "\\PrefetchParameters", "EnablePrefetcher", {0})}));
    t.push_back(reg("audio", "low_latency", "Audio service cleanup on stop",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Services\\AudioSrv\\Parameters",
                       "ServiceDllUnloadOnStop", {1})}));
    Check vbs = reg("advanced", "vbs_off", "VBS / Memory Integrity off",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard",
                       "EnableVirtualizationBasedSecurity", {0})});
    vbs.sensitive = true;
    t.push_back(std::move(vbs));
    t.push_back(reg(
        "advanced", "power_throttling_off", "Power throttling off",
        {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling", "PowerThrottlingOff", {1})}));
    t.push_back(reg("advanced", "mpo_off", "Multiplane overlay off",
                    {r(HKLM, "SOFTWARE\\Microsoft\\Windows\\Dwm", "OverlayTestMode", {5})}));
    t.push_back(reg("advanced", "paging_executive", "Paging executive off",
                    {r(HKLM, kMemory, "DisablePagingExecutive", {1})}));
    t.push_back(reg("advanced", "tdr_delay", "GPU timeout extended",
                    {r(HKLM, "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", "TdrDelay", {10})}));
    Check mitigations = reg("advanced", "mitigations_off", "CPU mitigations off",
                            {r(HKLM, kMemory, "FeatureSettingsOverride", {3})});
    mitigations.sensitive = true;
    t.push_back(std::move(mitigations));
    return t;
  }();
  return checks;
}

const std::vector<std::string>& STATELESS_PANELS() {
  static const std::vector<std::string> panels = {"cleaning", "games", "benchmark",
                                                  "learning", "learn", "checkup"};
  return panels;
}

bool check_reads(const std::vector<CheckRead>& reads) {
  for (const CheckRead& read : reads) {
    // The marker as the fallback: a missing or unreadable value never matches.
    const core::RegistryValue v =
        core::get_registry(read.hive, read.path, read.name, core::RegistryValue(tweak_scan::ABSENT));
    bool ok = false;
    for (const Json& want : read.want) ok = ok || matches(v, want);
    if (!ok) return false;
  }
  return true;
}

bool check_power_plan() {
  const core::RegistryValue scheme =
      core::get_registry(HKLM, pm::POWER_SCHEMES_KEY, "ActivePowerScheme", core::RegistryValue(""));
  const std::string guid = scheme.is_text() ? core::text::lower(scheme.text()) : std::string();
  if (guid.empty()) return false;
  if (guid == kHighPerformance || guid == pm::ULTIMATE_GUID) return true;
  const core::RegistryValue name = core::get_registry(HKLM, std::string(pm::POWER_SCHEMES_KEY) + "\\" + guid,
                                                      "FriendlyName", core::RegistryValue(""));
  const std::string low = name.is_text() ? core::text::lower(name.text()) : std::string();
  return low.find("ultimate") != std::string::npos || low.find("high performance") != std::string::npos;
}

bool check_power_ac(const std::string& setting_id) {
  const pm::SubSetting* spec = pm::find_sub_setting(setting_id);
  if (!spec) return false;
  const auto value = pm::read_ac_value(spec->subgroup, spec->setting);
  return value && *value == spec->target;
}

bool check_tcp_iface() {
  auto [state, record] = tweak_scan::scan_tcp_interfaces();
  return state == tweak_scan::OPTIMIZED && record.is_object() && record.contains("interfaces_tuned") &&
         record["interfaces_tuned"].is_number() && record["interfaces_tuned"].get<double>() > 0;
}

Json collect() {
  int build = 0;
  try {
    build = core::winexec::os_build();
  } catch (...) {
    build = 0;
  }
  Json panels = Json::object();
  int total = 0;
  for (const Check& c : CHECKS()) {
    if (!panels.contains(c.panel)) panels[c.panel] = Json{{"active", Json::array()}, {"checked", 0}};
    if (c.min_build && *c.min_build > build) continue;
    Json& panel = panels[c.panel];
    panel["checked"] = panel["checked"].get<int>() + 1;
    if (!evaluate(c)) continue;
    panel["active"].push_back(Json{{"id", c.id}, {"label", c.label}, {"sensitive", c.sensitive}});
    ++total;
  }
  Json out = Json::object();
  out["panels"] = std::move(panels);
  out["stateless"] = STATELESS_PANELS();
  out["total_active"] = total;
  out["note"] = kNote;
  return out;
}

}  // namespace tavrin::optimize::active_state
