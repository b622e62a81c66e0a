/*
 * Gathers evidence on what may keep the program from running on this machine and turns it into
 * diagnostic results: antivirus and firewall state, execution-control policies, and the state of
 * selected services. Each of the three collectors fills a `detail` object with what it read and a
 * list of findings for the conditions it recognises, then returns both through `ok`. A source that
 * fails does not end a collector: the failure is recorded in `detail` and the next source is
 * tried. Only when no source that counts has answered does the collector return `unavailable`,
 * still with its `detail`. The helpers keep a failed read apart from a missing value, because that
 * difference decides between the two results.
 */
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/com_thread.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "diag/admin_collectors.h"
#include "diag/admin_collectors_shared.h"
#include "diag/admin_diagnostics.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/winpath.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::diag::admin_collectors {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

// The services whose status and start mode `collect_services` reports. Each name in `kWatched`
// must also be listed here, because the findings look the watched service up in the object built
// from this list.
constexpr std::string_view kServices[] = {"Winmgmt",  "EventLog", "Schedule", "MpsSvc",   "WinDefend",
                                          "AppIDSvc", "SysMain",  "WSearch",  "DiagTrack"};

// Null stands for a state number outside the seven known ones; `status_with` turns it into
// "query_failed", so callers see only the documented words.
const char* status_name(std::uint32_t state) {
  switch (state) {
    case pf::svc::running:
      return "running";
    case pf::svc::stopped:
      return "stopped";
    case pf::svc::paused:
      return "paused";
    case pf::svc::start_pending:
      return "start_pending";
    case pf::svc::stop_pending:
      return "stop_pending";
    case pf::svc::continue_pending:
      return "continue_pending";
    case pf::svc::pause_pending:
      return "pause_pending";
    default:
      return nullptr;
  }
}

// The service's status text: one of the states, "not_installed" or "query_failed".
std::string status_with(const std::optional<pf::ScHandle>& manager, const std::string& name) {
  // Without a manager handle, each service reads "query_failed", which is what makes
  // `collect_services` give up as a whole.
  if (!manager) return "query_failed";
  auto service = pf::services().open_service(*manager, name, pf::svc::service_query_status);
  // Tested before the general failure: a service that does not exist is a definite answer, while
  // other open errors say nothing about the service.
  if (service.error == pf::err::service_does_not_exist) return "not_installed";
  if (!service.ok()) return "query_failed";
  auto status = pf::services().query_service_status(service.value);
  if (!status.ok()) return "query_failed";
  const char* text = status_name(status.value.current_state);
  return text ? text : "query_failed";
}

// "boot", "system", "auto", "manual", "disabled"; another number stays the number; null when missing.
Json start_mode(const std::string& name) {
  // The mode comes from the registry and not from the Service Control Manager, so it can still be
  // known when the status query failed.
  const core::RegistryValue v =
      core::get_registry(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\" + name, "Start");
  // The registry value may hold a signed or an unsigned integer; both are brought to one signed
  // type. Any other kind, such as a string, or no value leaves `n` empty and gives null.
  std::optional<std::int64_t> n;
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) n = *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) n = static_cast<std::int64_t>(*u);
  if (!n) return nullptr;
  static constexpr const char* kModes[] = {"boot", "system", "auto", "manual", "disabled"};
  // The range check guards the array index. A Start of 2 gives "auto" and 4 gives "disabled",
  // while 7 would be returned as the number 7.
  if (*n >= 0 && *n <= 4) return kModes[*n];
  return *n;
}

// A service whose stopping is worth a finding. `label` is the name shown to the user, and `why`
// ends the problem sentence after a dash, so it is written without a capital or a full stop.
struct Watched {
  std::string_view name;
  std::string_view label;
  std::string_view why;
};
constexpr Watched kWatched[] = {
    {"Winmgmt", "Windows Management Instrumentation",
     "sensors, GPU usage and storage health all depend on WMI"},
    {"EventLog", "Windows Event Log", "crash/AV/AppLocker evidence collection depends on it"},
};

