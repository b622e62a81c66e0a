/*
 * Times TCP connects to a host, finds the network adapter that carries the connection, and reads
 * the Wi-Fi state and the gateway's ping time, all joined into one record. The Wi-Fi listing and
 * the default gateway are read first because the choice of the primary adapter depends on both.
 * The parts fail separately: a command that gives nothing usable becomes null, and a failed probe
 * or adapter table becomes a reason text while the other parts are still measured. The adapter and
 * address sources can be passed in as functions, and empty ones fall back to the system's tables.
 */
#include "capture/network_probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "capture/benchmark.h"
#include "capture/network_answers.h"
#include "core/base_commands.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"

namespace tavrin::capture::network_probe {

namespace {

namespace answers = network_answers;

constexpr const char* kLogger = "benchmark";

double r(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }

// A failure of the platform layer, carrying the Windows code in its text.
class OsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<kind>: <text>" of a caught failure.
std::string kind_and_text(const std::exception& e) {
  // Two types are told apart; an exception of any other type is labelled "RuntimeError".
  const char* kind = dynamic_cast<const OsError*>(&e) != nullptr                 ? "OSError"
                     : dynamic_cast<const std::invalid_argument*>(&e) != nullptr ? "ValueError"
                                                                                 : "RuntimeError";
  return std::string(kind) + ": " + e.what();
}

bool contains_icase(std::string_view hay, std::string_view needle) {
  return core::text::lower(hay).find(core::text::lower(needle)) != std::string::npos;
}

// The cast matters: isalnum is undefined for a negative char, which a byte of a non-ASCII adapter
// name can be.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string netmask_of(std::uint8_t prefix) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 has its own case. A prefix of 20 gives
  // ~((1 << 12) - 1), that is 255.255.240.0.
  const std::uint32_t m = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 0xFF) + "." +
         std::to_string((m >> 8) & 0xFF) + "." + std::to_string(m & 0xFF);
}

std::vector<platform::AdapterInfo> adapter_table() {
  auto table = platform::network().get_adapters_addresses();
  if (!table.ok()) throw OsError("GetAdaptersAddresses failed with error " + std::to_string(table.error));
  return std::move(table.value);
}

std::vector<AdapterStat> system_stats() {
  std::vector<AdapterStat> out;
  for (const auto& a : adapter_table()) {
    // Takes the faster direction and rounds down to whole Mbps: 866,700,000 bit/s become 866. A
    // link below 1 Mbps becomes 0 and is then left out by `measure_link`.
    const auto bps = std::max(a.transmit_link_speed, a.receive_link_speed);
    out.push_back({a.name, a.up, std::floor(static_cast<double>(bps) / 1e6)});
  }
  return out;
}

// Gives one row per address, so an adapter can appear several times. Rows that are not IPv4 have
// an empty mask, and `route_owner` skips them.
std::vector<AdapterAddr> system_addrs() {
  std::vector<AdapterAddr> out;
  for (const auto& a : adapter_table()) {
    for (const auto& u : a.unicast) {
      out.push_back({a.name, u.family, u.address,
                     u.family == platform::net::af_inet ? netmask_of(u.prefix_length) : ""});
    }
  }
  return out;
}

Json with_basis(Json adapter, const std::string& basis) {
  adapter["basis"] = basis;
  return adapter;
}

}  // namespace

// Gives one entry per attempt, with an empty time for a failed connect so that losses can be
// counted. A stop leaves a shorter series, possibly an empty one. Host names are not resolved:
// anything but an IPv4 literal raises before the first connect.
std::vector<Probe> tcp_rtt_series(const std::string& host, std::uint16_t port, int samples, double timeout_s,
                                  double gap_s, std::stop_token stop) {
  const auto address = answers::parse_ipv4(host);
  if (!address) throw std::invalid_argument("not an IPv4 address: " + host);
  auto& clock = platform::clock();
  const std::int64_t start = clock.monotonic_ns();
  const auto timeout_ns = static_cast<std::int64_t>(timeout_s * 1e9);
  std::vector<Probe> series;
  for (int i = 0; i < samples; ++i) {
    if (stop.stop_requested()) break;
    const auto answer = platform::network().tcp_connect_ipv4(*address, port, timeout_ns);
    std::optional<double> rtt;
    if (answer.ok()) rtt = static_cast<double>(answer.value) / 1e6;
    // The stamp is read after the connect has ended, in seconds since the start of the series.
    // `load_phase` relies on this to tell which probes finished within the transfer.
    series.emplace_back(r(static_cast<double>(clock.monotonic_ns() - start) / 1e9, 4), rtt);
    // The gap follows the connect, so the spacing of the probes is the round trip plus the gap,
    // and `1 / gap_s` is an upper bound on their rate.
    if (gap_s > 0) clock.sleep_ns(static_cast<std::int64_t>(gap_s * 1e9), stop);
  }
  return series;
}

