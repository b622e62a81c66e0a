// powershell.exe: the command-line switches of Windows PowerShell 5.1 and the
// scripts the system runs. Get-AuthenticodeSignature reports the sim's signature
// records; Write-Output echoes a value handed to the script;
// Enable-/Disable-ComputerRestore switch System Protection in the registry's
// protected-volume list and Checkpoint-Computer records restore points (both
// need an elevated caller); the device check's CIM queries answer from the
// WMI classes of problem devices and signed drivers; the storage scripts (page file, Optimize-Volume)
// are in storage_cmdlets.cpp, the network stack's in network_cmdlets.cpp; a script the stand-in does not know
// fails as an unknown command does.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base64.h"
#include "drive_map.h"
#include "sim_tools.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "tavrin/platform/wmi.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

// The text between `open` and the next `close` after it.
std::optional<std::string> between(const std::string& s, const std::string& open, char close) {
  size_t at = s.find(open);
  if (at == std::string::npos) return std::nullopt;
  at += open.size();
  size_t end = s.find(close, at);
  if (end == std::string::npos) return std::nullopt;
  return s.substr(at, end - at);
}

std::string json_text(const std::string& s) {
  nlohmann::json j = s;
  return j.dump();
}

int authenticode(Invocation& inv, const std::string& script) {
  std::optional<std::string> path;
  if (auto b64 = between(script, "FromBase64String('", '\'')) {
    path = base64_decode(*b64);
  } else if (auto lit = between(script, "-LiteralPath '", '\'')) {
    path = lit;
  }
  if (!path) {
    inv.err = "Get-AuthenticodeSignature : Cannot validate argument on parameter 'LiteralPath'.\r\n";
    return 1;
  }
  std::string host = winpath::is_drive_absolute(*path) ? host_path(inv.ctx, *path) : "";
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    inv.err = "Get-AuthenticodeSignature : Cannot find path '" + *path + "' because it does not exist.\r\n";
    return 1;
  }
  auto records = inv.ctx.state("signatures").read();
  std::string key = winpath::fold(winpath::normalize(*path));
  std::string status = "NotSigned", thumbprint;
  if (records.contains(key)) {
    const auto& r = records[key];
    status = r.value("status", "NotSigned");
    thumbprint = r.value("thumbprint", "");
    if (status == "Valid" && r.value("fingerprint", "") != content_fingerprint(host)) status = "HashMismatch";
    if (status == "NotSigned") thumbprint.clear();
  }
  inv.out = "{\"status\":" + json_text(status) + ",\"thumbprint\":" + json_text(thumbprint) + "}\r\n";
  return 0;
}

