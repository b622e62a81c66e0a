#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/registry_value.h"
#include "core/registry_write.h"
#include "diag/admin_collectors.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"

namespace tavrin::diag::admin_collectors {

namespace {

namespace pf = platform;

constexpr std::string_view kServices[] = {"Winmgmt",  "EventLog", "Schedule", "MpsSvc",   "WinDefend",
                                          "AppIDSvc", "SysMain",  "WSearch",  "DiagTrack"};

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
std::string service_status(const std::optional<pf::ScHandle>& manager, const std::string& name) {
  if (!manager) return "query_failed";
  auto service = pf::services().open_service(*manager, name, pf::svc::service_query_status);
  if (service.error == pf::err::service_does_not_exist) return "not_installed";
  if (!service.ok()) return "query_failed";
  auto status = pf::services().query_service_status(service.value);
  if (!status.ok()) return "query_failed";
  const char* text = status_name(status.value.current_state);
  return text ? text : "query_failed";
}

// "boot", "system", "auto", "manual", "disabled"; another number stays the number; null when missing.
Json start_mode(const std::string& name) {
  const core::RegistryValue v =
      core::get_registry(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\" + name, "Start");
  std::optional<std::int64_t> n;
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) n = *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) n = static_cast<std::int64_t>(*u);
  if (!n) return nullptr;
  static constexpr const char* kModes[] = {"boot", "system", "auto", "manual", "disabled"};
  if (*n >= 0 && *n <= 4) return kModes[*n];
  return *n;
}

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

std::string shown(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.is_null() ? "None" : v.dump();
}

}  // namespace

DiagnosticCheckResult collect_services() {
  constexpr std::string_view kId = "admin_services";
  std::optional<pf::ScHandle> manager;
  if (auto m = pf::services().open_sc_manager("", pf::svc::sc_manager_connect); m.ok())
    manager = std::move(m.value);
  Json services = Json::object();
  bool any_answered = false;
  for (std::string_view name : kServices) {
    const std::string n(name);
    const std::string status = service_status(manager, n);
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
    const bool stopped = status != "running" && status != "not_installed" && status != "query_failed";
    const bool disabled = mode == Json("disabled") && status != "running";
    if (!stopped && !disabled) continue;
    const std::string name(w.name);
    const std::string label(w.label);
    std::string slug = name + "_not_running";
    for (char& c : slug) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FindingRequest r;
    r.check_id = std::string(kId);
    r.slug = slug;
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
