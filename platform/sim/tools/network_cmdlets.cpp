// The network stack scripts of the PowerShell stand-in, "netsh int
// tcp|udp dump | set global | set heuristics", "netsh int tcp show global" and
// "ipconfig /flushdns", against the network-stack model of the simulated PC
// (the "stack" of the network state, seeded from the profile's network
// section) and the registry's NameServer values.
//
// The scripts are the system's own fixed texts; the values (adapter identity,
// property keyword, values) arrive as the script's variables. Every adapter
// command finds its adapter afresh by identity and fails as the script's
// throw does when not exactly one adapter has it. Writes need an elevated
// caller. Output is compressed JSON, as ConvertTo-Json -Compress prints it.
#include <strings.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

using nlohmann::json;

// Answers a fixed set of script texts and command lines by comparing strings; no PowerShell is
// parsed. network_script matches the whole script, or strips the shared adapter prefix and hands
// the remainder to adapter_command, which finds the adapter, checks the request and edits a local
// copy of the stack. Accepted stack changes go back through update_stack, while DNS servers go to
// the registry instead. netsh_int and ipconfig work from the same stack state, and netsh_int also
// filters its options by the simulated Windows build. The writes_stick flag can make a write
// report success and store nothing.
constexpr const char* kStackNl = "\r\n";

// Matching is textual, so this must equal the opening of the caller's script character for
// character, spaces included. A change on one side alone makes the script unrecognized. The part
// that follows it selects the operation.
constexpr const char* kAdapterPrefix =
    "$id=[guid]$guid;$a=@(Get-NetAdapter -IncludeHidden -ErrorAction "
    "Stop|Where-Object{[guid]$_.InterfaceGuid "
    "-eq $id});if($a.Count -ne 1){throw 'The selected adapter is unavailable'};$a=$a[0];"
    "$n=[Management.Automation.WildcardPattern]::Escape($a.Name);";
// Second prefix, stripped after kAdapterPrefix for advanced-property scripts. Its two throws
// correspond to the adapter and property checks that adapter_command makes by counting matches.
constexpr const char* kAdvanced =
    "$p=@(Get-NetAdapterAdvancedProperty -Name $n -AllProperties -ErrorAction Stop|Where-Object{"
    "$_.RegistryKeyword -eq $kw});if($p.Count -ne 1){throw 'Adapter property unsupported'};";
constexpr const char* kListScript =
    "Get-NetAdapter -Physical -ErrorAction Stop|Where-Object{$_.Status -eq 'Up'}|"
    "Select-Object Name,InterfaceIndex,InterfaceGuid|ConvertTo-Json -Compress";
constexpr const char* kTeredoType =
    "ConvertTo-Json -Compress -InputObject ([string](Get-NetTeredoConfiguration -ErrorAction Stop).Type)";
constexpr const char* kTeredoSet = "Set-NetTeredoConfiguration -Type $type -ErrorAction Stop";
constexpr const char* kTeredoState =
    "ConvertTo-Json -Compress -InputObject ([string](Get-NetTeredoState -ErrorAction Stop).State)";
