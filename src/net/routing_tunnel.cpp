// The tunnel operations of WindowsPlatform: the tunnel service's checks and
// removal, the WireGuard and route checks, the proofs that nothing of the
// user's tunnels is left, the retirement of a completed record and the user's
// recovery task. Every object acted on is derived from an intent that belongs
// to this user and installation; no name is taken from the machine and acted on.
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/com_thread.h"
#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/protected_files.h"
#include "core/winexec.h"
#include "net/ip_text.h"
#include "net/routing_windows.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::net::routing {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

constexpr pf::WinError kServiceDoesNotExist = 1060;
constexpr pf::WinError kServiceNotActive = 1062;
constexpr double kStopWaitSeconds = 5.0;
constexpr double kWireGuardTimeout = 3.0;
constexpr double kQueryTimeout = 8.0;
constexpr std::size_t kMaxWireGuardOutput = 8192;
constexpr std::size_t kMaxQueryOutput = 65536;
constexpr std::size_t kMaxFolderEntries = 4096;
constexpr std::array<std::string_view, 5> kWireGuardFields = {"public-key", "peers", "endpoints",
                                                              "allowed-ips", "latest-handshakes"};

bool ci_equal(std::string_view a, std::string_view b) { return wp::iequals(a, b); }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ci_equal(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ci_equal(s.substr(s.size() - suffix.size()), suffix);
}

std::vector<std::string> fields_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::string trim_ws(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A PowerShell single-quoted literal.
std::string ps_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The Service Control Manager and, when it exists, the named service.
struct ServiceScope {
  std::optional<pf::ScHandle> manager;
  std::optional<pf::ScHandle> service;
};

ServiceScope open_service_scope(const std::string& name) {
  ServiceScope scope;
  auto& scm = pf::services();
  auto manager = scm.open_sc_manager("", pf::svc::sc_manager_connect);
  if (!manager.ok()) throw core::OsError(manager.error, name, "the Service Control Manager cannot be opened");
  scope.manager = std::move(manager.value);
  auto service = scm.open_service(*scope.manager, name, pf::svc::service_all_access);
  if (service.ok()) {
    scope.service = std::move(service.value);
  } else if (service.error != kServiceDoesNotExist) {
    throw core::OsError(service.error, name, "the service cannot be opened");
  }
  return scope;
}

}  // namespace