// Values a caller hands to a script come first, one decoding assignment each:
// $name=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('...'));
// They are taken off the script into `vars`; false when one is malformed.
bool take_assignments(std::string& script, std::map<std::string, std::string>& vars) {
  static const std::string kOpen = "=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  static const std::string kClose = "'));";
  while (!script.empty() && script[0] == '$') {
    size_t open = script.find(kOpen);
    size_t name_end =
        script.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_", 1);
    if (open == std::string::npos || open != name_end) return true;  // some other statement
    size_t close = script.find(kClose, open + kOpen.size());
    if (close == std::string::npos) return false;
    auto value = base64_decode(script.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (!value) return false;
    vars[script.substr(1, open - 1)] = *value;
    size_t next = close + kClose.size();
    while (next < script.size() && script[next] == ' ') ++next;
    script = script.substr(next);
  }
  return true;
}

constexpr const char* kClients = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SPP\\Clients";
constexpr const char* kClientsValue = "{09F7EDC5-294E-4180-AF6A-FB0E6A0E9513}";
constexpr const char* kRestoreKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore";

// The variable named after `prefix` at the start of `script` ("Cmdlet -Param $"),
// or nothing when the script does not start so.
std::optional<std::string> variable_after(const std::string& script, const std::string& prefix) {
  if (script.rfind(prefix, 0) != 0) return std::nullopt;
  std::size_t end = prefix.size();
  while (end < script.size() && (std::isalnum(static_cast<unsigned char>(script[end])) || script[end] == '_'))
    ++end;
  if (end == prefix.size()) return std::nullopt;
  return script.substr(prefix.size(), end - prefix.size());
}

// Enable-ComputerRestore / Disable-ComputerRestore -Drive "X:\": System
// Protection as the protected-volume list of the registry keeps it, one entry
// "\\?\Volume{<guid>}\:(X%3A)" per drive. Turning the system drive's off turns
// every drive's off, as Windows does.
int computer_restore(Invocation& inv, const std::string& cmdlet, const std::string& drive, bool enable) {
  auto p = make_platform({inv.ctx.root, inv.ctx.profile_name});
  if (!caller_elevated(inv.ctx)) {
    inv.err = cmdlet + " : Access is denied\r\n";
    return 1;
  }
  const std::string root = upper(drive);
  auto volume = p && p->files ? p->files->get_volume_name_for_volume_mount_point(root)
                              : Result<std::string>::failure(err::invalid_function);
  if (root.size() != 3 || root[1] != ':' || root[2] != '\\' || !volume.ok()) {
    inv.err = cmdlet + " : The specified drive is not valid: '" + drive + "'\r\n";
    return 1;
  }
  RegistryControl control(inv.ctx.root);
  std::vector<std::string> entries;
  if (auto v = control.peek(RootKey::local_machine, kClients, kClientsValue);
      v && v->type == reg::type_multi_sz)
    entries = reg::decode_multi_sz(v->data);
  const std::string letters = root.substr(0, 1) + "%3A";
  std::vector<std::string> kept;
  bool present = false;
  bool system = false;
  if (p && p->known_folders) {
    auto sys = p->known_folders->get_system_directory();
    system = sys.ok() && sys.value.size() >= 2 && upper(sys.value.substr(0, 2)) == root.substr(0, 2);
  }
  for (const auto& e : entries) {
    const bool mine =
        e.rfind(volume.value, 0) == 0 || upper(e).find(":(" + letters + ")") != std::string::npos;
    present = present || mine;
    if (enable || (!mine && !system)) kept.push_back(e);
  }
  if (enable && !present) kept.push_back(volume.value + ":(" + letters + ")");
  control.poke(RootKey::local_machine, kClients, kClientsValue, reg::multi_sz_value(kept));
  return 0;
}

// Checkpoint-Computer -Description <text>: records the restore point with the
// creation-frequency limit as it stood, or fails as the sim was told to.
int checkpoint(Invocation& inv, const std::string& description, const std::string& script) {
  if (!caller_elevated(inv.ctx)) {
    inv.err = "Checkpoint-Computer : This command requires administrator privileges.\r\n";
    return 1;
  }
  std::string fail;
  const auto doc = inv.ctx.state("restore_points").read();
  if (doc.is_object()) fail = doc.value("fail", "");
  if (!fail.empty()) {
    inv.err = "Checkpoint-Computer : " + fail + "\r\n";
    return 1;
  }
  std::string type = "APPLICATION_INSTALL";
  if (auto at = script.find("-RestorePointType "); at != std::string::npos) {
    type = script.substr(at + 18);
    type = type.substr(0, type.find(' '));
  }
  nlohmann::json frequency = nullptr;
  if (auto v = RegistryControl(inv.ctx.root)
                   .peek(RootKey::local_machine, kRestoreKey, "SystemRestorePointCreationFrequency");
      v && v->type == reg::type_dword) {
    if (auto d = reg::decode_dword(v->data)) frequency = *d;
  }
  inv.ctx.state("restore_points").update([&](nlohmann::json& d) {
    if (!d.is_object()) d = nlohmann::json::object();
    if (!d.contains("points") || !d["points"].is_array()) d["points"] = nlohmann::json::array();
    d["points"].push_back({{"description", description}, {"type", type}, {"frequency", frequency}});
    return true;
  });
  return 0;
}

// A WMI value as ConvertTo-Json prints it: numbers, booleans, texts, lists.
nlohmann::json wmi_json(const WmiValue* v) {
  if (!v) return nullptr;
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, WmiIntegers>) {
          nlohmann::json list = nlohmann::json::array();
          for (auto n : x) list.push_back(n);
          return list;
        } else {
          return x;
        }
      },
      *v);
}

// The restart setup's security status: Win32_DeviceGuard (exactly one
// instance) and Win32_ComputerSystem as one compressed JSON object.
std::optional<int> device_guard_script(Invocation& inv, const std::string& script) {
  if (script.find("Win32_DeviceGuard") == std::string::npos ||
      script.find("ConvertTo-Json -Compress") == std::string::npos)
    return std::nullopt;
  auto p = make_platform({inv.ctx.root, inv.ctx.profile_name});
  if (!p || !p->wmi) {
    inv.err = "Get-CimInstance : Generic failure\r\n";
    return 1;
  }
  (void)p->wmi->co_initialize_ex(Apartment::multithreaded);
  auto guard = p->wmi->query("root\\Microsoft\\Windows\\DeviceGuard", "SELECT * FROM Win32_DeviceGuard");
  if (!guard.ok() || guard.value.size() != 1) {
    inv.err = "DeviceGuard unavailable\r\nAt line:1 char:1\r\n";
    return 1;
  }
  auto system = p->wmi->query("ROOT\\CIMV2", "SELECT * FROM Win32_ComputerSystem");
  if (!system.ok() || system.value.empty()) {
    inv.err = "Get-CimInstance : Generic failure\r\n";
    return 1;
  }
  const WmiRow& g = guard.value.front();
  nlohmann::ordered_json out;
  out["vbs_status"] = wmi_json(g.get("VirtualizationBasedSecurityStatus"));
  out["ci_status"] = wmi_json(g.get("CodeIntegrityPolicyEnforcementStatus"));
  out["services_running"] = wmi_json(g.get("SecurityServicesRunning"));
  out["services_configured"] = wmi_json(g.get("SecurityServicesConfigured"));
  out["part_of_domain"] = wmi_json(system.value.front().get("PartOfDomain"));
  inv.out = out.dump() + "\r\n";
  return 0;
}

