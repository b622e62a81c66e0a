// The benchmark's network probe: the readers of the tools' text against
// fixtures of each real form, the RTT statistics of a probe series, the
// choice of the adapter that carries the connection, and the probe series and
// network record on the simulated PC.
#include "capture/network_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/network_answers.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/network_control.h"

namespace tavrin::capture::network_probe {
namespace {

namespace na = network_answers;

// Checks how the network probe turns tool output, adapter tables and connect times into a record,
// and which reason it gives when a figure cannot be had. The text readers run on fixture files,
// opened in binary mode so that CRLF line ends reach the parser unchanged. measure_link receives
// its adapter and address tables as functions, which lets the tests describe any machine or a
// failing query. The series and the full record run on the simulated PC, with closed_port
// supplying a target that refuses connections.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_CAPTURE_FIXTURES) + "/network/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NetworkAnswers, ReadsTheWifiListingInEachForm) {
  const Json derived = na::parse_wlan_interfaces(fixture("wlan_connected.txt"));
  ASSERT_FALSE(derived.is_null());
  // The listing holds no RSSI, so it is derived from the quality as signal / 2 - 100: 76 gives
  // -62. The source field keeps such a value apart from a measured one.
  EXPECT_EQ(derived, (Json{{"name", "Wi-Fi"},
                           {"description", "Intel(R) Wi-Fi 6 AX201 160MHz"},
                           {"ssid", "home-5g"},
                           {"signal_pct", 76},
                           {"rssi_dbm", -62},
                           {"rssi_source", na::kRssiDerived},
                           {"rx_mbps", 1201.0},
                           {"tx_mbps", 960.5},
                           {"band", "5 GHz"},
                           {"channel", 36},
                           {"radio_type", "802.11ax"}}));
  const Json measured = na::parse_wlan_interfaces(fixture("wlan_rssi.txt"));
  // An RSSI given in the listing is used as it stands and marked as measured.
  EXPECT_EQ(measured["rssi_dbm"], -58);
  EXPECT_EQ(measured["rssi_source"], na::kRssiMeasured);
  EXPECT_EQ(na::parse_wlan_interfaces(fixture("wlan_rssi_crlf.txt")), measured) << "CRLF reads as LF";
  // These give no record at all, not a partly filled one: besides a missing or disconnected
  // adapter, that covers a listing in another language and a rate that cannot be read.
  for (const char* none :
       {"wlan_disconnected.txt", "wlan_missing.txt", "wlan_german.txt", "wlan_bad_rate.txt"}) {
    EXPECT_TRUE(na::parse_wlan_interfaces(fixture(none)).is_null()) << none;
  }
  EXPECT_TRUE(na::parse_wlan_interfaces("").is_null());
  // A quality figure that is no percentage gives no signal and no derived RSSI.
  const Json odd = na::parse_wlan_interfaces("State : connected\nSignal : 140%\n");
  EXPECT_TRUE(odd["signal_pct"].is_null());
  EXPECT_TRUE(odd["rssi_dbm"].is_null());
}

// The first line, stripped of surrounding blanks, must be an address literal from end to end.
// Trailing text, quotes, a zone suffix, leading zeros, numbers above 255 and the unspecified
// addresses are all turned down.
TEST(NetworkAnswers, AcceptsOnlyAnAddressLiteralAsTheGateway) {
  struct Case {
    const char* text;
    std::optional<std::string> gateway;
  };
  const std::vector<Case> cases = {
      {"192.168.1.1\r\n", "192.168.1.1"},
      {"  10.0.0.138  \n192.168.1.1\n", "10.0.0.138"},
      {"fe80::1\n", "fe80::1"},
      {"::ffff:192.168.1.1", "::ffff:192.168.1.1"},
      {"192.168.1.1 & calc.exe", std::nullopt},
      {"192.168.1.1;reboot", std::nullopt},
      {"\"192.168.1.1\"", std::nullopt},
      {"fe80::1%12", std::nullopt},
      {"192.168.001.1", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"", std::nullopt},
      {"Get-NetRoute : No matching MSFT_NetRoute objects found", std::nullopt},
  };
  // The text is streamed so that a failure shows which of the table's inputs caused it.
  for (const Case& c : cases) EXPECT_EQ(na::parse_gateway(c.text), c.gateway) << c.text;

  EXPECT_EQ(na::parse_ping_average(fixture("ping_answered.txt")), 2);
  // A ping without replies has no average, and the answer is empty instead of zero.
  EXPECT_EQ(na::parse_ping_average(fixture("ping_lost.txt")), std::nullopt);
  EXPECT_EQ(na::parse_ping_average("Average = 12 ms"), std::nullopt) << "the number runs straight into ms";
  // The label has to be the English one; a translated line gives no value even when its number is
  // well formed.
  EXPECT_EQ(na::parse_ping_average("Mittelwert = 2ms"), std::nullopt);
}

// Each entry is a time and an RTT, with an empty RTT for a lost probe. The step from 12 to 11
// spans the loss and is left out; counting it would give 7 / 3 instead of 3.0.
TEST(NetworkStats, SkipsPairsAcrossALostProbe) {
  const Json five = rtt_stats({{0.1, 10.0}, {0.2, 12.0}, {1.7, std::nullopt}, {1.8, 11.0}, {1.9, 15.0}});
  EXPECT_EQ(five["attempts"], 5);
  EXPECT_EQ(five["samples"], 4);
  // One lost probe out of five attempts.
  EXPECT_EQ(five["loss_pct"], 20.0);
  EXPECT_EQ(five["jitter_consecutive_ms"], 3.0);  // (|12 - 10| + |15 - 11|) / 2
  EXPECT_EQ(five["min_ms"], 10.0);
  EXPECT_EQ(five["max_ms"], 15.0);
  // The sorted samples are 10, 11, 12 and 15, and the upper of the two middle values is taken, not
  // their average of 11.5.
  EXPECT_EQ(five["p50_ms"], 12.0);

  const Json one = rtt_stats({{0.1, 9.0}, {1.6, std::nullopt}});
  // A single sample has no spread, so jitter_ms is 0.0, but it has no neighbour either, so the
  // consecutive jitter is null.
  EXPECT_EQ(one["jitter_ms"], 0.0);
  EXPECT_TRUE(one["jitter_consecutive_ms"].is_null());
  // With no answered probe there are no statistics at all, whether probes were lost or none were
  // sent.
  EXPECT_TRUE(rtt_stats({{1.5, std::nullopt}, {3.0, std::nullopt}}).is_null());
  EXPECT_TRUE(rtt_stats({}).is_null());
}

TEST(NetworkLink, TiesTheConnectionToAPhysicalAdapter) {
  // The table mixes usable adapters with ones to be dropped: a loopback, one that is down and one
  // without a link speed. The virtual adapter is the fastest, so choosing by speed would pick the
  // wrong one.
  const StatsFn two = [] {
    return std::vector<AdapterStat>{{"vEthernet (WSL)", true, 10000},
                                    {"Ethernet", true, 866},
                                    {"Loopback", true, 1000},
                                    {"Ethernet 2", false, 1000},
                                    {"Bluetooth", true, 0}};
  };
  // Family 2 marks the IPv4 rows. The IPv6 row of the same adapter comes first and must be passed
  // over to reach the one with a netmask.
  const AddrsFn addrs = [] {
    return std::vector<AdapterAddr>{{"vEthernet (WSL)", 2, "172.22.160.1", "255.255.240.0"},
                                    {"Ethernet", 23, "fe80::1", ""},
                                    {"Ethernet", 2, "192.168.1.20", "255.255.255.0"}};
  };
  const Json link = measure_link(two, addrs, "192.168.1.1");
  // Virtual adapters stay in the list, marked as such, and are just barred from being the primary
  // one.
  EXPECT_EQ(link["adapters"],
            (Json::array({{{"name", "vEthernet (WSL)"}, {"link_mbps", 10000}, {"virtual", true}},
                          {{"name", "Ethernet"}, {"link_mbps", 866}, {"virtual", false}}})));
  EXPECT_EQ(link["primary"]["name"], "Ethernet");
  EXPECT_EQ(link["primary"]["basis"], "owns the default route (gateway 192.168.1.1)");
  EXPECT_TRUE(link["primary_reason"].is_null());
  EXPECT_FALSE(link.contains("reason"));

  const Json virtual_only = measure_link(
      [] {
        return std::vector<AdapterStat>{{"Tailscale", true, 100}};
      },
      addrs);
  // The note in brackets appears when virtual adapters are up, and is absent below where the table
  // is empty.
  EXPECT_EQ(virtual_only["primary_reason"],
            "no physical UP adapter reports a link speed (only virtual adapters are up)");
  EXPECT_EQ(measure_link([] { return std::vector<AdapterStat>{}; }, addrs)["primary_reason"],
            "no physical UP adapter reports a link speed");

  // Ethernet is the one physical candidate here, yet it is not guessed to be in use: without a
  // gateway or a Wi-Fi match the primary adapter stays open.
  EXPECT_EQ(
      measure_link(two, addrs)["primary_reason"],
      "no adapter could be tied to the connection in use: no default gateway, and no connected Wi-Fi adapter "
      "matched");
  EXPECT_EQ(
      measure_link(two, addrs, "10.9.9.1")["primary_reason"],
      "no adapter could be tied to the connection in use: no adapter's subnet contains the gateway 10.9.9.1, "
      "and no connected Wi-Fi adapter matched");

  // Two physical adapters are up and no gateway is given, so the Wi-Fi listing has to decide.
  const StatsFn wifi = [] {
    return std::vector<AdapterStat>{{"Ethernet", true, 1000}, {"Wi-Fi 2", true, 1201}};
  };
  // Names are compared without regard to case or surrounding blanks.
  const Json by_name = measure_link(wifi, addrs, std::nullopt, Json{{"name", " wi-fi 2 "}});
  EXPECT_EQ(by_name["primary"]["name"], "Wi-Fi 2");
  EXPECT_EQ(by_name["primary"]["basis"], "the connected Wi-Fi adapter (netsh wlan)");
  // A listed name that equals no adapter name still leads to the Wi-Fi adapter and not to
  // Ethernet.
  EXPECT_EQ(measure_link(wifi, addrs, std::nullopt, Json{{"name", "WLAN"}})["primary"]["name"], "Wi-Fi 2");

  const Json failed =
      measure_link([]() -> std::vector<AdapterStat> { throw std::runtime_error("no table"); });
  // An exception from the adapter query becomes a reason in the record and does not end the
  // measurement.
  EXPECT_EQ(failed["reason"], "link speed unavailable: RuntimeError: no table");
  EXPECT_EQ(failed["primary_reason"], failed["reason"]);

  for (const char* v :
       {"vEthernet (Default Switch)", "TAP-Windows Adapter V9", "OpenVPN TAP", "wsl", "ZeroTier One"}) {
    // The marker words are found anywhere in the name and in any case. Plain Ethernet has to stay
    // physical although vEthernet contains the same word.
    EXPECT_TRUE(is_virtual_adapter(v)) << v;
  }
  for (const char* p : {"Ethernet", "Wi-Fi", "Laptop Adapter", "Realtek PCIe GbE"})
    EXPECT_FALSE(is_virtual_adapter(p)) << p;
}

// A loopback port of this process that nothing listens on.
std::uint16_t closed_port() {
  // The socket is bound but does not listen, so once it is closed a connect to its port is
  // refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at zero from the initialisation, which lets the system choose a free one.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // getsockname reads the size from this variable and writes it back. It has to run before the
  // close, while the socket still holds its port.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class NetworkProbe : public testing::SimTest {};

// The modelled answers are used up in order, one per probe, and the lost one keeps its place in
// the series so that later statistics can see the gap.
TEST_F(NetworkProbe, ASeriesFollowsTheModelledTarget) {
  platform::sim::set_latency_targets(sim().root(),
                                     {{"1.1.1.1", 443, 12.0, {10.0, 12.0, std::nullopt, 11.0, 15.0}}});
  const auto series = tcp_rtt_series("1.1.1.1", 443, 5, 0.03, 0.0);
  ASSERT_EQ(series.size(), 5u);
  EXPECT_FALSE(series[2].second.has_value()) << "a lost probe";
  EXPECT_DOUBLE_EQ(*series[0].second, 10.0);
  EXPECT_LE(series[0].first, series[4].first);
  // The same sequence as in the plain statistics test, now measured through the series: (2 + 4) /
  // 2.
  EXPECT_EQ(rtt_stats(series)["jitter_consecutive_ms"], 3.0);
  // Only an address literal is accepted, so name resolution cannot slip into the measured time.
  EXPECT_THROW(tcp_rtt_series("one.one.one.one", 443, 1), std::invalid_argument);
}

// A missing figure is null with a reason beside it. The reason for the load phase depends on the
// cause: zero seconds means it was not asked for, while five seconds cannot be used without an
// idle baseline.
TEST_F(NetworkProbe, AnUnreachableTargetGivesReasonsNotNumbers) {
  const ProbeHost closed{"127.0.0.1", closed_port(), "Test target"};
  const Json record = measure_network(3, 0, closed);
  EXPECT_TRUE(record["internet"].is_null());
  EXPECT_EQ(record["internet_reason"], "Test target 127.0.0.1:" + std::to_string(closed.port) +
                                           " unreachable: every one of 3 TCP connects was lost");
  EXPECT_EQ(record["load"]["reason"], "load phase not run (load_s = 0)");
  EXPECT_EQ(measure_network(1, 5, closed)["load"]["reason"],
            "no idle baseline (the target was unreachable), so added latency cannot be measured");
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // The keys are compared in the order they were inserted, which is not alphabetical, so the
  // record's layout is part of what is checked.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"internet", "internet_reason", "gateway_ms", "wifi", "link", "load"}));

  // Without a host argument the default target is used, which answers on the simulated PC, and the
  // reason key is then left out instead of being null.
  const Json reached = measure_network(2, 0);
  EXPECT_EQ(reached["internet"]["samples"], 2);
  EXPECT_EQ(reached["internet"]["method"], "TCP connect RTT");
  EXPECT_FALSE(reached.contains("internet_reason"));
  EXPECT_EQ(reached["link"]["adapters"][0]["name"], "vEthernet (WSL)");
}

}  // namespace
}  // namespace tavrin::capture::network_probe