namespace {

// The command line of the tunnel service, quoted as the C runtime reads it back.
std::string quoted_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// The identity checks of an existing tunnel service.
void check_service_identity(const pf::ScHandle& service, const std::string& expected_command) {
  auto config = pf::services().query_service_config(service);
  if (!config.ok()) throw core::OsError(config.error, "", "the service configuration cannot be read");
  const pf::ServiceConfig& c = config.value;
  std::vector<std::string> deps;
  for (const auto& d : c.dependencies) deps.push_back(d);
  const bool dependencies = deps.size() == 2 && ((ci_equal(deps[0], "nsi") && ci_equal(deps[1], "tcpip")) ||
                                                 (ci_equal(deps[0], "tcpip") && ci_equal(deps[1], "nsi")));
  const bool account = c.service_start_name == "LocalSystem" || c.service_start_name == "LocalSystemAccount";
  if ((c.service_type & ~pf::svc::interactive_process) != pf::svc::win32_own_process ||
      c.start_type != pf::svc::demand_start || c.binary_path_name != expected_command || !account ||
      !dependencies)
    fail(RoutingCode::owned_service_identity_changed);
}

// What an entry for anyone outside the trusted owners may grant on a tunnel
// service: query configuration and status, enumerate dependents,
// interrogate, read control and generic read.
constexpr std::uint32_t kServiceReadOnlyRights = 0x8002008D;

// The owner and access list of a tunnel service: a trusted owner, an access
// list, and only read-only rights for anyone else.
void check_service_trust(const pf::ScHandle& service) {
  auto descriptor = pf::services().query_service_object_security(
      service, pf::security_info::owner | pf::security_info::dacl);
  if (!descriptor.ok()) throw core::OsError(descriptor.error, "", "the service descriptor cannot be read");
  try {
    core::protected_files::assert_descriptor(descriptor.value, false);
  } catch (const core::PermissionDenied&) {
    fail(RoutingCode::untrusted_owned_service);
  }
  const auto& trusted = core::protected_files::TRUSTED_OWNERS;
  for (const pf::Ace& ace : descriptor.value.dacl) {
    if (ace.flags & pf::ace_flag::inherit_only || ace.type != pf::ace_type::access_allowed) continue;
    const bool owner = std::any_of(trusted.begin(), trusted.end(),
                                   [&](const char* sid) { return pf::sid_equal(ace.sid, sid); });
    if (!owner && (ace.mask & ~kServiceReadOnlyRights)) fail(RoutingCode::untrusted_owned_service);
  }
}

// The identity and trust checks every use of an opened or created service makes.
void check_service(const pf::ScHandle& service, const std::string& expected_command) {
  check_service_identity(service, expected_command);
  check_service_trust(service);
}

// Stops a service that is not stopped; false when it is not stopped within
// the stop wait.
bool stop_and_wait(const pf::ScHandle& service, const std::string& name, WindowsPlatform& platform) {
  auto& scm = pf::services();
  auto status = scm.query_service_status(service);
  if (!status.ok()) throw core::OsError(status.error, name, "the service status cannot be read");
  if (status.value.current_state == pf::svc::stopped) return true;
  auto sent = scm.control_service(service, pf::svc::control_stop);
  if (!sent.ok() && sent.error != kServiceNotActive)
    throw core::OsError(sent.error, name, "the service cannot be stopped");
  const std::int64_t until = pf::clock().monotonic_ns() + static_cast<std::int64_t>(kStopWaitSeconds * 1e9);
  for (;;) {
    auto now = scm.query_service_status(service);
    if (!now.ok()) throw core::OsError(now.error, name, "the service status cannot be read");
    if (now.value.current_state == pf::svc::stopped) return true;
    if (pf::clock().monotonic_ns() >= until) return false;
    platform.sleep(0.1);
  }
}

}  // namespace

std::string WindowsPlatform::service_command(const OwnedIdentity& id) const {
  return quoted_argument(wireguard_) + " /tunnelservice " + quoted_argument(id.config_path);
}

void WindowsPlatform::start_service(const Json& intent) {
  const OwnedIdentity id = owned(intent);
  const std::string command = service_command(id);
  auto& scm = pf::services();
  auto manager = scm.open_sc_manager("", pf::svc::sc_manager_connect | pf::svc::sc_manager_create_service);
  if (!manager.ok())
    throw core::OsError(manager.error, id.service, "the Service Control Manager cannot be opened");
  auto existing = scm.open_service(manager.value, id.service, pf::svc::service_all_access);
  if (existing.ok()) fail(RoutingCode::owned_service_name_in_use);
  if (existing.error != kServiceDoesNotExist)
    throw core::OsError(existing.error, id.service, "the service cannot be opened");
  core::protected_files::assert_protected(wireguard_);
  core::protected_files::assert_protected(id.config_path);
  bool present = false;
  const std::string bytes = read_bytes(id.tunnel + ".conf.dpapi", MAX_RECORD_BYTES, false, &present);
  auto digest = pf::crypto().sha256(bytes);
  if (!digest.ok() || intent.at("config_sha256") != pf::to_hex(digest.value))
    fail(RoutingCode::changed_owned_config);

  pf::ServiceConfig config;
  config.service_type = pf::svc::win32_own_process;
  config.start_type = pf::svc::demand_start;
  config.error_control = pf::svc::error_normal;
  config.binary_path_name = command;
  config.dependencies = {"Nsi", "TcpIp"};
  config.service_start_name = "LocalSystem";
  config.display_name = "WireGuard Tunnel: " + id.tunnel;
  auto made = scm.create_service(manager.value, id.service, config, pf::svc::service_all_access);
  if (made.error == pf::err::service_exists) fail(RoutingCode::owned_service_name_in_use);
  if (!made.ok()) throw core::OsError(made.error, id.service, "the tunnel service cannot be created");
  // The hardened descriptor and the SID type go on at once, through the
  // creating handle: a service that lacks either is deleted before anything
  // could start it.
  const auto harden = [&]() -> pf::WinError {
    auto descriptor = pf::sddl_to_security_descriptor(PRIVATE_SDDL);
    if (!descriptor.ok()) return descriptor.error;
    if (pf::WinError rc = scm.set_service_object_security(
            made.value, pf::security_info::owner | pf::security_info::dacl, descriptor.value))
      return rc;
    return scm.change_service_sid_type(made.value, pf::svc::sid_type_unrestricted);
  };
  if (const pf::WinError rc = harden()) {
    (void)scm.delete_service(made.value);  // the failure to harden is what is raised
    throw core::OsError(rc, id.service, "the tunnel service cannot be secured");
  }
  check_service(made.value, command);
  if (const pf::WinError rc = scm.start_service(made.value))
    throw core::OsError(rc, id.service, "the tunnel service cannot be started");
}

