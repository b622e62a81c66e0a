// The stand-in system tools: one program of our own, installed under the sim root
// at each tool's Windows path, dispatching on the name it was started by.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim_context.h"

namespace tavrin::platform::sim::tools {

// The line end of a console tool's output.
inline constexpr const char* kCrLf = "\r\n";

struct Invocation {
  const SimContext& ctx;
  std::string tool;               // "schtasks"
  std::vector<std::string> args;  // after the program name
  std::string out;                // bytes for standard output
  std::string err;                // bytes for standard error
};

// Each answers the exit code, leaving the tool's output in `inv`.
int schtasks(Invocation& inv);
int powershell(Invocation& inv);
int cmd(Invocation& inv);
int nvidia_smi(Invocation& inv);
int bcdedit(Invocation& inv);
int powercfg(Invocation& inv);
int net(Invocation& inv);
int fsutil(Invocation& inv);
int sc(Invocation& inv);

// The storage scripts of powershell.exe (the page file and Optimize-Volume),
// given the script and the values handed to it; nothing when the script is
// none of them.
std::optional<int> storage_script(Invocation& inv, const std::string& script,
                                  const std::map<std::string, std::string>& vars);

// The network stack scripts of powershell.exe (adapters, advanced properties,
// RSC, LSO, the IPv6 binding, DNS servers, Teredo); nothing when the script is
// none of them.
std::optional<int> network_script(Invocation& inv, const std::string& script,
                                  const std::map<std::string, std::string>& vars);
// "netsh int tcp|udp dump", "... set global <option>=<value>" and "netsh int tcp set heuristics <value>".
// "netsh int tcp show global" lists the global TCP parameters in English.
int netsh_int(Invocation& inv);
// "ipconfig /flushdns": Windows' success text, or its failure when the
// network stack's "dns_flush_fails" is true.
int ipconfig(Invocation& inv);

// "netsh wlan show interfaces" and "ping -n <count> -w <ms> <host>" over the
// simulated network, and the PowerShell default-route query (nothing when the
// script is not that query).
int netsh_wlan(Invocation& inv);
int ping(Invocation& inv);
std::optional<int> route_script(Invocation& inv, const std::string& script);

// WireGuard's "wg show <tunnel> <field>" and wireguard.exe, over the tunnels
// of the simulated PC, and the PowerShell queries of the routing feature's
// adapters and routes (nothing when the script is not one of them).
int wg(Invocation& inv);
int wireguard(Invocation& inv);
std::optional<int> tunnel_script(Invocation& inv, const std::string& script);

// "wevtutil qe <channel> /c:<n> /rd:true /f:xml /q:<xpath>" over the
// machine's event store.
int wevtutil(Invocation& inv);

// Whether the process that started the tool runs elevated.
bool caller_elevated(const SimContext& ctx);
// The CPU sensor helper: answers request lines on its input as they come.
int cpu_sensors(Invocation& inv);

// The frame-capture tool: writes its frame rows as it goes (to a file of the
// simulated PC, or to standard output) until its run ends.
int presentmon(Invocation& inv);

// The setup program: its stand-in runs under a staged installer's name
// ("tavrinupdate-<token>"), as the updater starts it.
bool is_setup_program(const std::string& tool);
int setup(Invocation& inv);

// The answer of a tool (or a command of it) the stand-in does not implement.
int unknown_command(Invocation& inv);

// Case-insensitive ASCII comparison of an option.
bool is_option(const std::string& arg, const char* name);

// The text with its ASCII letters folded (the tools' arguments are
// case-insensitive; other characters stay as they are).
std::string lower(std::string s);
std::string upper(std::string s);

}  // namespace tavrin::platform::sim::tools
