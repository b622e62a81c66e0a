// Stand-in WireGuard for Windows: "wg.exe show <tunnel> <field>" in wg's own
// output forms, and wireguard.exe, whose "/tunnelservice" only runs as the
// tunnel service the simulated service manager starts; and the PowerShell
// queries of the routing feature's adapters and routes. All of it reads the
// tunnels of the simulated PC (wireguard_state.h).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/winpath.h"
#include "tool.h"
#include "wireguard_state.h"

namespace tavrin::platform::sim::tools {

namespace {

using wgstate::json;

constexpr std::size_t kWgMaxOwnedAdapters = 16;
constexpr std::size_t kWgMaxRoutes = 256;

json wg_tunnels_doc(const SimContext& ctx) {
  json out = json::object();
  wgstate::with_doc(ctx, [&](json& doc) {
    out = doc;
    return false;
  });
  return out;
}

const json* wg_tunnel_named(const json& doc, const std::string& name) {
  auto list = doc.find("tunnels");
  if (list == doc.end()) return nullptr;
  auto it = list->find(winpath::fold(name));
  return it == list->end() ? nullptr : &*it;
}

// Every adapter of the machine's tunnels and the adapters planted without one.
std::vector<std::string> wg_adapter_names(const json& doc) {
  std::vector<std::string> out;
  const json tunnels = doc.value("tunnels", json::object());
  for (const auto& [key, t] : tunnels.items()) out.push_back(t["name"].get<std::string>());
  for (const auto& a : doc.value("adapters", json::array())) out.push_back(a.get<std::string>());
  return out;
}

std::string wg_joined(const json& list, const char* separator) {
  std::string out;
  for (const auto& item : list) out += (out.empty() ? "" : separator) + item.get<std::string>();
  return out;
}

// The quoted PowerShell literal at the start of `s` ('' stands for '), and
// what follows it; nothing when `s` does not start with one.
std::optional<std::pair<std::string, std::string>> ps_single_quoted(const std::string& s) {
  if (s.empty() || s[0] != '\'') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '\'') {
      value += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      return std::make_pair(value, s.substr(i + 1));
    }
  }
  return std::nullopt;
}

// PowerShell's report of a script's ps_thrown text.
int ps_thrown(Invocation& inv, const std::string& message) {
  inv.err = message + "\r\nAt line:1 char:1\r\n+ CategoryInfo          : OperationStopped: (" + message +
            ":String) [], RuntimeException\r\n";
  return 1;
}

constexpr const char* kWgPreference = "$ErrorActionPreference='Stop'; ";
constexpr const char* kWgByNameTail =
    "; $a = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { "
    "[string]::Equals($_.Name, $n, [System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -gt 16) "
    "{ throw 'Too many owned adapters' }; @{names = @($a | ForEach-Object { $_.Name })} | ConvertTo-Json "
    "-Compress";
constexpr const char* kWgByPrefixTail =
    "; $a = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { "
    "$_.Name.StartsWith($p, [System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -gt 16) { throw "
    "'Too many owned adapters' }; @{names = @($a | ForEach-Object { $_.Name })} | ConvertTo-Json "
    "-Compress";
constexpr const char* kWgRoutesTail =
    "; $a = @(Get-NetAdapter -IncludeHidden | Where-Object { [string]::Equals($_.Name, $n, "
    "[System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -ne 1) { throw 'Owned adapter "
    "missing' }; $r = @(Get-NetRoute -InterfaceIndex $a[0].ifIndex -AddressFamily IPv4 "
    "-IncludeAllCompartments); if ($r.Count -gt 256) { throw 'Too many routes' }; $i = "
    "@(Get-NetIPAddress -InterfaceIndex $a[0].ifIndex -AddressFamily IPv4); @{routes = @($r | "
    "ForEach-Object { $_.DestinationPrefix }); addresses = @($i | ForEach-Object { $_.IPAddress + "
    "'/' + $_.PrefixLength })} | ConvertTo-Json -Compress";

}  // namespace