// Traced for 10, 14, lost, 11: four attempts and three samples, a loss of 25.0, a mean of 11.67, a
// jitter of 2.08 and a consecutive jitter of 4.0. The result is null when nothing answered, so
// callers have to test for that before reading a field.
Json rtt_stats(const std::vector<Probe>& series) {
  std::vector<std::optional<double>> attempts;
  for (const auto& [stamp, rtt] : series) {
    // A time that is not finite counts neither as an attempt nor as a loss, whereas an empty one
    // stays in as a loss.
    if (rtt && !std::isfinite(*rtt)) continue;  // not a reading: dropped
    attempts.push_back(rtt);
  }
  std::vector<double> answered;
  for (const auto& a : attempts) {
    if (a) answered.push_back(*a);
  }
  if (answered.empty()) return nullptr;
  const auto n = static_cast<double>(answered.size());
  double sum = 0;
  for (double x : answered) sum += x;
  const double mean = sum / n;
  double ss = 0;
  for (double x : answered) ss += (x - mean) * (x - mean);
  // This is the sample deviation with n - 1, which needs two readings; a single one gives 0.
  const double jitter = answered.size() > 1 ? std::sqrt(ss / (n - 1)) : 0.0;
  std::vector<double> diffs;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    // Compares neighbours in the order they were probed and skips pairs with a loss in them, so a
    // gap is not bridged. That is why it works on `attempts` and not on `answered`.
    if (attempts[i] && attempts[i - 1]) diffs.push_back(std::abs(*attempts[i] - *attempts[i - 1]));
  }
  Json consecutive = nullptr;
  if (!diffs.empty()) {
    double d = 0;
    for (double x : diffs) d += x;
    consecutive = r(d / static_cast<double>(diffs.size()), 2);
  }
  // The smallest and largest values are read from the two ends, so the copy has to be sorted
  // first.
  std::vector<double> sorted = answered;
  std::sort(sorted.begin(), sorted.end());
  const auto total = static_cast<double>(attempts.size());
  return Json{{"attempts", attempts.size()},
              {"samples", answered.size()},
              {"loss_pct", r(100.0 * (total - n) / total, 1)},
              {"avg_ms", r(mean, 2)},
              {"min_ms", r(sorted.front(), 2)},
              {"p50_ms", r(benchmark::percentile(sorted, 50), 2)},
              {"p95_ms", r(benchmark::percentile(sorted, 95), 2)},
              {"p99_ms", r(benchmark::percentile(sorted, 99), 2)},
              {"max_ms", r(sorted.back(), 2)},
              {"jitter_ms", r(jitter, 2)},
              {"jitter_consecutive_ms", consecutive}};
}

bool is_virtual_adapter(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kMarks = {
      "vEthernet", "Hyper-V",   "WSL",     "VMware",    "VirtualBox", "TAP-Windows",
      "Wintun",    "WireGuard", "OpenVPN", "Tailscale", "ZeroTier"};
  for (auto mark : kMarks) {
    if (contains_icase(name, mark)) return true;
  }
  const std::string low = core::text::lower(name);
  // "tap" counts only as a word of its own, so "My Tap 2" matches and "Staple" does not. The
  // search goes on after a miss because a later "tap" in the name may still stand alone.
  for (std::size_t at = low.find("tap"); at != std::string::npos; at = low.find("tap", at + 1)) {
    const bool left = at == 0 || !word_char(low[at - 1]);
    const bool right = at + 3 >= low.size() || !word_char(low[at + 3]);
    if (left && right) return true;
  }
  return false;
}

