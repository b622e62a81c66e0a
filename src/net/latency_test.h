// The network latency test: the time of a TCP connection handshake to a few
// public servers, many times over, with the spread of those times and the
// share of attempts that failed. No outside tool and no data: each sample is
// one connect and one close through the platform's Network facility, with a
// 50 ms pause after every attempt. It runs on its caller's thread and blocks
// it (at least samples x 50 ms per target).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tavrin::net::network {

// One target: an IPv4 address as text, a TCP port and a display label.
struct LatencyTarget {
  std::string address;
  std::uint16_t port = 80;
  std::string label;
};

// Cloudflare's, Google's and OpenDNS's public resolvers, in this order, on port 80.
const std::vector<LatencyTarget>& DEFAULT_LATENCY_HOSTS();

inline constexpr const char* kAllLost = "All packets lost / host unreachable";
inline constexpr int kDefaultLatencySamples = 30;
inline constexpr double kDefaultLatencyTimeout = 2.0;

// Per target, in order, keyed "<label> (<address>)": {"error": kAllLost} when
// no connect succeeded, else {"host", "port", "samples", "min_ms", "avg_ms",
// "p50_ms", "p99_ms", "max_ms", "jitter_ms", "loss_pct"} (times rounded to 2
// decimals, the loss to 1). `samples` attempts per target (at least one),
// `timeout` seconds per connect. Null hosts: DEFAULT_LATENCY_HOSTS.
core::Json run_native_latency_test(const std::optional<std::vector<LatencyTarget>>& hosts = std::nullopt,
                                   int samples = kDefaultLatencySamples,
                                   double timeout = kDefaultLatencyTimeout);

// One line per entry of a latency result, joined by line feeds:
// "<key>: ERROR — <error>" or "<key>: min=12.0ms  avg=12.35ms  P99=13.1ms
// jitter=0.42ms  loss=0.0%" (two blanks between fields).
std::string speed_test_text(const core::Json& result);

}  // namespace tavrin::net::network