// Asks only for the right to connect; together with the query-status right in `status_with`, this
// is enough to read states and cannot change a service. The handle is moved out, so the caller
// owns it.
std::optional<pf::ScHandle> open_manager() {
  auto m = pf::services().open_sc_manager("", pf::svc::sc_manager_connect);
  if (!m.ok()) return std::nullopt;
  return std::move(m.value);
}

// A registry value and whether its read completed (missing counts as read).
struct RegRead {
  bool read = false;
  Json value;
};
// An empty optional means the read failed and yields `read` false with a null value. A completed
// read keeps whatever came back, so callers must look at `read`, not at the value, to tell failure
// from absence.
RegRead reg_read(const std::string& path, const std::string& name) {
  std::optional<Json> v = admin_diagnostics::reg_read(path, name);
  if (!v) return {};
  return {true, std::move(*v)};
}

// The cast to unsigned prints a negative number as its 64-bit two's complement, at most 16 digits,
// which fits the buffer with its terminator. 397568 gives "61100"; the callers add the "0x".
std::string lower_hex(std::int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The WMI rows of a query as JSON objects, run within the bounded call.
admin_diagnostics::Outcome wmi_rows(std::string wmi_namespace, std::string wql) {
  // The strings are captured by value, so the callable owns what it uses and does not depend on
  // this function's locals.
  return admin_diagnostics::call_bounded([wmi_namespace, wql]() -> Json {
    // COM is initialised per thread, so this has to happen inside the callable, on the thread that
    // runs the query.
    if (!core::com_thread::ensure_com()) throw std::runtime_error("COM could not be initialised");
    auto rows = pf::wmi().query(wmi_namespace, wql);
    if (!rows.ok()) throw std::runtime_error("WMI query failed: 0x" + lower_hex(rows.error));
    Json out = Json::array();
    for (const pf::WmiRow& row : rows.value) {
      Json r = Json::object();
      // Each property becomes a member under its own name. An empty variant becomes JSON null, so
      // a property without a value still shows in the row; other types convert directly.
      for (const auto& [name, value] : row.properties)
        r[name] = std::visit(
            [](const auto& x) -> Json {
              using T = std::decay_t<decltype(x)>;
              // The branch must be chosen at compile time, since `std::monostate` has no
              // conversion to JSON and the other branch would not compile for it.
              if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
              } else {
                return x;
              }
            },
            value);
      out.push_back(std::move(r));
    }
    return out;
  });
}

constexpr std::string_view kDefenderLog = "Microsoft-Windows-Windows Defender/Operational";

}  // namespace

// Opens a manager for this one query. `collect_services` opens one itself and passes it to
// `status_with` for the whole list instead.
std::string service_status(const std::string& name) { return status_with(open_manager(), name); }

