// Readers of what the network probe's tools answer in text: the Wi-Fi listing
// of "netsh wlan show interfaces", the default gateway the PowerShell route
// query prints, and the "Average = Nms" line of ping. They take the text
// alone, so any answer can be checked without running the tools. They read
// the tools' English labels; another language gives no value, never a guess.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::capture::network_answers {

using Json = nlohmann::ordered_json;

inline constexpr const char* kRssiMeasured = "netsh wlan RSSI";
inline constexpr const char* kRssiDerived =
    "derived from Signal % (Windows WLAN quality map -100..-50 dBm); not a measured RSSI";

// The Wi-Fi record of a connected interface (name, description, ssid,
// signal_pct, rssi_dbm, rssi_source, rx_mbps, tx_mbps, band, channel,
// radio_type), or null: empty text, no wireless interface, a state other than
// "connected" (or none, as in another language), or a link rate that is not
// a number. CRLF and LF lines read alike.
Json parse_wlan_interfaces(std::string_view text);

// The first line of the route query's answer, trimmed, when it is an IPv4 or
// IPv6 address literal and names a host (not the unspecified address, which
// the route table shows for an on-link default route); nullopt otherwise. Only
// such a literal ever reaches ping's command line.
std::optional<std::string> parse_gateway(std::string_view text);

// The whole number directly after "Average = " and directly before "ms" in
// ping's answer; nullopt when absent (every packet lost, another language).
std::optional<int> parse_ping_average(std::string_view text);

// An IPv4 dotted quad (four decimal octets, no leading zeros) as its 32-bit
// value, most significant octet first.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// An IPv6 literal in its text forms ("fe80::1", "::ffff:10.0.0.1"), no zone.
bool is_ipv6(std::string_view text);

}  // namespace tavrin::capture::network_answers