bool WindowsPlatform::service_running(const Json& intent) {
  const OwnedIdentity id = owned(intent);
  ServiceScope scope = open_service_scope(id.service);
  if (!scope.service) return false;
  check_service(*scope.service, service_command(id));
  auto status = pf::services().query_service_status(*scope.service);
  if (!status.ok()) throw core::OsError(status.error, id.service, "the service status cannot be read");
  return status.value.current_state == pf::svc::running;
}

bool WindowsPlatform::remove_owned(const Json& intent) {
  const OwnedIdentity id = owned(intent);
  {
    ServiceScope scope = open_service_scope(id.service);
    if (scope.service) {
      check_service(*scope.service, service_command(id));
      if (!stop_and_wait(*scope.service, id.service, *this)) return false;
      const pf::WinError rc = pf::services().delete_service(*scope.service);
      if (rc != pf::err::success && rc != pf::err::service_marked_for_delete)
        throw core::OsError(rc, id.service, "the tunnel service cannot be deleted");
    }
  }
  // Still openable once every handle of ours is closed: its deletion is pending.
  if (open_service_scope(id.service).service) return false;
  const Json found = native_query(
      "$n = " + ps_quote(id.tunnel) +
      "; $a = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { "
      "[string]::Equals($_.Name, $n, [System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -gt 16) "
      "{ throw 'Too many owned adapters' }; @{names = @($a | ForEach-Object { $_.Name })} | ConvertTo-Json "
      "-Compress");
  // Any adapter the query names is one of that name, whatever its case.
  const auto names = adapter_names(found);
  if (!names || !names->empty()) return false;
  bool present = false;
  const std::string bytes = read_bytes(id.tunnel + ".conf.dpapi", MAX_RECORD_BYTES, true, &present);
  if (present) {
    auto digest = pf::crypto().sha256(bytes);
    if (!digest.ok() || intent.at("config_sha256") != pf::to_hex(digest.value)) return false;
    const pf::WinError rc = pf::files().delete_file(id.config_path);
    if (rc != pf::err::success) throw core::OsError(rc, id.config_path);
  }
  return true;
}

