// The network stage of the responsiveness benchmark: TCP-connect round-trip
// times to a public latency target with loss, percentiles and two kinds of
// jitter; the average ping of the default gateway; the connected Wi-Fi link;
// the link speed of every adapter that is up, with the one adapter that
// carries the connection in use. Every figure that could not be measured is
// null with its reason beside it, never 0, and nothing here raises.
//
// The load phase (added latency while a transfer saturates the link) is off
// in this build (NETWORK_LOAD_PHASE_S is 0), and its transfers are not part
// of it: asked for, it answers with a reason instead of figures.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::capture::network_probe {

using Json = nlohmann::ordered_json;

// The latency target: the IPv4 address of a public anycast resolver that
// accepts TCP connections on 443, and its display label. A setting.
struct ProbeHost {
  std::string address = "1.1.1.1";
  std::uint16_t port = 443;
  std::string label = "Public DNS resolver";
};
inline const ProbeHost NETWORK_PROBE_HOST{};

inline constexpr int NETWORK_SAMPLES = 100;
inline constexpr double NETWORK_SAMPLE_GAP_S = 0.05;
inline constexpr double NETWORK_PROBE_TIMEOUT_S = 1.5;
inline constexpr double NETWORK_LOAD_PHASE_S = 0;
inline constexpr int GATEWAY_PING_COUNT = 8;

// One probe: seconds since the series start at its end (4 decimals), and its
// RTT in ms, or nullopt for a lost probe.
using Probe = std::pair<double, std::optional<double>>;

// `samples` IPv4 TCP connects to host:port, each lost on a time-out, a refusal
// or any socket error, with a pause of `gap_s` after each; stops early when
// `stop` is requested. Raises std::invalid_argument when `host` is not an
// IPv4 address.
std::vector<Probe> tcp_rtt_series(const std::string& host, std::uint16_t port, int samples,
                                  double timeout_s = NETWORK_PROBE_TIMEOUT_S,
                                  double gap_s = NETWORK_SAMPLE_GAP_S, std::stop_token stop = {});

// The RTT statistics record of a series, or null when no probe was answered.
// Consecutive pairs that straddle a lost probe are skipped, not filled.
Json rtt_stats(const std::vector<Probe>& series);

// One adapter of the adapter table: its up flag and link speed in Mbps.
struct AdapterStat {
  std::string name;
  bool up = false;
  double speed_mbps = 0;
};
// One address of the address table: family 2 (IPv4) or 23 (IPv6), its text
// and, for IPv4, the dotted netmask ("" when none).
struct AdapterAddr {
  std::string name;
  std::uint16_t family = 2;
  std::string address;
  std::string netmask;
};
using StatsFn = std::function<std::vector<AdapterStat>()>;
using AddrsFn = std::function<std::vector<AdapterAddr>()>;

// The adapter name marks a virtual switch, tunnel or VPN ("vEthernet",
// "Hyper-V", "WSL", "TAP" as a whole word, "WireGuard", ...), ignoring case.
bool is_virtual_adapter(std::string_view name);

// The link record: every adapter that is up, not a loopback and reports a
// speed (fastest first), and the primary one with its basis or the reason
// there is none. Empty functions read the system's adapter table.
Json measure_link(const StatsFn& stats_fn = {}, const AddrsFn& addrs_fn = {},
                  const std::optional<std::string>& gateway = std::nullopt, const Json& wifi = nullptr);
// Among `adapters` (link entries), the one whose IPv4 subnet holds `gateway`; null when none.
Json route_owner(const Json& adapters, const std::optional<std::string>& gateway, const AddrsFn& addrs_fn);
// Among `adapters`, the connected Wi-Fi one: by the record's name, else by a
// Wi-Fi word in the name; null when none.
Json wifi_adapter(const Json& adapters, const Json& wifi);

// The Wi-Fi record of "netsh wlan show interfaces", or null.
Json measure_wifi();
// The default gateway from the route query, only as an address literal.
std::optional<std::string> default_gateway();
// The average of "ping -n <count> -w 1000 <host>" in ms; nullopt when absent.
std::optional<int> ping_avg_ms(const std::string& host, int count = GATEWAY_PING_COUNT);

// The network record: internet (and internet_reason), gateway_ms, wifi, link, load.
Json measure_network(int samples = NETWORK_SAMPLES, double load_s = NETWORK_LOAD_PHASE_S,
                     const ProbeHost& host = NETWORK_PROBE_HOST);

// The record of a network stage that failed as a whole (`error` its text).
Json failed_network(const std::string& error);

}  // namespace tavrin::capture::network_probe
