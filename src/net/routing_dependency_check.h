// The headless "--routing-dependency-check": proves that this program can make
// what the routing transport needs, the platform's HTTPS client for the
// service's address and its name resolution, without resolving a name or
// opening a connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::net::routing_dependency_check {

inline constexpr std::string_view FLAG = "--routing-dependency-check";

// The exit code: 0 (everything can be made), 1 (anything failed) or 2
// (arguments other than the program and FLAG). Prints nothing and never raises.
int run(const std::vector<std::string>& argv) noexcept;

}  // namespace tavrin::net::routing_dependency_check