// Finds the adapter whose IPv4 subnet contains the gateway. There is no owner without a gateway or
// with an IPv6 one. The first address row that fits decides.
Json route_owner(const Json& adapters, const std::optional<std::string>& gateway, const AddrsFn& addrs_fn) {
  if (!gateway) return nullptr;
  const auto gw = answers::parse_ipv4(*gateway);
  if (!gw) return nullptr;
  try {
    for (const AdapterAddr& a : addrs_fn ? addrs_fn() : system_addrs()) {
      if (a.family != platform::net::af_inet || a.netmask.empty()) continue;
      const auto ip = answers::parse_ipv4(a.address);
      const auto mask = answers::parse_ipv4(a.netmask);
      if (!ip || !mask) continue;
      for (const Json& candidate : adapters) {
        // The name is the link between the address table and the adapter list, and it has to match
        // exactly.
        if (candidate.value("name", std::string()) != a.name) continue;
        if ((*ip & *mask) == (*gw & *mask)) return candidate;
      }
    }
  } catch (...) {  // an unreadable address table: no owner
  }
  return nullptr;
}

// Looks for the name from the Wi-Fi record first, ignoring case and outer blanks. If no adapter
// has it, the first one with a wireless word in its name is taken, which is the fastest one given
// the order in which `measure_link` passes them.
Json wifi_adapter(const Json& adapters, const Json& wifi) {
  if (wifi.is_object() && wifi.contains("name") && wifi.at("name").is_string()) {
    const std::string want = core::text::lower(core::text::trim(wifi.at("name").get<std::string>()));
    for (const Json& a : adapters) {
      if (core::text::lower(core::text::trim(a.value("name", std::string()))) == want) return a;
    }
  }
  for (const Json& a : adapters) {
    const std::string name = a.value("name", std::string());
    for (const char* word : {"wi-fi", "wifi", "wireless", "wlan"}) {
      if (contains_icase(name, word)) return a;
    }
  }
  return nullptr;
}

// Lists the adapters that are up and picks the one in use. The gateway's subnet is the first
// evidence and a connected Wi-Fi record the second. With neither, `primary` stays null and
// `primary_reason` says why, so the fastest adapter is not chosen on speed alone.
Json measure_link(const StatsFn& stats_fn, const AddrsFn& addrs_fn, const std::optional<std::string>& gateway,
                  const Json& wifi) {
  std::vector<AdapterStat> table;
  try {
    table = stats_fn ? stats_fn() : system_stats();
  } catch (const std::exception& e) {
    const std::string reason = "link speed unavailable: " + kind_and_text(e);
    return Json{
        {"adapters", Json::array()}, {"primary", nullptr}, {"primary_reason", reason}, {"reason", reason}};
  }
  std::vector<Json> kept;
  for (const AdapterStat& a : table) {
    // Written as a negated comparison so that a NaN speed is dropped as well. The finite test has
    // to come before the cast to long long below.
    if (!a.up || contains_icase(a.name, "loopback") || !(a.speed_mbps > 0) || !std::isfinite(a.speed_mbps))
      continue;
    kept.push_back({{"name", a.name},
                    {"link_mbps", static_cast<long long>(a.speed_mbps)},
                    {"virtual", is_virtual_adapter(a.name)}});
  }
  // Fastest first; the stable sort leaves adapters of equal speed in the table's order.
  std::stable_sort(kept.begin(), kept.end(), [](const Json& x, const Json& y) {
    return x["link_mbps"].get<long long>() > y["link_mbps"].get<long long>();
  });
  Json adapters = Json::array();
  Json physical = Json::array();
  for (const Json& a : kept) {
    adapters.push_back(a);
    // Virtual adapters are listed but kept out of the candidates for `primary`.
    if (!a["virtual"].get<bool>()) physical.push_back(a);
  }
  Json link = {{"adapters", adapters}, {"primary", nullptr}, {"primary_reason", nullptr}};
  if (physical.empty()) {
    link["primary_reason"] = std::string("no physical UP adapter reports a link speed") +
                             (kept.empty() ? "" : " (only virtual adapters are up)");
    return link;
  }
  if (Json owner = route_owner(physical, gateway, addrs_fn); !owner.is_null()) {
    // `*gateway` can be read here because `route_owner` gives no owner without a gateway.
    link["primary"] = with_basis(owner, "owns the default route (gateway " + *gateway + ")");
    return link;
  }
  // `wifi` is null unless an interface is connected, so the search by name is not tried on a wired
  // machine that merely has a wireless adapter.
  if (wifi.is_object() && !wifi.empty()) {
    if (Json w = wifi_adapter(physical, wifi); !w.is_null()) {
      link["primary"] = with_basis(w, "the connected Wi-Fi adapter (netsh wlan)");
      return link;
    }
  }
  link["primary_reason"] =
      "no adapter could be tied to the connection in use: " +
      (gateway ? "no adapter's subnet contains the gateway " + *gateway : std::string("no default gateway")) +
      ", and no connected Wi-Fi adapter matched";
  return link;
}

