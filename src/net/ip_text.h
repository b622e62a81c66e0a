// IP address texts as the network settings record them: an IPv4 address in
// dotted decimal or an IPv6 address, written back in canonical form (IPv4
// without leading zeros, IPv6 in lower case with the longest run of two or
// more zero groups shortened to "::").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::net {

// The canonical text of `text`, or nullopt when it is not an IP address
// (an IPv6 zone, a prefix length or blanks included).
std::optional<std::string> canonical_ip(std::string_view text);

}  // namespace tavrin::net
