// Test control of the simulated PC's network: how each latency target
// answers TCP connects, and the adapters GetAdaptersAddresses lists. Machine
// state under the sim root, so every process on it sees the change at its
// next call. Connects to loopback addresses always reach the host's own
// loopback (a test's own listener); nothing else ever touches the real network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace tavrin::platform::sim
