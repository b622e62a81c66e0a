// IP address texts as the network settings record them: an IPv4 address in
// dotted decimal or an IPv6 address, written back in canonical form (IPv4
// without leading zeros, IPv6 in lower case with the longest run of two or
// more zero groups shortened to "::").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::net {

// The canonical text of `text`, or nullopt when it is not an IP address
// (an IPv6 zone, a prefix length or blanks included).
std::optional<std::string> canonical_ip(std::string_view text);

// A dotted IPv4 address (four decimal octets, no leading zeros) in host
// order (127.0.0.1 is 0x7F000001), or nullopt.
std::optional<std::uint32_t> ipv4_value(std::string_view text);
// The dotted text of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t address);

}  // namespace tavrin::net
