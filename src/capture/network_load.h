// The network probe's load phase: the latency a saturating download and then
// upload add to the idle round-trip time (bufferbloat). A transfer thread
// moves bytes to or from the speed-test service while probes run beside it;
// only probes stamped inside the transfer count. The transfers go through
// the platform's Http facility. Off in this build (NETWORK_LOAD_PHASE_S is 0).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

namespace tavrin::capture::network_probe {

using Json = nlohmann::ordered_json;

// The speed-test service's endpoints: the download takes the query key
// "bytes". A setting.
struct LoadEndpoints {
  std::string down_url = "https://speed.cloudflare.com/__down";
  std::string up_url = "https://speed.cloudflare.com/__up";
};
inline const LoadEndpoints LOAD_ENDPOINTS{};

inline constexpr int LOAD_PROBE_HZ = 10;
inline constexpr int LOAD_MIN_PROBES = 20;
inline constexpr double LOAD_RAMP_S = 0.5;
inline constexpr double LOAD_DEADLINE_MARGIN_S = 2.0;
inline constexpr long long LOAD_MIN_BYTES = 5242880;
inline constexpr long long LOAD_DOWN_BYTES = 209715200;
inline constexpr std::size_t LOAD_CHUNK = 262144;
inline constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tavrin-network-probe/1.0";

struct TransferResult {
  bool ok = false;
  long long bytes = 0;
  double seconds = 0;
  std::optional<double> throughput_mbps;
  std::optional<std::string> reason;
};

// One saturating transfer ("download" or "upload") until `seconds` have
// passed or `stop` is requested. Never raises.
TransferResult transfer(const std::string& direction, double seconds, std::stop_token stop,
                        const LoadEndpoints& endpoints = LOAD_ENDPOINTS);

// One load direction record, against the idle statistics `idle` of the same
// target.
Json load_phase(const std::string& direction, double seconds, const Json& idle, const std::string& host,
                std::uint16_t port, const LoadEndpoints& endpoints = LOAD_ENDPOINTS);

// The load record: the download and then the upload phase.
Json load_record(double seconds, const Json& idle, const std::string& host, std::uint16_t port,
                 const LoadEndpoints& endpoints = LOAD_ENDPOINTS);

}  // namespace tavrin::capture::network_probe
