// What the benchmark's network probe reads from the tools as text: the Wi-Fi
// listing of "netsh wlan show interfaces", the route query's default gateway
// and ping's average. The first byte picks the reader. An accepted gateway is
// an address literal and nothing else (no blank, no shell character), a
// signal percentage is 0..100 and a derived RSSI within -100..-50, an average
// is a whole number, and Windows line ends read as Unix ones.
#include <string>

#include "capture/network_answers.h"
#include "fuzz_support.h"

namespace na = tavrin::capture::network_answers;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const int reader = data[0] % 3;
  const std::string text(tavrin::fuzz::as_text(data + 1, size - 1));
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }

  if (reader == 0) {
    const auto wifi = na::parse_wlan_interfaces(text);
    check(na::parse_wlan_interfaces(crlf) == wifi, "CRLF lines give the same Wi-Fi record", text);
    if (!wifi.is_null()) {
      if (wifi["signal_pct"].is_number()) {
        const auto s = wifi["signal_pct"].get<long long>();
        check(s >= 0 && s <= 100, "a signal percentage within 0..100", text);
      }
      if (wifi["rssi_source"] == na::kRssiDerived) {
        const auto rssi = wifi["rssi_dbm"].get<long long>();
        check(rssi >= -100 && rssi <= -50, "a derived RSSI within -100..-50", text);
      }
    }
  } else if (reader == 1) {
    const auto gateway = na::parse_gateway(text);
    check(na::parse_gateway(crlf) == gateway, "CRLF lines give the same gateway", text);
    if (gateway) {
      check(!gateway->empty(), "a gateway is not empty", text);
      for (char c : *gateway) {
        const bool literal = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                             c == '.' || c == ':';
        check(literal, "a gateway holds only address characters", text);
      }
      check(na::parse_ipv4(*gateway).has_value() || na::is_ipv6(*gateway), "a gateway is an address literal",
            text);
    }
  } else {
    const auto average = na::parse_ping_average(text);
    check(na::parse_ping_average(crlf) == average, "CRLF lines give the same average", text);
    if (average) check(*average >= 0, "an average is a whole number", text);
  }
  return 0;
}
