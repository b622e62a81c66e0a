/*
 * Parses IPv4 and IPv6 texts into numbers and writes them back in one fixed spelling, so different
 * spellings of one IPv6 address come out as the same text. A colon anywhere selects the IPv6 path,
 * which fills eight 16-bit groups from the two sides of "::" and then formats them. The IPv4
 * parser serves plain addresses and also the dotted tail of an IPv6 one. Malformed input gives
 * nullopt, and no state is kept between calls.
 */
#include "net/ip_text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tavrin::net {

namespace {

// Four decimal octets of at most three digits, none with a leading zero.
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    // Stopping at three digits keeps `value` at 999 or less. A fourth digit is left in place and
    // fails the next dot test or the final length test, as in "1234.1.1.1".
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    const std::size_t n = at - start;
    if (n == 0 || value > 255 || (n > 1 && text[start] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One group list of an IPv6 text (either side of "::"), the last group
// possibly a dotted IPv4 address (two groups).
bool groups(std::string_view text, bool last, std::vector<std::uint16_t>& out) {
  // An empty side is valid next to "::", as in "::1". Without "::" an empty text yields no groups
  // and fails the caller's count of eight.
  if (text.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view g =
        text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (colon == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
      auto v4 = ipv4(g);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    // An empty group means a stray single colon, as in "1:2:".
    if (g.empty() || g.size() > 4) return false;
    unsigned value = 0;
    for (char c : g) {
      const int h = hex(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

std::optional<std::string> ipv6(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  const std::size_t gap = text.find("::");
  if (gap != std::string_view::npos) {
    // Searching from `gap` + 1 also finds the overlapping pair in ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!groups(text.substr(0, gap), false, head) || !groups(text.substr(gap + 2), true, tail))
      return std::nullopt;
    // Seven at most, so "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!groups(text, true, head) || head.size() != 8) return std::nullopt;
  }
  std::array<std::uint16_t, 8> all{};
  for (std::size_t i = 0; i < head.size(); ++i) all[i] = head[i];
  // The tail is aligned to the right: in "fe80::1" the 1 lands in group 7, and the untouched
  // groups between stay zero.
  for (std::size_t i = 0; i < tail.size(); ++i) all[8 - tail.size() + i] = tail[i];
  // The longest run of two or more zero groups, the first of equal runs.
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (all[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && all[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // The index 8 is never reached below, so a lone zero group is written as "0".
  if (best_len < 2) best = 8;
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step. For 2001:db8::1 the run starts at 2 with
      // length 5, so `i` becomes 6 and then 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(all[i]));
    out += buf;
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_ip(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ipv6(text);
  auto v4 = ipv4(text);
  if (!v4) return std::nullopt;
  return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
         std::to_string((*v4)[3]);
}

std::optional<std::uint32_t> ipv4_value(std::string_view text) {
  auto v4 = ipv4(text);
  if (!v4) return std::nullopt;
  return (std::uint32_t{(*v4)[0]} << 24) | (std::uint32_t{(*v4)[1]} << 16) | (std::uint32_t{(*v4)[2]} << 8) |
         std::uint32_t{(*v4)[3]};
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace tavrin::net
