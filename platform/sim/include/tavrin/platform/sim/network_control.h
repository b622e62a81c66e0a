// Test control of the simulated PC's network: how each latency target
// answers TCP connects, and the adapters GetAdaptersAddresses lists. Machine
// state under the sim root, so every process on it sees the change at its
// next call. Connects to loopback addresses always reach the host's own
// loopback (a test's own listener); nothing else ever touches the real network.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/platform/network.h"

namespace tavrin::platform::sim {

// One modelled target. Each connect takes the next entry of `series`
// (cycled; nullopt is a lost probe, answered wsa_timed_out after the
// time-out; a negative entry is a refusal answered at once), or `rtt_ms`
// when the series is empty. A target not modelled
// loses every probe. Times pass on the sim clock.
struct SimLatencyTarget {
  std::string address;  // dotted IPv4
  std::uint16_t port = 443;
  double rtt_ms = 12.0;
  std::vector<std::optional<double>> series;
};

// Replaces the machine's latency targets.
void set_latency_targets(const std::string& root, const std::vector<SimLatencyTarget>& targets);

// The local network the UDP probes meet: the router (answering an SSDP search
// for an internet gateway or not; its description and GetExternalIPAddress
// answer served over http at its address, port 5000, with an external address
// of that kind), the STUN servers with the NAT's mapping, and the name table
// DnsQueryEx answers from. Nothing else on the network answers.
enum class SimRouterExternal { public_, private_, cgnat, none };
enum class SimStunMode {
  endpoint_independent,  // one public port whatever the destination
  per_destination,       // a public port per destination (symmetric NAT)
  public_pc,             // the PC's own address is public: no NAT
  silent,                // no STUN answer comes back
};
struct SimLan {
  bool router_answers = true;
  std::string router_address = "192.168.1.1";
  std::string wan_service = "WANIPConnection";
  SimRouterExternal router_external = SimRouterExternal::public_;
  std::string pc_address = "192.168.1.20";  // the local address towards the internet
  SimStunMode stun = SimStunMode::endpoint_independent;
  std::string public_address = "203.0.113.45";  // the NAT's public address
  std::vector<std::pair<std::string, std::uint16_t>> stun_servers = {{"162.159.207.0", 3478},
                                                                     {"74.125.250.129", 19302}};
  std::vector<std::pair<std::string, std::string>> names = {{"stun.cloudflare.com", "162.159.207.0"},
                                                            {"stun.l.google.com", "74.125.250.129"}};
};
// Replaces the machine's local network (and the router's http host).
void set_lan(const std::string& root, const SimLan& lan);

// Replaces the machine's adapters (speeds in bits per second, as Windows gives them).
void set_adapters(const std::string& root, const std::vector<AdapterInfo>& adapters);

// GetAdaptersAddresses answers `error` from now on (0 clears it).
void fail_adapters(const std::string& root, std::uint32_t error);

// Adds a listening socket to the machine's listener table (beside the
// profile's listeners of the modelled processes and this process's own
// listening host sockets).
void add_tcp_listener(const std::string& root, const TcpListener& listener);

// GetExtendedTcpTable answers `error` from now on (0 clears it).
void fail_tcp_listeners(const std::string& root, std::uint32_t error);

// What the stand-in "netsh wlan show interfaces" lists: no wireless
// interface, one disconnected, or one connected (with an RSSI line when
// `rssi_dbm` is set).
enum class SimWlanState { none, disconnected, connected };
struct SimWlan {
  SimWlanState state = SimWlanState::none;
  std::string name = "Wi-Fi";
  std::string ssid = "home-5g";
  int signal_pct = 76;
  std::optional<int> rssi_dbm;
};
void set_wlan(const std::string& root, const SimWlan& wlan);

// The default route's next hop the PowerShell route query prints (nullopt:
// the query finds no default route), and the average ping of that address in
// ms (nullopt: every echo request is lost).
void set_default_route(const std::string& root, const std::optional<std::string>& next_hop,
                       std::optional<int> ping_ms);

// Makes name_resolution_ready answer `code` (126: no dnsapi.dll, 127: no
// DnsQueryEx); nullopt puts the name table back in use.
void set_name_resolution_fault(const std::string& root, std::optional<std::uint32_t> code);

}  // namespace tavrin::platform::sim

// ---- The network stack the PowerShell and netsh stand-ins answer ----------------
//
// One document of machine state (the profile's "stack" section until a test
// changes it): the adapters with their advanced properties (RegistryValue,
// ValidRegistryValues), RSC and LSO (null: the driver has none), the
// ms_tcpip6 binding, the netsh TCP and UDP global options and heuristics,
// Teredo's type and state, and "dns_flush_fails" (true: "ipconfig /flushdns"
// fails as Windows does when the DNS Client cannot flush). The DNS servers
// stay in the registry's NameServer value under the adapter's
// Tcpip\Parameters\Interfaces\{GUID} key.

namespace tavrin::platform::sim {

struct SimStackAdapter {
  std::string name;
  std::string guid;  // braced, upper case
  std::int64_t index = 0;
  std::string status = "Up";
  bool physical = true;
  bool hidden = false;
};

// Adds an adapter with the properties of the profile's first one (a second network card).
void add_stack_adapter(const std::string& root, const SimStackAdapter& adapter);
// The adapter of `guid` is found by every command until the next write
// command, which finds it gone (it vanished between the read and the write).
void vanish_before_write(const std::string& root, const std::string& guid);
// Removes one advanced property of the adapter (the driver does not offer it).
void drop_advanced_property(const std::string& root, const std::string& guid, const std::string& keyword);
// The adapter's driver has no RSC (Get-NetAdapterRsc finds nothing).
void drop_rsc(const std::string& root, const std::string& guid);
// Writes are accepted and change nothing from now on (false), or take effect (true).
void set_stack_writes_stick(const std::string& root, bool stick);
// Changes the stack document directly (its shape as in platform/sim/profiles/network.json).
void update_stack(const std::string& root, const std::function<void(nlohmann::json& stack)>& change);
// The stack document as the stand-ins see it now.
nlohmann::json stack_state(const std::string& root);

}  // namespace tavrin::platform::sim