// The rows of a Win32_VideoController query of the sim's WMI, or the exit
// code of Get-CimInstance's generic failure (its message in `inv.err`).
std::variant<std::vector<WmiRow>, int> video_controller_rows(Invocation& inv, const std::string& wql) {
  auto p = make_platform({inv.ctx.root, inv.ctx.profile_name});
  if (!p || !p->wmi) {
    inv.err = "Get-CimInstance : Generic failure\r\n";
    return 1;
  }
  (void)p->wmi->co_initialize_ex(Apartment::multithreaded);
  auto rows = p->wmi->query("ROOT\\CIMV2", wql);
  if (!rows.ok()) {
    inv.err = "Get-CimInstance : Generic failure\r\n";
    return 1;
  }
  return std::move(rows.value);
}

// The driver check's adapter list: Win32_VideoController, one
// "Name|DriverVersion|PNPDeviceID" line per row of the sim's WMI.
std::optional<int> video_controller_script(Invocation& inv, const std::string& script) {
  if (script.find("Win32_VideoController") == std::string::npos ||
      script.find("ForEach-Object") == std::string::npos)
    return std::nullopt;
  auto rows =
      video_controller_rows(inv, "SELECT Name, DriverVersion, PNPDeviceID FROM Win32_VideoController");
  if (const int* code = std::get_if<int>(&rows)) return *code;
  for (const WmiRow& row : std::get<std::vector<WmiRow>>(rows))
    inv.out += row.text("Name") + "|" + row.text("DriverVersion") + "|" + row.text("PNPDeviceID") + "\r\n";
  return 0;
}

// The vendor probe: the PNPDeviceID of every Win32_VideoController row, one a line.
std::optional<int> video_controller_ids(Invocation& inv, const std::string& script) {
  if (script != "Get-CimInstance Win32_VideoController | ForEach-Object { $_.PNPDeviceID }")
    return std::nullopt;
  auto rows = video_controller_rows(inv, "SELECT * FROM Win32_VideoController");
  if (const int* code = std::get_if<int>(&rows)) return *code;
  for (const WmiRow& row : std::get<std::vector<WmiRow>>(rows)) {
    const nlohmann::ordered_json id = wmi_json(row.get("PNPDeviceID"));
    if (id.is_string()) inv.out += id.get<std::string>() + "\r\n";
  }
  return 0;
}

// The elevated device check's two CIM queries, printed as ConvertTo-Json
// -Compress prints them: nothing for no instance, an object for one, a list
// for more. Problem devices are those whose ConfigManagerErrorCode is set and
// not 0; signed drivers those of the DISPLAY class.
std::optional<int> pnp_script(Invocation& inv, const std::string& script) {
  if (script.find("ConvertTo-Json -Compress") == std::string::npos) return std::nullopt;
  const bool devices = script.find(
                           "Get-CimInstance Win32_PnPEntity -Filter 'ConfigManagerErrorCode <> 0 AND "
                           "ConfigManagerErrorCode IS NOT NULL'") != std::string::npos;
  const bool drivers =
      script.find("Get-CimInstance Win32_PnPSignedDriver -Filter \"DeviceClass='DISPLAY'\"") !=
      std::string::npos;
  if (!devices && !drivers) return std::nullopt;
  auto rows = video_controller_rows(
      inv, devices ? "SELECT * FROM Win32_PnPEntity" : "SELECT * FROM Win32_PnPSignedDriver");
  if (const int* code = std::get_if<int>(&rows)) return *code;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const WmiRow& row : std::get<std::vector<WmiRow>>(rows)) {
    nlohmann::ordered_json o;
    if (devices) {
      const nlohmann::json code = wmi_json(row.get("ConfigManagerErrorCode"));
      if (code.is_null() || code == 0) continue;
      o["Name"] = wmi_json(row.get("Name"));
      o["DeviceID"] = wmi_json(row.get("DeviceID"));
      o["ConfigManagerErrorCode"] = code;
    } else {
      if (upper(row.text("DeviceClass")) != "DISPLAY") continue;
      o["DeviceName"] = wmi_json(row.get("DeviceName"));
      o["DriverVersion"] = wmi_json(row.get("DriverVersion"));
      o["IsSigned"] = wmi_json(row.get("IsSigned"));
    }
    out.push_back(std::move(o));
  }
  if (out.empty()) return 0;
  inv.out = (out.size() == 1 ? out[0].dump() : out.dump()) + "\r\n";
  return 0;
}

