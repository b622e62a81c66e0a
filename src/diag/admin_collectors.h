// The eight read-only collectors of the elevated diagnostics worker, one per
// allowlisted check id, in the allowlist's order. Each reads what only an
// administrator may read, and changes nothing. Every text taken from the
// machine is redacted before it enters a detail; nothing a tool printed ever
// becomes a path or a command.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostic_checks.h"

namespace tavrin::diag::admin_collectors {

// Defender, registered antivirus products, firewall profiles, recent detections.
DiagnosticCheckResult collect_security_products();
// AppLocker, Software Restriction Policy, WDAC, Controlled Folder Access.
DiagnosticCheckResult collect_execution_control();
// Status and start mode of the services the program depends on.
DiagnosticCheckResult collect_services();
// Device problem codes and display-driver signing.
DiagnosticCheckResult collect_pnp_devices();
// Permissions of the program's own executable, its folder and its data folder.
DiagnosticCheckResult collect_acl();
// Bounded excerpts of the protected event logs.
DiagnosticCheckResult collect_event_logs();
// Firewall rules naming the program, and the loopback listeners.
DiagnosticCheckResult collect_firewall_ports();
// The WebView2 runtime and the VC runtime registration.
DiagnosticCheckResult collect_dependencies();

// The per-user Local AppData folder from the known-folder API, else from the
// older CSIDL call: the first that is an existing folder, links resolved.
// Never from the environment, which the worker inherits from the user.
std::optional<std::string> local_appdata();
// The Program Files (x86) folder from the known-folder API, else the CSIDL
// call, else "Program Files (x86)" and then "Program Files" at the root of
// the canonical System32 folder's drive: the first that is an existing
// folder, links resolved. Never from the environment.
std::optional<std::string> program_files_x86();

// The Service Control Manager's status text of `name`: one of the states,
// "not_installed" or "query_failed".
std::string service_status(const std::string& name);

// What PowerShell's ConvertTo-Json printed, as a list: blank output is an
// empty list, a single object a list of one. Nothing with `error` set when it
// is not JSON (a leading byte-order mark is not part of the document).
std::optional<Json> cim_rows(std::string_view output, std::string& error);

// The records the PnP problem-device rows give: each device of `rows` (the
// first eight of them) as its finding.
std::vector<Json> device_findings(const Json& rows);
// `display_drivers` of the first four driver rows, and a finding per driver
// whose IsSigned is false.
Json display_drivers(const Json& rows, std::vector<Json>& findings);

// How often "Event[" occurs in a wevtutil text rendering.
std::size_t events_seen(std::string_view text);

// The collectors by check id.
extern const std::array<CheckEntry, 8> COLLECTORS;

}  // namespace tavrin::diag::admin_collectors