// Ends in a backslash because the adapter's InterfaceGuid is appended directly to form the
// registry key.
constexpr const char* kDnsInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// Searching backwards from position 0 can match nowhere but at the start, so this is a prefix test
// that doesn't scan the rest of the string.
bool begins(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool mentions(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Brings GUID spellings to one form for comparison: "{AB12-CD}" and "ab12-cd" both become
// "ab12-cd". Either brace may be missing, and an empty string stays empty. Both sides of a
// comparison have to pass through here.
std::string bare_guid(std::string g) {
  if (!g.empty() && g.front() == '{') g.erase(0, 1);
  if (!g.empty() && g.back() == '}') g.pop_back();
  return lower(g);
}

// A terminating error as PowerShell writes it.
int threw(Invocation& inv, const std::string& text) {
  // The error text replaces whatever inv.err held, and the message appears twice, as the headline
  // and inside CategoryInfo.
  inv.err = text + kStackNl + "At line:1 char:1" + kStackNl +
            "+ CategoryInfo          : OperationStopped: (" + text + ":String) [], RuntimeException" +
            kStackNl;
  return 1;
}

// Shared refusal for cmdlets that write. Callers return it before they touch the state, so a
// refused command leaves the stack as it was.
int refused_unelevated(Invocation& inv, const std::string& cmdlet) {
  inv.err = cmdlet + " : Access denied " + kStackNl;
  return 1;
}

// Defaults to true, so a stack without the flag stores its writes. When it is false, callers still
// return success but skip the store, and a later read shows the old value.
bool writes_stick(const json& stack) { return stack.value("writes_stick", true); }

// A variable the script didn't receive reads as an empty string, the same as one passed empty, so
// callers can't tell the two apart.
std::string value_of(const std::map<std::string, std::string>& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

int list_adapters(Invocation& inv, const json& stack) {
  json rows = json::array();
  // value() returns a copy, whose lifetime the range-for extends to the end of the loop, so
  // binding a to its elements is valid.
  for (const json& a : stack.value("adapters", json::array())) {
    // Mirrors the script's -Physical switch and its Status filter. An adapter that lacks either
    // key counts as not matching.
    if (!a.value("Physical", false) || a.value("Status", std::string()) != "Up") continue;
    json row = json::object();
    row["Name"] = a.value("Name", std::string());
    row["InterfaceIndex"] = a.value("InterfaceIndex", 0);
    row["InterfaceGuid"] = a.value("InterfaceGuid", std::string());
    rows.push_back(row);
  }
  if (rows.empty()) return 0;  // ConvertTo-Json of nothing prints nothing
  // ConvertTo-Json fed from a pipeline prints a lone item as a bare object and several as an
  // array, so a reader of this output has to accept both shapes.
  inv.out = (rows.size() == 1 ? rows[0] : rows).dump() + kStackNl;
  return 0;
}

// Reports the number of matches through count, because the script rejects a duplicated keyword as
// well as a missing one. With duplicates the pointer is to the last match, so callers must check
// that count is 1 before using it. The pointer refers into adapter and lasts while its "advanced"
// array isn't resized.
json* find_property(json& adapter, const std::string& keyword, int& count) {
  json* found = nullptr;
  count = 0;
  if (!adapter.contains("advanced") || !adapter["advanced"].is_array()) return nullptr;
  for (json& p : adapter["advanced"])
    if (p.value("RegistryKeyword", std::string()) == keyword) {
      found = &p;
      ++count;
    }
  return found;
}

// Serves both RSC and LSO, with lso choosing the cmdlet names and adding the V1IPv4Enabled value.
// It edits the caller's adapter in place and sets changed; storing the result is left to
// adapter_command.
int offload(Invocation& inv, json& adapter, const std::string& rest, const char* field, bool lso,
            const std::map<std::string, std::string>& vars, bool& changed) {
  const std::string name = adapter.value("Name", std::string());
  const char* get = lso ? "Get-NetAdapterLso" : "Get-NetAdapterRsc";
  const char* set = lso ? "Set-NetAdapterLso" : "Set-NetAdapterRsc";
  // An adapter without the settings object stands for hardware without the feature. This comes
  // before the elevation check, so an unelevated write to such an adapter gets the "No MSFT_..."
  // error and not the access one.
  if (!adapter.contains(field) || !adapter[field].is_object()) {
    inv.err = std::string(begins(rest, "Get") ? get : set) + " : No MSFT_NetAdapter" + (lso ? "Lso" : "Rsc") +
              "SettingData objects found with property 'Name' equal to '" + name + "'." + kStackNl;
    return 1;
  }
  json& o = adapter[field];
  if (begins(rest, "Get")) {
    json out = json::object();
    out["IPv4Enabled"] = o.value("IPv4Enabled", false);
    out["IPv6Enabled"] = o.value("IPv6Enabled", false);
    if (lso) out["V1IPv4Enabled"] = o.value("V1IPv4Enabled", false);
    inv.out = out.dump() + kStackNl;
    return 0;
  }
  if (!caller_elevated(inv.ctx)) return refused_unelevated(inv, set);
  // The switches arrive as text, and "1" alone means on. "0", "true" or a missing variable all
  // turn the setting off.
  o["IPv4Enabled"] = value_of(vars, "v4") == "1";
  o["IPv6Enabled"] = value_of(vars, "v6") == "1";
  if (lso) o["V1IPv4Enabled"] = value_of(vars, "v1") == "1";
  changed = true;
  return 0;
}

// Works on a private copy of the stack: finds the adapter by GUID, dispatches on the remaining
// script text, and stores the edited adapter at the end if a branch changed it. Branches that
// read, fail or write elsewhere return early and so bypass that store.
int adapter_command(Invocation& inv, const std::string& rest,
                    const std::map<std::string, std::string>& vars) {
  json stack = stack_state(inv.ctx.root);
  const std::string want = bare_guid(value_of(vars, "guid"));
  // Recognizes the writing scripts by cmdlet name. The result is used just for the vanish_on_write
  // case below; elevation is checked separately in the branches.
  const bool write = mentions(rest, "Set-") || mentions(rest, "Enable-NetAdapterBinding") ||
                     mentions(rest, "Disable-NetAdapterBinding");
  // Simulates an adapter that disappears between being listed and being written to. The first
  // write aimed at it removes it from the state and fails as the script's throw does. The flag is
  // erased in the same update, so the event happens once and later commands find the adapter gone
  // by the ordinary lookup.
  if (write && stack.contains("vanish_on_write") &&
      bare_guid(stack.value("vanish_on_write", std::string())) == want) {
    update_stack(inv.ctx.root, [&](json& s) {
      json kept = json::array();
      for (const json& a : s.value("adapters", json::array()))
        if (bare_guid(a.value("InterfaceGuid", std::string())) != want) kept.push_back(a);
      s["adapters"] = kept;
      s.erase("vanish_on_write");
    });
    return threw(inv, "The selected adapter is unavailable");
  }
  // Counts the matches and doesn't stop at the first, since two adapters sharing a GUID must fail
  // just as none does. The index is meaningful when matches is 1. An empty GUID matches nothing,
  // even an adapter that has no InterfaceGuid.
  std::size_t matches = 0, at = 0;
  const json adapters = stack.value("adapters", json::array());
  for (std::size_t i = 0; i < adapters.size(); ++i)
    if (!want.empty() && bare_guid(adapters[i].value("InterfaceGuid", std::string())) == want) {
      ++matches;
      at = i;
    }
  if (matches != 1) return threw(inv, "The selected adapter is unavailable");
  // A reference into the local stack copy, so edits through it aren't visible to other commands
  // until update_stack runs.
  json& adapter = stack["adapters"][at];
  bool changed = false;
  int code = 0;
  if (begins(rest, kAdvanced)) {
    const std::string tail = rest.substr(std::string(kAdvanced).size());
    int count = 0;
    json* p = find_property(adapter, value_of(vars, "kw"), count);
    // Covers both zero matches, where p is null, and several. Everything below dereferences p and
    // relies on this return.
    if (count != 1) return threw(inv, "Adapter property unsupported");
    if (tail == "ConvertTo-Json -Compress -InputObject @($p[0].RegistryValue)") {
      // Prints the stored value as it is, so a stored ["1"] stays an array, as the @() in the
      // script keeps it. A property without a value prints an empty array.
      inv.out = p->value("RegistryValue", json::array()).dump() + kStackNl;
      return 0;
    }
    if (!mentions(tail, "Set-NetAdapterAdvancedProperty -Name $n -RegistryKeyword $kw -RegistryValue $v"))
      return unknown_command(inv);
    std::vector<std::string> values;
    std::string vals = value_of(vars, "vals");
    // Splits vals at commas and keeps empty pieces: "1,2" gives "1" and "2", "1," gives "1" and an
    // empty string, and an empty vals gives one empty string. The list therefore has at least one
    // entry.
    for (std::size_t start = 0;;) {
      const std::size_t comma = vals.find(',', start);
      values.push_back(vals.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // An empty or absent list means the property accepts anything. Otherwise each value must equal
    // an entry as a JSON string, so a number 1 in the list wouldn't match the text "1". One bad
    // value rejects the whole write before anything is changed.
    const json valid = p->value("ValidRegistryValues", json::array());
    if (!valid.empty())
      for (const std::string& v : values)
        if (std::find(valid.begin(), valid.end(), json(v)) == valid.end())
          return threw(inv, "Property value unsupported");
    if (!caller_elevated(inv.ctx)) return refused_unelevated(inv, "Set-NetAdapterAdvancedProperty");
    (*p)["RegistryValue"] = values;
    changed = true;
  } else if (mentions(rest, "NetAdapterRsc -Name $n")) {
    code = offload(inv, adapter, rest, "rsc", false, vars, changed);
  } else if (mentions(rest, "NetAdapterLso -Name $n")) {
    code = offload(inv, adapter, rest, "lso", true, vars, changed);
  } else if (rest ==
             "ConvertTo-Json -Compress -InputObject "
             "(Get-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -ErrorAction Stop).Enabled") {
    // An adapter with no "ipv6" entry counts as having the binding enabled.
    inv.out = json(adapter.value("ipv6", true)).dump() + kStackNl;
    return 0;
  } else if (mentions(rest, "-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -ErrorAction Stop")) {
    if (!caller_elevated(inv.ctx))
      return refused_unelevated(
          inv, begins(rest, "Enable") ? "Enable-NetAdapterBinding" : "Disable-NetAdapterBinding");
    // Enable and Disable share this branch, and the first word of the script decides which value
    // is stored.
    adapter["ipv6"] = begins(rest, "Enable");
    changed = true;
  } else if (begins(rest,
                    "Get-DnsClientServerAddress -InterfaceIndex $a.InterfaceIndex -AddressFamily IPv4 "
                    "-ErrorAction Stop|Set-DnsClientServerAddress ")) {
    if (!caller_elevated(inv.ctx)) return refused_unelevated(inv, "Set-DnsClientServerAddress");
    // This branch writes to the registry and returns before the shared store step, so it has to
    // honour writes_stick itself.
    if (!writes_stick(stack)) return 0;
    // Uses the GUID as the adapter stores it, not the normalized form in want, so braces and
    // letter case carry over into the key name.
    const std::string key = kDnsInterfaces + adapter.value("InterfaceGuid", std::string());
    // A reset is expressed as an empty NameServer value; otherwise the servers variable is written
    // unchanged.
    const std::string servers =
        mentions(rest, "-ResetServerAddresses") ? std::string() : value_of(vars, "servers");
    RegistryControl(inv.ctx.root).poke(RootKey::local_machine, key, "NameServer", reg::sz_value(servers));
    return 0;
  } else {
    return unknown_command(inv);
  }
  // Replaces just this adapter in the state that update_stack passes in, so other parts of that
  // state aren't overwritten from the copy read at the start. The match is by GUID again, not by
  // the earlier index, because positions belong to that first copy.
  if (code == 0 && changed && writes_stick(stack)) {
    const json updated = adapter;
    update_stack(inv.ctx.root, [&](json& s) {
      for (json& a : s["adapters"])
        if (bare_guid(a.value("InterfaceGuid", std::string())) == want) a = updated;
    });
  }
  return code;
}

// The build RtlGetVersion answers: a test's override of the machine's
// version first, then the profile's.
int windows_build(const SimContext& ctx) {
  // The override counts if its build is an integer; any other shape falls through to the profile
  // and then to 22631. The result decides which options netsh_int lists and accepts.
  const json over = ctx.state("system").read();
  if (over.is_object() && over.contains("version") && over["version"].is_object() &&
      over["version"].contains("build") && over["version"]["build"].is_number_integer())
    return over["version"]["build"].get<int>();
  const json& system = ctx.section("system");
  if (system.is_object() && system.contains("version") && system["version"].is_object())
    return system["version"].value("build", 22631);
  return 22631;
}

// These names matter for tcp alone; offered_option doesn't consult this for udp.
bool retired_option(const std::string& option) {
  return option == "chimney" || option == "dca" || option == "netdma";
}

// The global options a build has: the retired ones up to 9600, uro from 26100.
bool offered_option(const std::string& protocol, const std::string& option, int build) {
  // Both limits are inclusive: at build 9600 chimney is offered and at 22631 it isn't, while udp's
  // uro is missing at 22631 and present at 26100. Options not named here are offered on any build.
  if (protocol == "tcp" && retired_option(option)) return build <= 9600;
  if (protocol == "udp" && option == "uro") return build >= 26100;
  return true;
}

// "netsh int tcp show global": the English listing of the global TCP
// parameters the build has, in the order Windows prints them.
std::string tcp_global_listing(const json& options, int build) {
  static const std::vector<std::pair<const char*, const char*>> labels = {
      {"rss", "Receive-Side Scaling State"},
      {"chimney", "Chimney Offload State"},
      {"netdma", "NetDMA State"},
      {"dca", "Direct Cache Access (DCA)"},
      {"autotuninglevel", "Receive Window Auto-Tuning Level"},
      {"congestionprovider", "Add-On Congestion Control Provider"},
      {"ecncapability", "ECN Capability"},
      {"timestamps", "RFC 1323 Timestamps"},
      {"initialrto", "Initial RTO"},
      {"rsc", "Receive Segment Coalescing State"},
  };
  std::string out = std::string("Querying active state...") + kStackNl + kStackNl + "TCP Global Parameters" +
                    kStackNl + "----------------------------------------------" + kStackNl;
  for (const auto& [key, label] : labels) {
    // A line needs three things: the build has the option, the state holds it, and its value is a
    // string. Otherwise the line is left out with no placeholder.
    if (!offered_option("tcp", key, build) || !options.contains(key) || !options[key].is_string()) continue;
    std::string line = label;
    // Pads the label so the colons line up: "Initial RTO" has 11 characters and gets 25 spaces.
    // resize would also cut a longer label, so a new one must fit in 36; the longest here has 34.
    line.resize(36, ' ');
    out += line + ": " + options[key].get<std::string>() + kStackNl;
  }
  return out;
}

}  // namespace

// Returns the exit code when the script is one of the known texts, and nullopt when it isn't,
// which leaves the decision to the caller. A script that has the adapter prefix but an unknown
// remainder is different: it gets the unknown-command answer from adapter_command.
std::optional<int> network_script(Invocation& inv, const std::string& script,
                                  const std::map<std::string, std::string>& vars) {
  if (script == kListScript) return list_adapters(inv, stack_state(inv.ctx.root));
  if (begins(script, kAdapterPrefix))
    return adapter_command(inv, script.substr(std::string(kAdapterPrefix).size()), vars);
  if (script == kTeredoType || script == kTeredoState) {
    const json teredo = stack_state(inv.ctx.root).value("teredo", json::object());
    inv.out = json(teredo.value(script == kTeredoType ? "Type" : "State", std::string())).dump() + kStackNl;
    return 0;
  }
  if (script == kTeredoSet) {
    static const std::vector<std::string> types = {"Default",          "Relay",         "Client",
                                                   "Server",           "Disabled",      "Automatic",
                                                   "Enterpriseclient", "Natawareclient"};
    std::string type = value_of(vars, "type");
    // Matching ignores case, but the table's spelling is what gets stored, so "client" is kept as
    // "Client" and read back that way. An unknown type fails before the elevation check.
    auto it = std::find_if(types.begin(), types.end(),
                           [&](const std::string& t) { return strcasecmp(t.c_str(), type.c_str()) == 0; });
    if (it == types.end()) {
      inv.err = "Set-NetTeredoConfiguration : Cannot process argument transformation on parameter 'Type'." +
                std::string(kStackNl);
      return 1;
    }
    if (!caller_elevated(inv.ctx)) return refused_unelevated(inv, "Set-NetTeredoConfiguration");
    const json stack = stack_state(inv.ctx.root);
    if (writes_stick(stack)) update_stack(inv.ctx.root, [&](json& s) { s["teredo"]["Type"] = *it; });
    return 0;
  }
  return std::nullopt;
}

// Handles dump, show global and the two set forms for tcp and udp, telling them apart by argument
// count and lowercased words. Failures are written to inv.out here, unlike the cmdlets above,
// which use inv.err.
int netsh_int(Invocation& inv) {
  const auto& a = inv.args;
  const std::string protocol = a.size() > 1 ? lower(a[1]) : "";
  if (a.size() < 3 || lower(a[0]) != "int" || (protocol != "tcp" && protocol != "udp"))
    return unknown_command(inv);
  const json stack = stack_state(inv.ctx.root);
  const int build = windows_build(inv.ctx);
  const json options = stack.value(protocol, json::object());
  if (a.size() == 3 && lower(a[2]) == "dump") {
    std::string line = "set global";
    // The JSON object iterates in key order, so the options come out alphabetically: ecncapability
    // "disabled" and rss "enabled" give "set global ecncapability=disabled rss=enabled". Options
    // the build lacks are dropped, so the line holds no option that set global would refuse as
    // unavailable.
    for (const auto& [k, v] : options.items())
      if (offered_option(protocol, k, build) && v.is_string()) line += " " + k + "=" + v.get<std::string>();
    std::string out = std::string("# ----------------------------------") + kStackNl + "# " +
                      (protocol == "tcp" ? "TCP" : "UDP") + " Configuration" + kStackNl +
                      "# ----------------------------------" + kStackNl + "pushd interface " + protocol +
                      kStackNl + kStackNl;
    if (protocol == "tcp") out += std::string("reset") + kStackNl;
    out += line + kStackNl;
    if (protocol == "tcp")
      out += "set heuristics " + stack.value("heuristics", std::string("disabled")) + kStackNl;
    out += std::string(kStackNl) + "popd" + kStackNl + "# End of " + (protocol == "tcp" ? "TCP" : "UDP") +
           " configuration" + kStackNl;
    inv.out = out;
    return 0;
  }
  if (a.size() == 4 && protocol == "tcp" && lower(a[2]) == "show" && lower(a[3]) == "global") {
    inv.out = tcp_global_listing(options, build);
    return 0;
  }
  if (a.size() == 5 && lower(a[2]) == "set" && (lower(a[3]) == "global" || lower(a[3]) == "heuristics")) {
    if (!caller_elevated(inv.ctx)) {
      inv.out = std::string("The requested operation requires elevation (Run as administrator).") + kStackNl;
      return 1;
    }
    std::string option = "heuristics", value = lower(a[4]);
    if (lower(a[3]) == "global") {
      // Splits at the first '=' and lowercases both halves, so "AutoTuningLevel=Normal" becomes
      // autotuninglevel and normal.
      const std::size_t eq = a[4].find('=');
      option = eq == std::string::npos ? "" : lower(a[4].substr(0, eq));
      value = eq == std::string::npos ? "" : lower(a[4].substr(eq + 1));
      // An option has to be present in the stored state already; set global can change a value but
      // not introduce a new name. The value itself isn't checked against a list.
      if (option.empty() || !options.contains(option) || !offered_option(protocol, option, build) ||
          value.empty()) {
        inv.out = std::string("Set global command failed on IPv4 The parameter is incorrect.") + kStackNl;
        return 1;
      }
    } else if (protocol != "tcp" || (value != "enabled" && value != "disabled" && value != "default")) {
      inv.out = std::string("The parameter is incorrect.") + kStackNl;
      return 1;
    }
    if (writes_stick(stack))
      update_stack(inv.ctx.root, [&](json& s) {
        // Heuristics sits at the top level of the stack, which is where dump reads it, while
        // global options sit under their protocol's object.
        if (option == "heuristics")
          s["heuristics"] = value;
        else
          s[protocol][option] = value;
      });
    inv.out = std::string("Ok.") + kStackNl + kStackNl;
    return 0;
  }
  return unknown_command(inv);
}

}  // namespace tavrin::platform::sim::tools

namespace tavrin::platform::sim::tools {

// Changes no state, since the model has no resolver cache to empty. The dns_flush_fails flag picks
// the failing answer and exit code 1, and the banner comes first in both cases.
int ipconfig(Invocation& inv) {
  if (inv.args.size() != 1 || !is_option(inv.args[0], "flushdns")) return unknown_command(inv);
  const json stack = stack_state(inv.ctx.root);
  std::string out = std::string(kStackNl) + "Windows IP Configuration" + kStackNl + kStackNl;
  if (stack.value("dns_flush_fails", false)) {
    inv.out = out + "Could not flush the DNS Resolver Cache: Function failed during execution." + kStackNl;
    return 1;
  }
  inv.out = out + "Successfully flushed the DNS Resolver Cache." + kStackNl;
  return 0;
}

}  // namespace tavrin::platform::sim::tools
