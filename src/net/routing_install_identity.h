// The identity of the one installed program image the routing feature
// trusts: the per-user installation manifest routing-installation.json and
// the machine's maintenance interlock routing-maintenance.json, each read as
// outside input and validated key for key.
#pragma once

#include <string_view>

#include "net/routing_contract.h"

namespace tavrin::net::routing {

inline constexpr std::string_view MANIFEST = "routing-installation.json";
inline constexpr std::string_view INTERLOCK = "routing-maintenance.json";
// Owner and group Administrators; generic all for SYSTEM and Administrators only.
inline constexpr std::string_view SDDL = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::string_view INSTALLATION_LOCK = "Global\\TavrinRouting-SharedInstallation";

// Whether `text` is an ISO 8601 date and time with an explicit offset
// ("2026-12-28T10:00:00+00:00"; "Z" counts as +00:00).
bool is_offset_date_time(std::string_view text);

// The validated copy of a manifest for the user `sid`; else
// "invalid_routing_installation".
Json manifest(const Json& value, std::string_view sid);
// The validated copy of an interlock; else "invalid_routing_maintenance".
Json interlock(const Json& value);

}  // namespace tavrin::net::routing