int run_script(Invocation& inv, std::string script) {
  std::map<std::string, std::string> vars;
  if (!take_assignments(script, vars)) {
    inv.err =
        "Exception calling \"FromBase64String\" with \"1\" argument(s): \"The input is not a valid Base-64 "
        "string.\"\r\n";
    return 1;
  }
  // Write-Output $name: the value as the script received it.
  if (script.rfind("Write-Output $", 0) == 0) {
    std::string name = script.substr(14);
    while (!name.empty() && (name.back() == ' ' || name.back() == ';')) name.pop_back();
    inv.out = (vars.count(name) ? vars[name] : std::string{}) + "\r\n";
    return 0;
  }
  if (script.find("Get-AuthenticodeSignature") != std::string::npos) return authenticode(inv, script);
  if (auto code = video_controller_ids(inv, script)) return *code;
  for (const char* cmdlet : {"Enable-ComputerRestore", "Disable-ComputerRestore"}) {
    if (auto name = variable_after(script, std::string(cmdlet) + " -Drive $")) {
      if (!vars.count(*name)) {
        inv.err =
            std::string(cmdlet) + " : Cannot bind argument to parameter 'Drive' because it is null.\r\n";
        return 1;
      }
      return computer_restore(inv, cmdlet, vars[*name], cmdlet[0] == 'E');
    }
  }
  if (auto name = variable_after(script, "Checkpoint-Computer -Description $")) {
    if (!vars.count(*name)) {
      inv.err =
          "Checkpoint-Computer : Cannot bind argument to parameter 'Description' because it is null.\r\n";
      return 1;
    }
    return checkpoint(inv, vars[*name], script);
  }
  if (auto code = pnp_script(inv, script)) return *code;
  if (auto code = device_guard_script(inv, script)) return *code;
  if (auto code = video_controller_script(inv, script)) return *code;
  if (auto code = storage_script(inv, script, vars)) return *code;
  if (auto code = tunnel_script(inv, script)) return *code;
  if (auto code = route_script(inv, script)) return *code;
  if (auto code = network_script(inv, script, vars)) return *code;
  std::string first;
  for (char c : script) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '(' || c == '|') {
      if (!first.empty()) break;
      continue;
    }
    first += c;
  }
  inv.err = first + " : The term '" + first +
            "' is not recognized as the name of a cmdlet, function, script file, or operable program.\r\n";
  return 1;
}

}  // namespace

int powershell(Invocation& inv) {
  const auto& a = inv.args;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (is_option(s, "NoProfile") || is_option(s, "NonInteractive") || is_option(s, "NoLogo") ||
        is_option(s, "Sta") || is_option(s, "Mta")) {
      continue;
    }
    if (is_option(s, "ExecutionPolicy") || is_option(s, "ep") || is_option(s, "WindowStyle") ||
        is_option(s, "InputFormat") || is_option(s, "OutputFormat")) {
      ++i;
      continue;
    }
    if (is_option(s, "EncodedCommand") || is_option(s, "enc") || is_option(s, "e") || is_option(s, "ec")) {
      auto bytes = i + 1 < a.size() ? base64_decode(a[i + 1]) : std::nullopt;
      if (!bytes) {
        inv.err =
            "Cannot process the command because the value specified with -EncodedCommand is not properly "
            "encoded. The value must be Base64 encoded.\r\n";
        return 1;
      }
      return run_script(inv, utf16::from_le_bytes(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                  bytes->size(), false));
    }
    if (is_option(s, "Command") || is_option(s, "c")) {
      if (i + 1 < a.size() && a[i + 1] == "-") {  // the commands come on standard input
        std::string script;
        char buf[4096];
        for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) script.append(buf, static_cast<size_t>(n));
        return run_script(inv, script);
      }
      std::string script;
      for (size_t j = i + 1; j < a.size(); ++j) script += (j > i + 1 ? " " : "") + a[j];
      return run_script(inv, script);
    }
    // A bare word starts a command, as -Command would.
    if (s.empty() || (s[0] != '-' && s[0] != '/')) {
      std::string script;
      for (size_t j = i; j < a.size(); ++j) script += (j > i ? " " : "") + a[j];
      return run_script(inv, script);
    }
    inv.err = "The argument '" + s + "' is not recognized as the name of a script file.\r\n";
    return 64;
  }
  return 0;  // an interactive shell with no console input ends at once
}

}  // namespace tavrin::platform::sim::tools