DiagnosticCheckResult collect_security_products() {
  constexpr std::string_view kId = "admin_security_products";
  Json detail = Json::object();
  std::vector<Json> findings;
  // Becomes true once one source has completed, even if it held nothing: a missing registry value,
  // an empty product list or an empty event log are answers too.
  bool any_read = false;

  const RegRead realtime =
      reg_read("SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection", "DisableRealtimeMonitoring");
  any_read = any_read || realtime.read;
  detail["defender_realtime_disabled_value"] = realtime.value;
  if (is_number(realtime.value, 1)) {
    FindingRequest r = request(kId, "defender_realtime_off", "warning", 0.7, true);
    r.problem = "Windows Defender real-time protection is disabled on this machine.";
    r.evidence = {"HKLM ...\\Windows Defender\\Real-Time Protection\\DisableRealtimeMonitoring = 1"};
    r.probable_cause =
        "A third-party antivirus took over (normal), or a debloat script/manual change switched Defender "
        "off with nothing replacing it.";
    r.repair_steps = {
        "Open Windows Security > Virus & threat protection and confirm SOME antivirus is active.",
        "If none is, re-enable Microsoft Defender real-time protection there."};
    r.verification =
        "Re-run the elevated diagnostic \u2014 the registered AV list should show an enabled product.";
    findings.push_back(finding(r));
  }
  // Reported in `detail` only: it neither raises a finding nor counts towards `any_read`.
  detail["defender_tamper_protection"] =
      admin_diagnostics::reg("SOFTWARE\\Microsoft\\Windows Defender\\Features", "TamperProtection");

  const admin_diagnostics::Outcome av =
      wmi_rows("root\\SecurityCenter2", "SELECT displayName, productState FROM AntiVirusProduct");
  if (!av.ok) {
    // Null marks a failed query, as opposed to the empty array of a query that found no products.
    // The error text is redacted before it is stored.
    detail["antivirus_products"] = nullptr;
    detail["securitycenter_note"] = redact(av.text);
  } else {
    any_read = true;
    Json products = Json::array();
    std::vector<std::string> evidence;
    bool any_enabled = false;
    for (const Json& row : av.value) {
      // Mixing a member with a fresh `Json()` makes the conditional yield a temporary copy, whose
      // life the const reference extends to the end of the loop body. The `contains` test is
      // needed because indexing a const object with a missing key is undefined.
      const Json& name = row.contains("displayName") ? row["displayName"] : Json();
      const Json& state = row.contains("productState") ? row["productState"] : Json();
      const std::string shown_name = name.is_string() ? redact(name.get<std::string>()) : "?";
      // A missing or non-integer state stays 0 and so counts as not enabled.
      std::int64_t value = 0;
      if (state.is_number_integer()) value = state.get<std::int64_t>();
      // Bit 0x1000 of the state is taken as a hint that the product is on. 397568 is 0x61100 and
      // has the bit, so it is enabled; 393472 is 0x60100 and lacks it.
      const bool enabled = (value & 0x1000) != 0;
      any_enabled = any_enabled || enabled;
      products.push_back(Json{{"name", shown_name}, {"product_state", value}, {"enabled_hint", enabled}});
      evidence.push_back(shown_name + ": productState=0x" + lower_hex(value));
    }
    detail["antivirus_products"] = products;
    // One enabled product is enough to suppress the finding. An empty list raises none either,
    // since the finding speaks of products that are registered but inactive.
    if (!products.empty() && !any_enabled) {
      FindingRequest r = request(kId, "no_enabled_av", "warning", 0.5, false);
      r.problem = "Antivirus products are registered but none reports an enabled/active state.";
      r.evidence = std::move(evidence);
      r.probable_cause = "An AV was uninstalled incompletely or its real-time engine is switched off.";
      r.repair_steps = {"Open Windows Security and confirm which product actively protects this PC."};
      r.verification = "Re-run the elevated diagnostic \u2014 one product should report enabled.";
      findings.push_back(finding(r));
    }
  }

  Json profiles = Json::object();
  // Profiles whose EnableFirewall reads 0. They are gathered first so that one finding covers them
  // together; a missing or unreadable value shows in `detail` but does not count as off.
  std::vector<std::string> off;
  for (const char* profile : {"DomainProfile", "StandardProfile", "PublicProfile"}) {
    const RegRead v = reg_read(
        std::string("SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\") +
            profile,
        "EnableFirewall");
    any_read = any_read || v.read;
    profiles[profile] = v.value;
    if (is_number(v.value, 0)) off.emplace_back(profile);
  }
  detail["firewall_profiles"] = profiles;
  if (!off.empty()) {
    FindingRequest r = request(kId, "firewall_profile_off", "warning", 0.75, true);
    // Names are joined with a comma before each one but the first: DomainProfile and PublicProfile
    // off gives "DomainProfile, PublicProfile", with one evidence line for each.
    std::string joined;
    for (const std::string& p : off) {
      joined += (joined.empty() ? "" : ", ") + p;
      r.evidence.push_back(p + ": EnableFirewall=0");
    }
    r.problem = "The Windows Firewall is disabled for: " + joined + ".";
    r.probable_cause = "An optimization script or manual change disabled the firewall profile.";
    r.repair_steps = {
        "Open Windows Security > Firewall & network protection and re-enable the profile unless a "
        "third-party firewall replaces it."};
    r.verification =
        "Re-run the elevated diagnostic \u2014 every profile should read enabled (or a third-party firewall "
        "should be registered).";
    findings.push_back(finding(r));
  }

  // The filter picks two Defender event ids. Reading in reverse direction puts the newest events
  // first, so the count limit drops the oldest ones. The command is built from constants and the
  // tool's own path, with nothing read from the machine by this collector.
  const admin_diagnostics::Outcome detections = admin_diagnostics::run_capped(
      {core::winexec::wevtutil_exe(), "qe", std::string(kDefenderLog),
       "/q:*[System[(EventID=1116 or EventID=1117)]]",
       "/c:" + std::to_string(admin_diagnostics::EVT_MAX_EVENTS), "/rd:true", "/f:text"});
  if (!detections.ok) {
    // Null means the log could not be read; an empty list, set below, means it was read and gave
    // no lines.
    detail["defender_recent_detections_excerpt"] = nullptr;
  } else {
    any_read = true;
    const std::vector<std::string> lines = admin_diagnostics::excerpt(detections.text);
    detail["defender_recent_detections_excerpt"] = lines;
    if (!lines.empty()) {
      FindingRequest r = request(kId, "defender_recent_detections", "info", 0.5, false);
      r.problem =
          "Windows Defender recorded recent detection/quarantine events \u2014 check whether a Tavrin file "
          "(tavrin.exe, PresentMon.exe) was among them.";
      r.evidence = lines;
      r.probable_cause =
          "Defender flagged something recently; new unsigned tools are common false positives.";
      r.repair_steps = {"Open Windows Security > Protection history.",
                        "If a Tavrin file was quarantined, restore it and add an allow entry."};
      r.verification = "Re-launch Tavrin \u2014 the blocked feature should work once the file is restored.";
      findings.push_back(finding(r));
    }
  }
  // Reached with false only if the real-time value, the product query, the three firewall profiles
  // and the event log all failed.
  if (!any_read)
    return unavailable(
        kId,
        "no security-state source was readable (registry, SecurityCenter2 and the Defender event "
        "log all failed)",
        detail);
  return ok(kId, std::move(findings), detail);
}

namespace {

constexpr const char* kSrpV2 = "SOFTWARE\\Policies\\Microsoft\\Windows\\SrpV2";

// What the AppLocker policy key holds. `read` is true once the key was opened or found not to
// exist; `note` carries the redacted error otherwise. A null count marks a collection that could
// not be opened or counted.
struct Collections {
  bool read = false;
  std::string note;
  std::vector<std::pair<std::string, Json>> counts;  // in enumeration order
};

// The subkeys of an open key, at most `cap` of them.
std::vector<std::string> subkeys(const pf::RegKey& key, std::uint32_t cap) {
  // Any enumeration error ends the loop, which is also how the end of the subkeys shows itself.
  // The cap bounds the work on a key with very many subkeys.
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < cap; ++i) {
    auto name = pf::registry().enum_key(key, i);
    if (!name.ok()) break;
    out.push_back(std::move(name.value));
  }
  return out;
}

Collections applocker_collections() {
  Collections out;
  auto root = pf::registry().open_key(pf::RootKey::local_machine, kSrpV2, pf::reg::key_read);
  if (!root.ok()) {
    // A missing policy key is an answer, not a failure: it leaves `counts` empty and lets the
    // collector report that nothing is configured.
    if (root.error == pf::err::file_not_found) {
      out.read = true;  // no policy at all
    } else {
      out.note = redact(win_error_text(root.error));
    }
    return out;
  }
  out.read = true;
  for (const std::string& name : subkeys(root.value, 64)) {
    auto collection = pf::registry().open_key(root.value, name, pf::reg::key_read);
    if (!collection.ok()) {
      // The collection is kept with a null count, so that it still appears in the result instead
      // of looking absent.
      out.counts.emplace_back(name, nullptr);
      continue;
    }
    auto info = pf::registry().query_info_key(collection.value);
    if (!info.ok()) {
      out.counts.emplace_back(name, nullptr);
      continue;
    }
    // The count is the number of subkeys directly under the collection, one for each rule.
    out.counts.emplace_back(name, info.value.subkeys);
  }
  return out;
}

// {'Exe': 3, 'Dll': 0}: the collections as a mapping is printed.
std::string mapping_text(const std::vector<std::pair<std::string, Json>>& counts) {
  std::string out = "{";
  for (const auto& [name, count] : counts) {
    // The opening brace already takes one character, so a length above 1 means an entry has been
    // written and a separator is due.
    if (out.size() > 1) out += ", ";
    out += "'" + name + "': " + (count.is_null() ? std::string("None") : count.dump());
  }
  return out + "}";
}

// The WDAC files: whether SiPolicy.p7b exists and how many active ".cip"
// policies there are; nothing when the policy folder cannot be listed.
std::optional<Json> wdac_files() {
  const std::string ci = core::winexec::system32_tool({"CodeIntegrity"});
  auto p7b = pf::files().get_file_attributes(wp::join(ci, "SiPolicy.p7b"));
  // A directory of that name does not count, and a failed attribute query reads as not present.
  const bool sipolicy = p7b.ok() && !(p7b.value.attributes & pf::file_attr::directory);
  std::int64_t active = 0;
  auto listed = pf::files().list_directory(wp::join(ci, "CiPolicies\\Active"));
  if (!listed.ok()) {
    // A missing folder simply means no active policies, so the count stays 0. Any other error
    // leaves the count unknown, and then the result for SiPolicy.p7b is dropped with it.
    if (listed.error != pf::err::path_not_found && listed.error != pf::err::file_not_found)
      return std::nullopt;
  } else {
    for (const pf::FindData& f : listed.value) {
      const std::string name = core::text::lower(f.name);
      // The name was lowered first, so "A.CIP" matches too. The length test keeps the subtraction
      // from wrapping around on names shorter than four characters.
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".cip") == 0) ++active;
    }
  }
  return Json{{"sipolicy_p7b", sipolicy}, {"active_cip_policies", active}};
}

}  // namespace