int wg(Invocation& inv) {
  static const std::vector<std::string> kFields = {"public-key", "peers", "endpoints", "allowed-ips",
                                                   "latest-handshakes"};
  const auto& a = inv.args;
  if (a.size() != 3 || a[0] != "show" || std::find(kFields.begin(), kFields.end(), a[2]) == kFields.end()) {
    inv.err =
        "Usage: wg show [<interface>] [public-key | peers | endpoints | allowed-ips | latest-handshakes]\n";
    return 1;
  }
  const json doc = wg_tunnels_doc(inv.ctx);
  const json* t = wg_tunnel_named(doc, a[1]);
  if (!t) {
    inv.err = "Unable to access interface: No such file or directory\n";
    return 1;
  }
  const json faults = doc.value("faults", json::object());
  if (a[2] == "public-key") {
    inv.out = (*t)["client_public_key"].get<std::string>() + "\n";
    return 0;
  }
  // The peer's first handshake comes the set delay after the tunnel came up.
  const double delay_s = doc.value("handshake_delay_ms", 1000) / 1000.0;
  const auto handshake = static_cast<long long>((*t)["up_wall_s"].get<double>() + delay_s);
  for (const auto& peer : (*t)["peers"]) {
    const std::string key = peer["public_key"].get<std::string>();
    if (a[2] == "peers")
      inv.out += key + "\n";
    else if (a[2] == "endpoints")
      inv.out += key + "\t" + peer["endpoint"].get<std::string>() + "\n";
    else if (a[2] == "allowed-ips")
      inv.out += key + "\t" + wg_joined(peer["allowed_ips"], " ") + "\n";
    else
      inv.out += key + "\t" + std::to_string(faults.value("no_handshake", false) ? 0 : handshake) + "\n";
  }
  return 0;
}

int wireguard(Invocation& inv) {
  // The tunnel service runs under the service manager only.
  inv.err = "This program must be run as a service or through the manager.\r\n";
  return 1;
}

std::optional<int> tunnel_script(Invocation& inv, const std::string& script) {
  const std::string preference = kWgPreference;
  if (script.rfind(preference, 0) != 0) return std::nullopt;
  const std::string rest = script.substr(preference.size());
  const bool by_name = rest.rfind("$n = ", 0) == 0, by_prefix = rest.rfind("$p = ", 0) == 0;
  if (!by_name && !by_prefix) return std::nullopt;
  const auto lit = ps_single_quoted(rest.substr(5));
  if (!lit) return std::nullopt;
  // Plain references: clang before 16 cannot capture a structured binding.
  const std::string& name = lit->first;
  const std::string& tail = lit->second;
  const json doc = wg_tunnels_doc(inv.ctx);
  const auto matches = [&](const std::string& adapter) {
    return by_name ? winpath::iequals(adapter, name)
                   : adapter.size() >= name.size() && winpath::iequals(adapter.substr(0, name.size()), name);
  };
  if ((by_name && tail == kWgByNameTail) || (by_prefix && tail == kWgByPrefixTail)) {
    json names = json::array();
    for (const auto& adapter : wg_adapter_names(doc))
      if (matches(adapter)) names.push_back(adapter);
    if (names.size() > kWgMaxOwnedAdapters) return ps_thrown(inv, "Too many owned adapters");
    inv.out = json{{"names", names}}.dump() + "\r\n";
    return 0;
  }
  if (by_name && tail == kWgRoutesTail) {
    std::size_t count = 0;
    for (const auto& adapter : wg_adapter_names(doc)) count += matches(adapter) ? 1 : 0;
    const json* t = wg_tunnel_named(doc, name);
    if (count != 1 || !t) return ps_thrown(inv, "Owned adapter missing");
    json routes = (*t)["routes"];
    for (const auto& r : doc.value("extra_routes", json::object()).value(winpath::fold(name), json::array()))
      routes.push_back(r);
    if (routes.size() > kWgMaxRoutes) return ps_thrown(inv, "Too many routes");
    inv.out = json{{"routes", routes}, {"addresses", json::array({(*t)["address"]})}}.dump() + "\r\n";
    return 0;
  }
  return std::nullopt;
}

}  // namespace tavrin::platform::sim::tools
