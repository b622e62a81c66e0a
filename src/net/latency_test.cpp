/*
 * Times TCP connects to a list of targets and turns the times into a JSON summary for each target,
 * which a second function renders as text. Targets are measured one after another, and each
 * attempt is followed by a pause, so the caller is blocked for the whole run. An attempt ends as a
 * time in milliseconds or as lost; lost ones count only towards the loss share, not the time
 * figures. A target with no successful connect gets an error entry instead of figures.
 */
#include "net/latency_test.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "core/number_format.h"
#include "net/ip_text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"

namespace tavrin::net::network {

namespace {

using core::Json;
namespace nf = core::number_format;

constexpr std::int64_t kPauseNs = 50'000'000;  // after every attempt

double r(double v, int decimals) { return nf::round_half_even(v, decimals); }

// The p-th percentile of ascending `times`: the one at floor(n * p / 100), capped at n - 1.
double percentile(const std::vector<double>& times, int p) {
  const std::size_t n = times.size();
  // Needs at least one time, since `n` - 1 would wrap around for none. With 30 times, p = 50 picks
  // index 15 and p = 99 index 29, the largest; up to 100 times the 99th percentile equals the
  // maximum.
  const std::size_t at = std::min(n * static_cast<std::size_t>(p) / 100, n - 1);
  return times[at];
}

// The sample standard deviation (divisor n - 1); 0 for a single time.
double jitter(const std::vector<double>& times, double mean) {
  if (times.size() < 2) return 0.0;
  double sum = 0;
  for (const double t : times) sum += (t - mean) * (t - mean);
  return std::sqrt(sum / static_cast<double>(times.size() - 1));
}

// One connect's time in ms, or nullopt for a lost attempt; the pause follows either way.
std::optional<double> attempt(const std::optional<std::uint32_t>& address, std::uint16_t port,
                              std::int64_t timeout_ns) {
  std::optional<double> out;
  if (address) {
    try {
      const auto connect = platform::network().tcp_connect_ipv4(*address, port, timeout_ns);
      if (connect.ok()) out = static_cast<double>(connect.value) / 1e6;
    } catch (...) {
      // A failed socket is a lost attempt.
    }
  }
  platform::clock().sleep_ns(kPauseNs);
  return out;
}

Json target_result(const LatencyTarget& target, int samples, std::int64_t timeout_ns) {
  // The text is parsed once. A host name or an IPv6 address gives nullopt, so every attempt counts
  // as lost, though the pauses still pass.
  const std::optional<std::uint32_t> address = ipv4_value(target.address);
  std::vector<double> times;
  for (int i = 0; i < samples; ++i)
    if (const auto ms = attempt(address, target.port, timeout_ns)) times.push_back(*ms);
  // Leaves before the mean, front() and back(), which all need at least one time.
  if (times.empty()) return Json{{"error", kAllLost}};
  // The percentiles, the minimum and the maximum below rely on ascending order.
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (const double t : times) sum += t;
  const double mean = sum / static_cast<double>(times.size());
  const int lost = samples - static_cast<int>(times.size());
  Json out = Json::object();
  out["host"] = target.address;
  out["port"] = target.port;
  // Counts the successful connects, not the attempts asked for.
  out["samples"] = times.size();
  out["min_ms"] = r(times.front(), 2);
  out["avg_ms"] = r(mean, 2);
  out["p50_ms"] = r(percentile(times, 50), 2);
  out["p99_ms"] = r(percentile(times, 99), 2);
  out["max_ms"] = r(times.back(), 2);
  out["jitter_ms"] = r(jitter(times, mean), 2);
  // 3 lost of 30 gives 10.0. The caller has raised `samples` to at least 1, so the division is
  // defined.
  out["loss_pct"] = r(100.0 * lost / samples, 1);
  return out;
}

std::string number(const Json& v) { return v.is_number() ? nf::shortest(v.get<double>()) : v.dump(); }

}  // namespace

const std::vector<LatencyTarget>& DEFAULT_LATENCY_HOSTS() {
  static const std::vector<LatencyTarget> hosts = {
      {"1.1.1.1", 80, "Cloudflare DNS"},
      {"8.8.8.8", 80, "Google DNS"},
      {"208.67.222.222", 80, "OpenDNS"},
  };
  return hosts;
}

Json run_native_latency_test(const std::optional<std::vector<LatencyTarget>>& hosts, int samples,
                             double timeout) {
  // Binds to the caller's list or the static default without a copy. A given but empty list is
  // used as it is and yields an empty object.
  const std::vector<LatencyTarget>& targets = hosts ? *hosts : DEFAULT_LATENCY_HOSTS();
  samples = std::max(samples, 1);
  // NaN and infinities take the default. The clamp keeps the product below at 3.6e12 or less, well
  // inside 64 bits.
  const double seconds = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 3600.0) : kDefaultLatencyTimeout;
  const auto timeout_ns = static_cast<std::int64_t>(seconds * 1e9);
  Json out = Json::object();
  // Two targets with the same label and address share a key, so the later result replaces the
  // earlier.
  for (const LatencyTarget& t : targets)
    out[t.label + " (" + t.address + ")"] = target_result(t, samples, timeout_ns);
  return out;
}

std::string speed_test_text(const Json& result) {
  std::string text;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!text.empty()) text += "\n";
    const Json& v = it.value();
    if (v.contains("error")) {
      text += it.key() + ": ERROR \u2014 " + v["error"].get<std::string>();
      continue;
    }
    // An entry without "error" must hold all five fields read here, because indexing a const JSON
    // object requires the key to exist.
    text += it.key() + ": min=" + number(v["min_ms"]) + "ms  avg=" + number(v["avg_ms"]) +
            "ms  P99=" + number(v["p99_ms"]) + "ms  jitter=" + number(v["jitter_ms"]) +
            "ms  loss=" + number(v["loss_pct"]) + "%";
  }
  return text;
}

}  // namespace tavrin::net::network