bool WindowsPlatform::no_orphans() {
  const std::string prefix = tunnel_prefix(sid_);
  (void)folder();
  auto& scm = pf::services();
  auto manager = scm.open_sc_manager("", pf::svc::sc_manager_connect | pf::svc::sc_manager_enumerate_service);
  if (!manager.ok()) throw core::OsError(manager.error, "", "the Service Control Manager cannot be opened");
  auto listed = scm.enum_services_status(manager.value, pf::svc::type_win32, pf::svc::state_all);
  if (!listed.ok()) throw core::OsError(listed.error, "", "the services cannot be listed");
  const std::string service_prefix = std::string(SERVICE_PREFIX) + prefix;
  for (const auto& s : listed.value)
    if (istarts_with(s.service_name, service_prefix)) return false;
  const Json found = native_query(
      "$p = " + ps_quote(prefix) +
      "; $a = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { "
      "$_.Name.StartsWith($p, [System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -gt 16) { throw "
      "'Too many owned adapters' }; @{names = @($a | ForEach-Object { $_.Name })} | ConvertTo-Json "
      "-Compress");
  const auto names = adapter_names(found);
  if (!names || !names->empty()) return false;
  auto entries = pf::files().list_directory(folder());
  if (!entries.ok()) throw core::OsError(entries.error, folder());
  if (entries.value.size() > kMaxFolderEntries) return false;
  for (const auto& e : entries.value)
    if (istarts_with(e.name, prefix) && iends_with(e.name, ".conf.dpapi")) return false;
  return true;
}

bool WindowsPlatform::config_absent(const Json& intent) {
  const OwnedIdentity id = owned(intent);
  auto look = pf::files().get_file_attributes(id.config_path);
  if (look.ok()) return false;
  if (pf::err::not_found(look.error)) return true;
  throw core::OsError(look.error, id.config_path);
}

bool WindowsPlatform::retire_completed_record() {
  const Json stored = read_record();
  const Json pulse = read_pulse();
  if (stored.is_null()) return pulse.is_null() && no_orphans() && task_absent();
  const Json intent = record(stored);
  (void)owned(intent);
  if (intent["phase"] != "cleaned" || !no_orphans() || !task_absent() || !config_absent(intent)) return false;
  if (!pulse.is_null()) {
    const bool form = pulse.is_object() && pulse.size() == 5 && pulse.contains("schema") &&
                      is_integer(pulse["schema"]) && pulse["schema"].get<double>() == 1 &&
                      pulse.contains("session") && pulse["session"] == intent["session"] &&
                      pulse.contains("revision") && pulse["revision"] == intent["revision"] &&
                      pulse.contains("cleanup_verified") && pulse["cleanup_verified"].is_boolean() &&
                      pulse["cleanup_verified"] == true && pulse.contains("tick_ms") &&
                      is_integer(pulse["tick_ms"]) && pulse["tick_ms"].get<double>() >= 0;
    if (!form) return false;
    const std::string path = path_of(PULSE_FILE);
    core::protected_files::assert_protected(path);
    const pf::WinError rc = pf::files().delete_file(path);
    if (rc != pf::err::success) throw core::OsError(rc, path);
  }
  if (read_record() != stored) return false;
  const std::string path = path_of(INTENT_FILE);
  core::protected_files::assert_protected(path);
  const pf::WinError rc = pf::files().delete_file(path);
  if (rc != pf::err::success) throw core::OsError(rc, path);
  return read_record().is_null() && read_pulse().is_null();
}

namespace {

// The output of a bounded child run; `code` for a run that could not start,
// outlived `timeout_s`, exited non-zero or printed more than `max_output`.
std::string bounded_output(const std::vector<std::string>& argv, double timeout_s, bool check_argv,
                           std::size_t max_output, RoutingCode code) {
  core::winexec::RunOptions options;
  options.timeout_s = timeout_s;
  options.check_argv = check_argv;
  core::winexec::CompletedProcess done;
  try {
    done = core::winexec::run(argv, options);
  } catch (const core::winexec::TimeoutExpired&) {
    fail(code);
  } catch (const core::winexec::StartError&) {
    fail(code);
  }
  std::string out = done.stdout_text.value_or("");
  if (done.returncode != 0 || out.size() > max_output) fail(code);
  return out;
}

}  // namespace

std::string WindowsPlatform::wireguard_read(const Json& intent, std::string_view field) {
  if (std::find(kWireGuardFields.begin(), kWireGuardFields.end(), field) == kWireGuardFields.end())
    fail(RoutingCode::unsafe_wg_query);
  const OwnedIdentity id = owned(intent);
  core::protected_files::assert_protected(wg_);
  // wg.exe lives outside System32: its path was proved protected just now.
  return trim_ws(bounded_output({wg_, "show", id.tunnel, std::string(field)}, kWireGuardTimeout, false,
                                kMaxWireGuardOutput, RoutingCode::wireguard_query_failed));
}

