/*
 * Turns text printed by command-line tools into typed values and answers null or nullopt where the
 * text does not fit. The Wi-Fi reader cuts the listing into line views and then looks up one label
 * at a time from the top, so the order of the labels does not matter and the first match wins.
 * Numbers pass through two strict converters that refuse a string with anything left over. The
 * gateway reader rests on the two address checks, and the IPv6 check hands a dotted tail to the
 * IPv4 one. Nothing is kept between calls.
 */
#include "capture/network_answers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/number_format.h"
#include "core/text.h"

namespace tavrin::capture::network_answers {

namespace {

constexpr std::string_view kBlanks = " \t";

// The views point into `text`, so they must not outlive it. The loop also runs with `start` equal
// to the size, so empty text gives one empty line and a final newline gives an empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The value of `label` on the first line that starts (after blanks) with the
// label, blanks and a colon; trimmed.
std::optional<std::string> value_of(const std::vector<std::string_view>& lines, std::string_view label) {
  for (std::string_view line : lines) {
    line = core::text::trim_view(line, kBlanks);
    if (line.substr(0, label.size()) != label) continue;
    std::string_view rest = core::text::trim_view(line.substr(label.size()), kBlanks);
    // Without the colon test a longer label with the same beginning would match. Only the first
    // colon is cut off, so a value such as "a:b" stays whole.
    if (rest.empty() || rest.front() != ':') continue;
    return core::text::trim(rest.substr(1), core::text::kWhitespace);
  }
  return std::nullopt;
}

// The limit of 18 characters keeps any accepted number inside a long long. A leading minus is
// accepted, but a plus, a blank or a trailing unit makes the whole string fail: "-52" is read,
// "-52 dBm" is not.
std::optional<long long> whole(std::string_view s) {
  long long v = 0;
  if (s.empty() || s.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> real(std::string_view s) {
  double v = 0;
  // from_chars would also take "inf" and "nan", which the test of the first character keeps out.
  // "-inf" passes here and is stopped by the isfinite test below.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '-'))
    return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// "RSSI", blanks, a colon and an integer, optionally negative.
std::optional<long long> measured_rssi(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    line = core::text::trim_view(line, kBlanks);
    // Current Windows prints the label "Rssi", older builds "RSSI".
    if (core::text::lower(line.substr(0, 4)) != "rssi") continue;
    std::string_view rest = core::text::trim_view(line.substr(4), kBlanks);
    if (rest.empty() || rest.front() != ':') continue;
    // A matching line whose value is not a whole number does not end the search; the next lines
    // are still tried.
    if (const auto v = whole(core::text::trim_view(rest.substr(1), core::text::kWhitespace))) return v;
  }
  return std::nullopt;
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Json parse_wlan_interfaces(std::string_view text) {
  if (text.empty() || core::text::lower(text).find("no wireless interface") != std::string::npos)
    return nullptr;
  const auto lines = lines_of(text);
  const auto state = value_of(lines, "State");
  if (!state || core::text::lower(*state) != "connected") return nullptr;

  // The percentage, or -1 when absent or not a quality figure (0..100).
  long long signal = -1;
  if (auto s = value_of(lines, "Signal")) {
    std::string_view v = *s;
    // "87%" becomes 87. A figure such as "150%" is out of range and leaves `signal` at -1, which
    // is later written as null.
    if (!v.empty() && v.back() == '%') v.remove_suffix(1);
    const auto n = whole(core::text::trim_view(v, kBlanks));
    if (n && *n >= 0 && *n <= 100) signal = *n;
  }
  Json rssi = nullptr;
  Json source = nullptr;
  // A printed reading takes precedence over the derived one, and `source` records which of the two
  // the figure is. Derived example: a signal of 80 gives 80 / 2 - 100 = -60.
  if (const auto measured = measured_rssi(lines)) {
    rssi = *measured;
    source = kRssiMeasured;
  } else if (signal >= 0) {
    // The WLAN quality figure is a linear map of -100..-50 dBm.
    rssi = static_cast<long long>(
        core::number_format::round_half_even(static_cast<double>(signal) / 2.0 - 100.0, 0));
    source = kRssiDerived;
  }
  Json rates[2];
  const char* rate_labels[2] = {"Receive rate (Mbps)", "Transmit rate (Mbps)"};
  for (int i = 0; i < 2; ++i) {
    rates[i] = nullptr;
    // A missing rate line leaves null in the record, while a rate line that cannot be read
    // discards the whole record.
    if (const auto v = value_of(lines, rate_labels[i])) {
      const auto n = real(*v);
      if (!n) return nullptr;  // a rate that is not a number: the snapshot is unreadable
      rates[i] = *n;
    }
  }
  Json channel = nullptr;
  if (const auto v = value_of(lines, "Channel")) {
    // Unlike a rate, an unreadable channel just stays null.
    if (const auto n = whole(*v)) channel = *n;
  }
  return Json{{"name", text_or_null(value_of(lines, "Name"))},
              {"description", text_or_null(value_of(lines, "Description"))},
              {"ssid", text_or_null(value_of(lines, "SSID"))},
              {"signal_pct", signal >= 0 ? Json(signal) : Json(nullptr)},
              {"rssi_dbm", rssi},
              {"rssi_source", source},
              {"rx_mbps", rates[0]},
              {"tx_mbps", rates[1]},
              {"band", text_or_null(value_of(lines, "Band"))},
              {"channel", channel},
              {"radio_type", text_or_null(value_of(lines, "Radio type"))}};
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int octets = 0;
  std::size_t i = 0;
  while (octets < 4) {
    // The scan may take four digits, one more than is allowed, so that "1234" shows up as too long
    // and is not read as 123 with a rest.
    std::size_t j = i;
    while (j < text.size() && j - i < 4 && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view part = text.substr(i, j - i);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    const auto n = whole(part);
    if (!n || *n > 255) return std::nullopt;
    value = (value << 8) | static_cast<std::uint32_t>(*n);
    ++octets;
    if (octets < 4) {
      if (j >= text.size() || text[j] != '.') return std::nullopt;
      ++j;
    }
    i = j;
  }
  // Anything after the fourth octet is refused, be it a blank, a fifth octet or a port.
  if (i != text.size()) return std::nullopt;
  return value;
}

bool is_ipv6(std::string_view text) {
  // 45 is the longest text form: six groups of four digits with their colons (30) and a dotted
  // quad of 15.
  if (text.size() < 2 || text.size() > 45) return false;
  // A trailing dotted quad counts as two groups.
  int groups = 0;
  std::string_view head = text;
  const auto last_colon = text.rfind(':');
  if (last_colon != std::string_view::npos && text.find('.', last_colon) != std::string_view::npos) {
    if (!parse_ipv4(text.substr(last_colon + 1))) return false;
    head = text.substr(0, last_colon + 1);
    groups = 2;
    if (head.size() >= 2 && head.substr(head.size() - 2) == "::") {
      // "::ffff:1.2.3.4" or "::1.2.3.4": the compression ends the head.
    } else {
      head.remove_suffix(1);  // the colon before the quad separates, it does not compress
      if (head.empty()) return false;
    }
  }
  const auto compress = head.find("::");
  // Searching from one character further on also catches ":::", where the second "::" overlaps the
  // first.
  if (compress != std::string_view::npos && head.find("::", compress + 1) != std::string_view::npos)
    return false;
  // Adds the groups of one side of the "::" to `n`. An empty side is fine, as in "::1", but an
  // empty group within a side is not, so a stray colon at either end fails.
  const auto count = [](std::string_view part, int& n) {
    if (part.empty()) return true;
    std::size_t start = 0;
    while (true) {
      const auto end = part.find(':', start);
      const std::string_view g = part.substr(start, end == std::string_view::npos ? part.npos : end - start);
      if (g.empty() || g.size() > 4) return false;
      for (char c : g) {
        if (!hex(c)) return false;
      }
      ++n;
      if (end == std::string_view::npos) return true;
      start = end + 1;
    }
  };
  if (compress == std::string_view::npos) {
    return count(head, groups) && groups == 8;
  }
  if (!count(head.substr(0, compress), groups) || !count(head.substr(compress + 2), groups)) return false;
  // The "::" has to stand for at least one group, so eight written groups beside it are too many.
  return groups <= 7;
}

std::optional<std::string> parse_gateway(std::string_view text) {
  const std::string_view first = text.substr(0, text.find('\n'));
  // The trimmed copy is what gets checked and returned, so the caller receives exactly the text
  // that passed.
  const std::string line = core::text::trim(first, core::text::kWhitespace);
  if (const auto v4 = parse_ipv4(line)) {
    if (*v4 == 0) return std::nullopt;
    return line;
  }
  if (is_ipv6(line)) {
    bool unspecified = true;
    // In a valid literal made up of colons and zeros alone each group is zero, so "::" and
    // "0:0:0:0:0:0:0:0" are refused while "fe80::1" passes.
    for (char c : line) unspecified = unspecified && (c == ':' || c == '0');
    if (unspecified) return std::nullopt;
    return line;
  }
  return std::nullopt;
}

std::optional<int> parse_ping_average(std::string_view text) {
  constexpr std::string_view kLabel = "Average = ";
  for (std::size_t at = text.find(kLabel); at != std::string_view::npos; at = text.find(kLabel, at + 1)) {
    std::size_t i = at + kLabel.size();
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // Nine digits at most fit an int and keep `whole` from failing, which the dereference below
    // relies on. A label followed by something else is skipped and the search goes on.
    if (j == i || j - i > 9 || text.substr(j, 2) != "ms") continue;
    return static_cast<int>(*whole(text.substr(i, j - i)));
  }
  return std::nullopt;
}

}  // namespace tavrin::capture::network_answers
