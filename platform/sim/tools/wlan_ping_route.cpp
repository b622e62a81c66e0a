// Stand-in "netsh wlan show interfaces" and "ping -n <count> -w 1000 <host>",
// and the answer of the PowerShell route query, in the English output of the
// real tools, from the simulated PC's network (profile section "network",
// replaced key by key by the "network" state file the test controls write).
#include <strings.h>

#include <string>

#include "sim_context.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

using nlohmann::json;

json setting(const SimContext& ctx, const char* key) {
  const json over = ctx.state("network").read();
  if (over.is_object() && over.contains(key)) return over.at(key);
  const json& section = ctx.section("network");
  if (section.is_object() && section.contains(key)) return section.at(key);
  return nullptr;
}

std::string row(const std::string& label, const std::string& value) {
  std::string line = "    " + label;
  while (line.size() < 27) line += ' ';
  return line + ": " + value + kCrLf;
}

}  // namespace

int netsh_wlan(Invocation& inv) {
  const json wlan = setting(inv.ctx, "wlan");
  const std::string state = wlan.is_object() ? wlan.value("state", std::string("none")) : "none";
  if (state == "none") {
    inv.out = std::string("There is no wireless interface on the system.") + kCrLf;
    return 0;
  }
  std::string out = std::string(kCrLf) + "There is 1 interface on the system:" + kCrLf + kCrLf;
  out += row("Name", wlan.value("name", std::string("Wi-Fi")));
  out += row("Description", wlan.value("description", std::string("Intel(R) Wi-Fi 6 AX201 160MHz")));
  out += row("State", state);
  if (state == "connected") {
    out += row("SSID", wlan.value("ssid", std::string("home-5g")));
    out += row("Radio type", "802.11ax");
    out += row("Band", "5 GHz");
    out += row("Channel", "36");
    out += row("Receive rate (Mbps)", "1201");
    out += row("Transmit rate (Mbps)", "960");
    out += row("Signal", std::to_string(wlan.value("signal_pct", 76)) + "%");
    if (wlan.contains("rssi_dbm")) out += row("Rssi", std::to_string(wlan.value("rssi_dbm", -60)));
  }
  inv.out = out + kCrLf;
  return 0;
}

int ping(Invocation& inv) {
  // ping -n <count> -w <ms> <host>
  if (inv.args.size() != 5 || strcasecmp(inv.args[0].c_str(), "-n") != 0 ||
      strcasecmp(inv.args[2].c_str(), "-w") != 0) {
    inv.out = std::string("Bad option ") + (inv.args.empty() ? "" : inv.args[0]) + "." + kCrLf;
    return 1;
  }
  const std::string& host = inv.args[4];
  const int count = std::atoi(inv.args[1].c_str());
  const json next_hop = setting(inv.ctx, "route_next_hop");
  const json rtt = setting(inv.ctx, "gateway_ping_ms");
  const bool answers = next_hop.is_string() && next_hop.get<std::string>() == host && rtt.is_number_integer();
  std::string out = std::string(kCrLf) + "Pinging " + host + " with 32 bytes of data:" + kCrLf;
  for (int i = 0; i < count; ++i) {
    out += answers ? "Reply from " + host + ": bytes=32 time=" + std::to_string(rtt.get<int>()) +
                         "ms TTL=64" + kCrLf
                   : std::string("Request timed out.") + kCrLf;
  }
  out += std::string(kCrLf) + "Ping statistics for " + host + ":" + kCrLf;
  const int received = answers ? count : 0;
  out += "    Packets: Sent = " + std::to_string(count) + ", Received = " + std::to_string(received) +
         ", Lost = " + std::to_string(count - received) + " (" + std::to_string(answers ? 0 : 100) +
         "% loss)," + kCrLf;
  if (answers) {
    const std::string ms = std::to_string(rtt.get<int>()) + "ms";
    out += std::string("Approximate round trip times in milli-seconds:") + kCrLf + "    Minimum = " + ms +
           ", Maximum = " + ms + ", Average = " + ms + kCrLf;
  }
  inv.out = out;
  return answers ? 0 : 1;
}

std::optional<int> route_script(Invocation& inv, const std::string& script) {
  if (script.find("Get-NetRoute -DestinationPrefix '0.0.0.0/0'") == std::string::npos) return std::nullopt;
  const json next_hop = setting(inv.ctx, "route_next_hop");
  if (!next_hop.is_string()) {
    inv.err = std::string(
                  "Get-NetRoute : No matching MSFT_NetRoute objects found by CIM query for instances of the "
                  "ROOT/StandardCimv2/MSFT_NetRoute class on the  CIM server") +
              kCrLf;
    return 1;
  }
  inv.out = next_hop.get<std::string>() + kCrLf;
  return 0;
}

}  // namespace tavrin::platform::sim::tools