Json WindowsPlatform::native_query(const std::string& script) {
  const std::string out =
      bounded_output({core::winexec::powershell_exe(), "-NoProfile", "-NonInteractive", "-EncodedCommand",
                      core::protected_files::encoded_command("$ErrorActionPreference='Stop'; " + script)},
                     kQueryTimeout, true, kMaxQueryOutput, RoutingCode::native_query_failed);
  Json value;
  if (!core::parse_json(trim_ws(out), value).ok) fail(RoutingCode::native_query_failed);
  return value;
}

bool handshake_fresh(std::string_view latest, const Json& intent, double now) {
  if (latest.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::vector<std::string> parts = fields_of(latest);
  if (parts.size() != 2 || parts[0] != intent.at("grant").at("server_public_key")) return false;
  const std::string& when = parts[1];
  if (when.empty() || when.size() > 18 ||
      !std::all_of(when.begin(), when.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const double at = static_cast<double>(std::stoll(when));
  return at >= intent.at("accepted_wall").get<double>() - 1 && at <= now + 5;
}

bool wireguard_matches(const WireGuardView& view, const Json& intent) {
  const Json& g = intent.at("grant");
  const std::string relay = g.at("server_public_key").get<std::string>();
  if (view.public_key != intent.at("client_public_key") || view.peers != relay) return false;
  const std::string endpoint =
      g.at("endpoint").get<std::string>() + ":" + std::to_string(g.at("port").get<int>());
  if (fields_of(view.endpoints) != std::vector<std::string>{relay, endpoint}) return false;
  const std::vector<std::string> allowed = fields_of(view.allowed_ips);
  std::set<std::string> granted;
  for (const Json& r : g.at("allowed_ips")) granted.insert(r.get<std::string>());
  return !allowed.empty() && allowed[0] == relay &&
         std::set<std::string>(allowed.begin() + 1, allowed.end()) == granted;
}

bool tunnel_routes_match(const Json& answer, const Json& intent) {
  if (!answer.is_object() || !answer.contains("routes") || !answer.contains("addresses") ||
      !answer["routes"].is_array() || !answer["addresses"].is_array())
    return false;
  const Json& g = intent.at("grant");
  const std::string address = g.at("address").get<std::string>();
  if (answer["addresses"] != Json::array({address})) return false;
  std::set<std::string> routes;
  for (const Json& r : answer["routes"]) {
    if (!r.is_string()) return false;
    routes.insert(r.get<std::string>());
  }
  std::set<std::string> granted;
  for (const Json& r : g.at("allowed_ips")) granted.insert(r.get<std::string>());
  for (const std::string& net : granted)
    if (!routes.contains(net)) return false;
  for (const std::string& r : routes)
    if (!granted.contains(r) && r != address && r != "224.0.0.0/4" && r != "255.255.255.255/32") return false;
  return true;
}

std::optional<std::vector<std::string>> adapter_names(const Json& answer) {
  if (!answer.is_object() || !answer.contains("names") || !answer["names"].is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& n : answer["names"]) {
    if (!n.is_string()) return std::nullopt;
    names.push_back(n.get<std::string>());
  }
  return names;
}

bool WindowsPlatform::handshake(const Json& intent) {
  return handshake_fresh(wireguard_read(intent, "latest-handshakes"), intent, clocks().first);
}

bool WindowsPlatform::verify_routes(const Json& intent) {
  const WireGuardView view{wireguard_read(intent, "public-key"), wireguard_read(intent, "peers"),
                           wireguard_read(intent, "endpoints"), wireguard_read(intent, "allowed-ips")};
  if (!wireguard_matches(view, intent)) return false;
  const OwnedIdentity id = owned(intent);
  return tunnel_routes_match(
      native_query(
          "$n = " + ps_quote(id.tunnel) +
          "; $a = @(Get-NetAdapter -IncludeHidden | Where-Object { [string]::Equals($_.Name, $n, "
          "[System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -ne 1) { throw 'Owned adapter "
          "missing' }; $r = @(Get-NetRoute -InterfaceIndex $a[0].ifIndex -AddressFamily IPv4 "
          "-IncludeAllCompartments); if ($r.Count -gt 256) { throw 'Too many routes' }; $i = "
          "@(Get-NetIPAddress -InterfaceIndex $a[0].ifIndex -AddressFamily IPv4); @{routes = @($r | "
          "ForEach-Object { $_.DestinationPrefix }); addresses = @($i | ForEach-Object { $_.IPAddress + "
          "'/' + $_.PrefixLength })} | ConvertTo-Json -Compress"),
      intent);
}

std::string WindowsPlatform::task_name() const {
  return std::string(TASK_PREFIX) + manifest().at("owner_sid").get<std::string>();
}

bool WindowsPlatform::task_trusted(const std::string& xml, const std::string& sddl, bool enabled) const {
  auto desc = pf::sddl_to_security_descriptor(sddl);
  if (!desc.ok()) return false;
  try {
    core::protected_files::assert_descriptor(desc.value, false);
  } catch (const core::PermissionDenied&) {
    return false;
  }
  const Json& m = manifest();
  return enabled && task_matches(xml, root_, m.at("owner_sid").get<std::string>(),
                                 m.at("task_start").get<std::string>(), executable_);
}

namespace {

std::unique_ptr<pf::TaskFolder> task_root() {
  if (!core::com_thread::ensure_com()) throw std::runtime_error("Windows COM is unavailable on this thread");
  return core::protected_files::scheduler();
}

constexpr std::uint32_t kTaskSecurity =
    pf::task_security_owner | pf::task_security_group | pf::task_security_dacl;

}  // namespace

void WindowsPlatform::start_worker() {
  const std::string name = task_name();
  auto folder_handle = task_root();
  auto found = folder_handle->get_task(name);
  if (!found.ok() && found.error == pf::hr::task_not_found) {
    const Json& m = manifest();
    const std::string sid = m.at("owner_sid").get<std::string>();
    auto made = folder_handle->register_task(
        name, task_xml(root_, sid, m.at("task_start").get<std::string>(), executable_),
        pf::task_create | pf::task_dont_add_principal_ace, sid, "", pf::task_logon_s4u, FILE_SDDL);
    if (!made.ok()) throw core::OsError(made.error, name, "the recovery task cannot be registered");
    found = folder_handle->get_task(name);
  }
  if (!found.ok()) throw core::OsError(found.error, name, "the recovery task cannot be looked up");
  auto sddl = folder_handle->get_security_descriptor(name, kTaskSecurity);
  if (!sddl.ok() || !task_trusted(found.value.xml, sddl.value, found.value.enabled))
    fail(RoutingCode::untrusted_recovery_task);
  const pf::HResult ran = folder_handle->run_task(name);
  if (ran != 0) throw core::OsError(ran, name, "the recovery task cannot be run");
}

bool WindowsPlatform::retire_task() {
  const std::string name = task_name();
  auto folder_handle = task_root();
  auto found = folder_handle->get_task(name);
  if (!found.ok()) return found.error == pf::hr::task_not_found;
  auto sddl = folder_handle->get_security_descriptor(name, kTaskSecurity);
  if (!sddl.ok() || !task_trusted(found.value.xml, sddl.value, found.value.enabled)) return false;
  if (folder_handle->delete_task(name) != 0) return false;
  auto again = folder_handle->get_task(name);
  return !again.ok() && again.error == pf::hr::task_not_found;
}

bool WindowsPlatform::task_absent() {
  const std::string name = task_name();
  auto found = task_root()->get_task(name);
  return !found.ok() && found.error == pf::hr::task_not_found;
}

}  // namespace tavrin::net::routing