DiagnosticCheckResult collect_execution_control() {
  constexpr std::string_view kId = "admin_execution_control";
  Json detail = Json::object();
  std::vector<Json> findings;
  bool any_read = false;

  const Collections collections = applocker_collections();
  any_read = any_read || collections.read;
  if (!collections.note.empty()) detail["applocker_note"] = collections.note;
  Json listed = Json::object();
  bool any_rule = false;
  for (const auto& [name, count] : collections.counts) {
    listed[name] = count;
    // A null count is no evidence of rules, so an unreadable collection cannot raise the finding
    // by itself; a collection with 0 rules cannot either.
    any_rule = any_rule || (count.is_number_integer() && count.get<std::int64_t>() > 0);
  }
  detail["applocker_rule_collections"] = listed;
  // The service state sets the severity below: rules while AppIDSvc is running are a warning,
  // otherwise only information. It does not count towards `any_read`, and a failed query is shown
  // as null.
  const std::string appid = service_status("AppIDSvc");
  detail["appidsvc_state"] = appid == "query_failed" ? Json(nullptr) : Json(appid);
  if (any_rule) {
    FindingRequest r =
        request(kId, "applocker_configured", appid == "running" ? "warning" : "info", 0.7, true);
    r.problem =
        "AppLocker rules are configured on this machine \u2014 they can silently block tavrin.exe or its "
        "bundled tools from starting.";
    r.evidence = {
        "rule collections: " + mapping_text(collections.counts),
        "AppIDSvc (enforcement service): " + (appid == "query_failed" ? std::string("None") : appid)};
    r.probable_cause = "This PC is (or was) centrally managed, or a hardening guide configured AppLocker.";
    r.repair_steps = {
        "If Tavrin fails to launch or capture, an administrator must add allow rules for tavrin.exe and "
        "PresentMon.exe (secpol.msc > Application Control Policies)."};
    r.verification =
        "Launch Tavrin and run an FPS capture \u2014 no AppLocker block event should appear in the elevated "
        "event-log check.";
    findings.push_back(finding(r));
  }

  const RegRead level =
      reg_read("SOFTWARE\\Policies\\Microsoft\\Windows\\Safer\\CodeIdentifiers", "DefaultLevel");
  any_read = any_read || level.read;
  detail["srp_default_level"] = level.value;
  if (is_number(level.value, 0)) {
    FindingRequest r = request(kId, "srp_default_disallow", "serious", 0.8, true);
    r.problem =
        "A Software Restriction Policy with a default-disallow level is present \u2014 unlisted programs "
        "(like Tavrin) are blocked from running.";
    r.evidence = {"Safer\\CodeIdentifiers DefaultLevel = 0 (Disallowed)"};
    r.probable_cause = "A hardening policy or management tool set SRP to default-deny.";
    r.repair_steps = {"An administrator must add path/hash allow rules for Tavrin's install folder."};
    r.verification = "Tavrin starts without an SRP block event.";
    findings.push_back(finding(r));
  }

  const std::optional<Json> wdac = wdac_files();
  // The text "unreadable" replaces the object when the policy folder could not be listed, which
  // keeps that case apart from an object reporting false and 0.
  detail["wdac"] = wdac ? *wdac : Json("unreadable");
  detail["device_guard_vbs"] = admin_diagnostics::reg("SYSTEM\\CurrentControlSet\\Control\\DeviceGuard",
                                                      "EnableVirtualizationBasedSecurity");
  if (wdac) {
    any_read = true;
    const bool sipolicy = (*wdac)["sipolicy_p7b"].get<bool>();
    const std::int64_t active = (*wdac)["active_cip_policies"].get<std::int64_t>();
    // Either form of policy is enough. SiPolicy.p7b absent with two active .cip files, for
    // instance, gives a finding whose evidence reads False and 2.
    if (sipolicy || active > 0) {
      FindingRequest r = request(kId, "wdac_policy_present", "info", 0.6, true);
      r.problem =
          "A WDAC/App Control code-integrity policy is deployed \u2014 unsigned or un-allowlisted binaries "
          "can "
          "be refused.";
      r.evidence = {std::string("SiPolicy.p7b present: ") + (sipolicy ? "True" : "False"),
                    "active .cip policies: " + std::to_string(active)};
      r.probable_cause = "Smart App Control, corporate management, or a manual WDAC deployment.";
      r.repair_steps = {
          "If Tavrin components fail to start, the policy owner must allowlist them (signer or hash rule)."};
      r.verification = "Tavrin's components start without CodeIntegrity block events.";
      findings.push_back(finding(r));
    }
  }

  const RegRead cfa = reg_read(
      "SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access",
      "EnableControlledFolderAccess");
  any_read = any_read || cfa.read;
  detail["controlled_folder_access"] = cfa.value;
  // 1 is block mode and a warning, 2 is audit mode and only information; other values raise
  // nothing. A value of 2 gives the evidence "EnableControlledFolderAccess = 2 (audit)".
  if (is_number(cfa.value, 1) || is_number(cfa.value, 2)) {
    const bool block = is_number(cfa.value, 1);
    const std::string mode = block ? "block" : "audit";
    FindingRequest r = request(kId, "controlled_folder_access_on", block ? "warning" : "info", 0.75, true);
    r.problem = "Controlled Folder Access is enabled (" + mode +
                " mode) \u2014 in block mode it can silently stop Tavrin writing its settings and results.";
    r.evidence = {"EnableControlledFolderAccess = " + cfa.value.dump() + " (" + mode + ")"};
    r.probable_cause =
        "Windows Security ransomware protection was switched on (a good default) without allowing Tavrin.";
    r.repair_steps = {
        "Windows Security > Virus & threat protection > Manage ransomware protection > Allow an app through "
        "Controlled folder access > add tavrin.exe."};
    r.verification = "Re-run the standard diagnostic \u2014 the data-dir writability probe should pass.";
    findings.push_back(finding(r));
  }
  if (!any_read) return unavailable(kId, "no execution-control policy source was readable", detail);
  return ok(kId, std::move(findings), detail);
}