Json measure_wifi() {
  try {
    const core::CommandResult r =
        core::run_cmd(std::vector<std::string>{"netsh", "wlan", "show", "interfaces"});
    // A failed or silent command gives the same null as no connected Wi-Fi; the caller cannot tell
    // them apart.
    if (!r.ok || r.output.empty()) return nullptr;
    return answers::parse_wlan_interfaces(r.output);
  } catch (...) {
    return nullptr;
  }
}

std::optional<std::string> default_gateway() {
  try {
    // Several default routes can exist, so they are sorted by metric and the lowest is taken. The
    // answer still goes through `parse_gateway`, which turns an error message or an empty line
    // into nullopt.
    const core::CommandResult r = core::run_ps(
        "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First "
        "1).NextHop");
    if (!r.ok) return std::nullopt;
    return answers::parse_gateway(r.output);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<int> ping_avg_ms(const std::string& host, int count) {
  // Only an address literal is ever handed to ping, as its own argument.
  if (!answers::parse_ipv4(host) && !answers::is_ipv6(host)) return std::nullopt;
  try {
    const core::CommandResult r =
        core::run_cmd(std::vector<std::string>{"ping", "-n", std::to_string(count), "-w", "1000", host});
    // The command's own status is not looked at: the text decides, and an answer without the
    // average gives nullopt.
    return answers::parse_ping_average(r.output);
  } catch (...) {
    return std::nullopt;
  }
}

Json measure_network(int samples, double load_s, const ProbeHost& host) {
  const Json wifi = measure_wifi();
  const std::optional<std::string> gateway = default_gateway();
  Json link = measure_link({}, {}, gateway, wifi);
  Json internet = nullptr;
  std::optional<std::string> internet_reason;
  try {
    internet = rtt_stats(tcp_rtt_series(host.address, host.port, samples));
    // Null means that the probes ran and none was answered. A probe that could not run raises and
    // is handled below, with a reason of its own.
    if (internet.is_null()) {
      internet_reason = host.label + " " + host.address + ":" + std::to_string(host.port) +
                        " unreachable: every one of " + std::to_string(samples) + " TCP connects was lost";
    } else {
      internet["host"] = host.address;
      internet["port"] = host.port;
      internet["label"] = host.label;
      internet["method"] = "TCP connect RTT";
    }
  } catch (const std::exception& e) {
    // Set back to null so that no half-filled record goes out and the choice of the load reason
    // below sees that there is no baseline.
    internet = nullptr;
    internet_reason = "latency probe failed: " + kind_and_text(e);
    core::log_hook::emit(core::log_hook::Level::warning, kLogger,
                         std::string("network latency measure failed: ") + e.what());
  }
  Json gateway_ms = nullptr;
  if (gateway) {
    if (const auto avg = ping_avg_ms(*gateway)) gateway_ms = *avg;
  }
  Json load;
  // Each branch gives an unavailable load record; they differ in the reason. The negated
  // comparison sends a NaN `load_s` here too.
  if (!(load_s > 0)) {
    load = {{"available", false}, {"reason", "load phase not run (load_s = 0)"}};
  } else if (internet.is_null()) {
    load = {{"available", false},
            {"reason", "no idle baseline (the target was unreachable), so added latency cannot be measured"}};
  } else {
    load = {{"available", false}, {"reason", "the load phase's transfers are not part of this build"}};
  }
  Json record = {{"internet", internet}};
  // The key is present only when there is a reason, so readers have to test for it.
  if (internet_reason) record["internet_reason"] = *internet_reason;
  record["gateway_ms"] = gateway_ms;
  record["wifi"] = wifi;
  record["link"] = std::move(link);
  record["load"] = std::move(load);
  return record;
}

// Has the same keys as the record of `measure_network`, so a reader can handle a measurement that
// failed as a whole without a special case.
Json failed_network(const std::string& error) {
  return Json{
      {"internet", nullptr},
      {"internet_reason", "latency probe failed: RuntimeError: " + error},
      {"gateway_ms", nullptr},
      {"wifi", nullptr},
      {"link", {{"adapters", Json::array()}, {"primary", nullptr}, {"primary_reason", "link not measured"}}},
      {"load", {{"available", false}, {"reason", "load phase not run (load_s = 0)"}}}};
}

}  // namespace tavrin::capture::network_probe
