// Internal to the sim backend: the WireGuard tunnels of the simulated PC, in
// the state file "wireguard". A tunnel comes up when a service whose command
// line is the stand-in's `wireguard.exe /tunnelservice <configuration>` starts
// and goes down when that service stops; its adapter (hidden, named after the
// tunnel), address and routes, and its peer as wg.exe reports it, come from
// the configuration, which the stand-in unseals through the sim's DPAPI (its
// description must be the tunnel's name, as the routing platform seals it).
//
// Document: {"tunnels": {"<FOLDED NAME>": tunnel}, "adapters": [name, ...],
//            "handshake_delay_ms": n, "faults": {...}, "extra_routes": {"<FOLDED NAME>": [...]}}
// tunnel:   {"name", "address", "client_public_key", "peers": [{"public_key", "endpoint",
//            "allowed_ips": [...]}], "routes": [...], "up_wall_s": x}
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim_context.h"

namespace tavrin::platform::sim::wgstate {

using json = nlohmann::json;

// The tunnel name a tunnel service's command line brings up, when that command
// line is the stand-in's "/tunnelservice <configuration>"; nothing otherwise.
std::optional<std::string> tunnel_of_command(const SimContext& ctx, const std::string& command_line);

// Brings the tunnel of `command_line` up from its sealed configuration, stamped
// with the wall clock `wall_s` of the process that started the service. False
// when the configuration cannot be read, unsealed or parsed (the service then
// stops at once, as WireGuard's does).
bool bring_up(const SimContext& ctx, const std::string& command_line, double wall_s);

// Takes the tunnel `name` down (its adapter and routes go).
void take_down(const SimContext& ctx, const std::string& name);

// Runs `fn` on the document under its lock; written back when `fn` answers true.
bool with_doc(const SimContext& ctx, const std::function<bool(json&)>& fn);

// The configuration text's interface address, private key and peer: nothing
// for a text WireGuard would refuse.
std::optional<json> parse_config(const std::string& text);

}  // namespace tavrin::platform::sim::wgstate
