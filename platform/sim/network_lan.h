// The simulated PC's local network behind the Network facility's UDP socket
// and name lookup (network_lan.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tavrin/platform/network.h"

namespace tavrin::platform::sim {

struct SimContext;

Result<std::unique_ptr<UdpSocket>> open_sim_udp(std::shared_ptr<SimContext> ctx);
Result<std::uint32_t> resolve_sim_name(SimContext& ctx, const std::string& host, std::int64_t timeout_ns);
// Whether the name table can answer: 0, or the code a test's fault set.
WinError sim_name_resolution_ready(SimContext& ctx);

}  // namespace tavrin::platform::sim