DiagnosticCheckResult collect_services() {
  constexpr std::string_view kId = "admin_services";
  // One manager handle serves the whole loop. If it could not be opened, the loop still runs and
  // records the start modes.
  const std::optional<pf::ScHandle> manager = open_manager();
  Json services = Json::object();
  bool any_answered = false;
  for (std::string_view name : kServices) {
    const std::string n(name);
    const std::string status = status_with(manager, n);
    // "not_installed" counts as an answer. Start modes do not: with only those readable, the
    // result is still `unavailable`.
    any_answered = any_answered || status != "query_failed";
    services[n] = Json{{"status", status}, {"start_mode", start_mode(n)}};
  }
  Json detail = {{"services", services}};
  if (!any_answered)
    return unavailable(kId, "service states not queryable even from the elevated context", detail);
  std::vector<Json> findings;
  for (const Watched& w : kWatched) {
    const Json& s = services[std::string(w.name)];
    const std::string status = s["status"].get<std::string>();
    const Json& mode = s["start_mode"];
    // Anything but running counts as stopped here, including paused and the pending states. A
    // service that is missing or could not be queried is left out, since its state is not known to
    // be wrong.
    const bool stopped = status != "running" && status != "not_installed" && status != "query_failed";
    // Catches what `stopped` leaves out: a status of "query_failed" with a start mode of
    // "disabled" still gives a finding. A service that is disabled but running gives none.
    const bool disabled = mode == Json("disabled") && status != "running";
    if (!stopped && !disabled) continue;
    const std::string name(w.name);
    const std::string label(w.label);
    std::string slug = name + "_not_running";
    // "Winmgmt" becomes "winmgmt_not_running". The cast to unsigned char is required because
    // `std::tolower` is undefined for negative values other than EOF.
    for (char& c : slug) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FindingRequest r;
    r.check_id = std::string(kId);
    r.slug = slug;
    // The mode goes through `shown` because it may be a string, a number or null, not just text.
    r.problem = "The " + label + " service (" + name + ") is not running (status: " + status +
                ", start mode: " + shown(mode) + ") \u2014 " + std::string(w.why) + ".";
    r.evidence = {name + ": status=" + status + ", start=" + shown(mode)};
    r.probable_cause = "A debloat script or manual change stopped or disabled a stock Windows service.";
    r.severity = "serious";
    r.confidence = 0.85;
    r.admin_required = true;
    r.repair_steps = {"Open services.msc, find '" + label + "', set Startup type to Automatic and Start it.",
                      "Reboot if it refuses to start."};
    r.verification = "Re-run this diagnostic \u2014 " + name + " should read 'running'.";
    findings.push_back(finding(r));
  }
  return ok(kId, std::move(findings), detail);
}

}  // namespace tavrin::diag::admin_collectors
