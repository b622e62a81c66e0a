// The storage scripts of the PowerShell stand-in: the page-file read
// (Get-CimInstance Win32_ComputerSystem and Get-ItemProperty PagingFiles as
// one JSON record), the page-file write (Set-CimInstance of
// AutomaticManagedPagefile and Set-ItemProperty PagingFiles, the texts handed
// over as data: $count texts joined by NUL in $pagefiles) and Optimize-Volume
// -ReTrim. Automatic management lives in the sim's Win32_ComputerSystem row,
// the page files in the registry's "PagingFiles" multi-string; the writes and
// the TRIM pass need an elevated caller.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/wmi.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

constexpr const char* kMemoryManagement =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
constexpr const char* kMemoryManagementPs =
    "HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::optional<std::vector<WmiRow>> computer_system(const SimContext& ctx) {
  auto p = make_platform({ctx.root, ctx.profile_name});
  if (!p || !p->wmi) return std::nullopt;
  (void)p->wmi->co_initialize_ex(Apartment::multithreaded);
  auto rows = p->wmi->query("ROOT\\CIMV2", "SELECT * FROM Win32_ComputerSystem");
  if (!rows.ok() || rows.value.empty()) return std::nullopt;
  return rows.value;
}

int read_pagefile(Invocation& inv) {
  auto rows = computer_system(inv.ctx);
  if (!rows) {
    inv.err = "Get-CimInstance : Generic failure\r\n";
    return 1;
  }
  bool automatic = false;
  if (const WmiValue* v = rows->front().get("AutomaticManagedPagefile"))
    if (const bool* b = std::get_if<bool>(v)) automatic = *b;
  auto files = RegistryControl(inv.ctx.root).peek(RootKey::local_machine, kMemoryManagement, "PagingFiles");
  if (!files) {
    inv.err = std::string("Get-ItemProperty : Property PagingFiles does not exist at path ") +
              kMemoryManagementPs + ".\r\n";
    return 1;
  }
  nlohmann::json list = nlohmann::json::array();
  if (files->type == reg::type_multi_sz) {
    for (const auto& f : reg::decode_multi_sz(files->data)) list.push_back(f);
  } else if (files->type == reg::type_sz || files->type == reg::type_expand_sz) {
    list.push_back(reg::decode_sz(files->data));
  }
  inv.out = nlohmann::json{{"automatic", automatic}, {"files", list}}.dump() + "\r\n";
  return 0;
}

int write_pagefile(Invocation& inv, const std::map<std::string, std::string>& vars) {
  if (!caller_elevated(inv.ctx)) {
    inv.err = "Set-CimInstance : Access denied\r\n";
    return 1;
  }
  auto rows = computer_system(inv.ctx);
  if (!rows) {
    inv.err = "Get-CimInstance : Generic failure\r\n";
    return 1;
  }
  auto var = [&](const char* name) { return vars.count(name) ? vars.at(name) : std::string(); };
  const std::string count_text = var("count");
  int count = 0;
  try {
    count = std::stoi(count_text);
  } catch (...) {
    inv.err = "Cannot convert value \"" + count_text + "\" to type \"System.Int32\".\r\n";
    return 1;
  }
  std::vector<std::string> files;
  if (count > 0) {
    const std::string joined = var("pagefiles");
    std::size_t start = 0;
    while (true) {
      const std::size_t end = joined.find('\0', start);
      files.push_back(joined.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::vector<WmiRow> updated = *rows;
  bool set = false;
  for (auto& [name, value] : updated.front().properties)
    if (name == "AutomaticManagedPagefile") {
      value = var("automatic") == "1";
      set = true;
    }
  if (!set) updated.front().properties.emplace_back("AutomaticManagedPagefile", var("automatic") == "1");
  set_wmi_rows(inv.ctx.root, "ROOT\\CIMV2", "Win32_ComputerSystem", updated);
  RegistryControl(inv.ctx.root)
      .poke(RootKey::local_machine, kMemoryManagement, "PagingFiles", reg::multi_sz_value(files));
  return 0;
}

int retrim(Invocation& inv, const std::string& script) {
  static const std::string kOption = "-DriveLetter ";
  const std::size_t at = script.find(kOption);
  const char letter =
      at != std::string::npos && at + kOption.size() < script.size() ? script[at + kOption.size()] : '\0';
  if (!caller_elevated(inv.ctx)) {
    inv.err = "Optimize-Volume : Access to a CIM resource was not available to the client.\r\n";
    return 1;
  }
  auto p = make_platform({inv.ctx.root, inv.ctx.profile_name});
  const std::string root = std::string(1, letter) + ":\\";
  if (!p || !p->system || p->system->get_drive_type(root) != drive_type::fixed) {
    inv.err =
        std::string("Optimize-Volume : No MSFT_Volume objects found with property 'DriveLetter' equal to '") +
        letter + "'.\r\n";
    return 1;
  }
  inv.out = std::string("VERBOSE: Invoking retrim on (") + letter +
            ":)...\r\nVERBOSE: Performing pass 1:\r\n" +
            "VERBOSE: Retrim:  100% complete.\r\nVERBOSE: \r\nPost Defragmentation Report:\r\n";
  return 0;
}

}  // namespace

std::optional<int> storage_script(Invocation& inv, const std::string& script,
                                  const std::map<std::string, std::string>& vars) {
  if (script.rfind("$cs=Get-CimInstance Win32_ComputerSystem", 0) == 0 && has(script, "-Name PagingFiles")) {
    if (has(script, "Set-CimInstance $cs -Property @{AutomaticManagedPagefile=($automatic -eq '1')}") &&
        has(script, "-Name PagingFiles -Value $files -Type MultiString"))
      return write_pagefile(inv, vars);
    if (has(script, "ConvertTo-Json")) return read_pagefile(inv);
  }
  if (script.rfind("Optimize-Volume -DriveLetter ", 0) == 0 && has(script, "-ReTrim"))
    return retrim(inv, script);
  return std::nullopt;
}

}  // namespace tavrin::platform::sim::tools
