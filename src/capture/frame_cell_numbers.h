// The numbers of a frame capture's cells, converted as the frame statistics
// record reads them: whole numbers, and decimals in the tool's plain form
// ("8.3331") directly, any other form through std::from_chars. Inline, as
// every cell of every row goes through them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace tavrin::capture::frame_cell_numbers {

// The converters answer through `out` and say whether they converted: an
// optional<double> handed up through them costs every cell a stall on the
// stack (a 16-byte read of what two 8-byte writes had just put there).

// A decimal whole number (a sign allowed). The tool writes short ones ("0",
// "512"): up to 18 digits, which cannot overflow, are converted here, any
// other form through std::from_chars.
inline bool whole_number(std::string_view t, std::int64_t& out) {
  // Flags and sync intervals are one digit.
  if (t.size() == 1 && static_cast<unsigned char>(t[0] - '0') < 10) {
    out = t[0] - '0';
    return true;
  }
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-') return false;
  }
  {
    const bool negative = !t.empty() && t.front() == '-';
    const std::size_t first = negative ? 1 : 0;
    if (t.size() > first && t.size() - first <= 18) {
      std::int64_t v = 0;
      std::size_t i = first;
      for (; i < t.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(t[i] - '0');
        if (digit >= 10) break;
        v = v * 10 + static_cast<std::int64_t>(digit);
      }
      if (i == t.size()) {
        out = negative ? -v : v;
        return true;
      }
    }
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = v;
  return true;
}

// The form the tool writes nearly every number in, digits with a point and
// an optional minus ("8.3331", "-0.25", "12"), converted directly: a whole
// number below 2^53 divided by an exact power of ten up to 10^22 is one
// correctly rounded operation, the value std::from_chars gives. False for
// any other form.
[[gnu::always_inline]] inline bool plain_decimal(std::string_view t, double& out) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = t.data();
  const char* const end = p + t.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // The digits before the point, then those after it; more than 19 digits
  // (where `whole` could wrap) are refused below, before `whole` is used.
  std::uint64_t whole = 0;
  const char* const first = p;
  // The tool's qpc times have eight digits or more before the point: eight
  // are taken at once while eight digits are left, then one at a time.
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    // Every byte one of '0' to '9': its high half 3, and below 0x3A.
    if ((x & (kOnes * 0xF0)) != kOnes * '0' || ((x + kOnes * 0x46) & (kOnes * 0x80)) != 0) break;
    // The digits, the first lowest, as one number: pairs, then fours, then the eight.
    std::uint64_t v = x - kOnes * '0';
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
    whole = whole * 100000000 + v;
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p - '0') < 10)
    whole = whole * 10 + static_cast<unsigned>(*p++ - '0');
  std::ptrdiff_t digits = p - first, decimals = 0;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    // The tool writes four decimals: four digits are taken at a time while
    // four are left, then one at a time.
    while (end - p >= 4) {
      std::uint32_t x;
      std::memcpy(&x, p, 4);
      // Every byte one of '0' to '9': its high half 3, and below 0x3A.
      if ((x & 0xF0F0F0F0u) != 0x30303030u || ((x + 0x46464646u) & 0x80808080u) != 0) break;
      const std::uint32_t d = x - 0x30303030u;                        // the digits, the first lowest
      const std::uint32_t pairs = (d * 10 + (d >> 8)) & 0x00FF00FFu;  // the first two, the last two
      whole = whole * 10000 + ((pairs * 100 + (pairs >> 16)) & 0xFFFFu);
      p += 4;
    }
    while (p != end && static_cast<unsigned char>(*p - '0') < 10)
      whole = whole * 10 + static_cast<unsigned>(*p++ - '0');
    decimals = p - fraction;
    digits += decimals;
  }
  if (p != end || digits == 0 || digits > 19 || whole > (std::uint64_t{1} << 53) || decimals > 22)
    return false;
  const double v = static_cast<double>(whole) / kPowersOfTen[decimals];
  out = negative ? -v : v;
  return true;
}

// The tool's usual number, read from the raw cell in one word: the `size`
// bytes ending at `end`, 1 to 8 of them, with the 8 bytes before `end`
// readable (the cell's line holds them). Only a minus first, digits and at
// most one point ("8.3331", "-0.25", "12", "5.", ".5"): the digits read as
// one whole number below 10^8, divided by the exact power of ten of its
// decimals, which is one correctly rounded operation and the value
// plain_decimal and std::from_chars give. False for any other cell (blanks,
// NA tokens, a plus, an exponent, a comma, a lone minus or point), which the
// caller then reads the usual way.
//
// short_scaled answers the cell as that whole number (`scaled`, below 10^8
// in magnitude, with its sign) and its `decimals`, without the division: a
// reader that keeps whole numbers needs no double. A negative zero ("-0",
// "-0.00"), whose whole number would lose its sign, answers `decimals`
// kNotScaled (its value is -0.0).
inline constexpr std::uint8_t kNotScaled = 0xFF;
[[gnu::always_inline]] inline bool short_scaled(const char* end, std::size_t size, std::int32_t& scaled,
                                                std::uint8_t& decimals_out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kZeros = kOnes * '0';
  constexpr std::uint64_t kHighs = kOnes * 0x80;
  // The cell in the top bytes of a word (its last byte highest), which is
  // where the digits of a number go when the bytes below are leading zeros.
  std::uint64_t w;
  std::memcpy(&w, end - 8, 8);
  // The bytes below the cell become '0's: kLowBytes[k] marks the k lowest.
  static constexpr std::uint64_t kLowBytes[] = {0,
                                                0xFFull,
                                                0xFFFFull,
                                                0xFFFFFFull,
                                                0xFFFFFFFFull,
                                                0xFFFFFFFFFFull,
                                                0xFFFFFFFFFFFFull,
                                                0xFFFFFFFFFFFFFFull,
                                                ~std::uint64_t{0}};
  // The tool writes four decimals ("8.3333", "16.6667"): with the point
  // fifth from the end, the digits before it move up one byte over it, a '0'
  // comes in below, and the bytes below the cell become '0's, with no search
  // for the point. A cell of any other form (a minus among them) fails the
  // digits' test and is read below.
  if (size >= 5 && end[-5] == '.') {
    // The four decimals stay; the three bytes below the point move up over it.
    std::uint64_t d = (w & 0xFFFFFFFF00000000ull) | ((w & 0xFFFFFFull) << 8);
    const std::uint64_t pad = kLowBytes[9 - size];  // the '0' that came in, and the bytes below the cell
    d = (d & ~pad) | (kZeros & pad);
    if ((d & (kOnes * 0xF0)) == kZeros && ((d + kOnes * 0x46) & kHighs) == 0) {
      std::uint64_t v = d - kZeros;
      v = v * 10 + (v >> 8);
      v = ((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
           ((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
          32;
      scaled = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      decimals_out = 4;
      return true;
    }
  }
  const bool negative = end[-static_cast<std::ptrdiff_t>(size)] == '-';
  // The bytes below the cell, and with a minus the minus too, become '0's.
  const std::uint64_t pad = kLowBytes[8 - size + (negative ? 1 : 0)];
  std::uint64_t d = (w & ~pad) | (kZeros & pad);
  // The point, if any: the lowest zero byte of x is exact (a byte flagged
  // above it may not be, and a second point fails as no digit below).
  const std::uint64_t x = d ^ (kOnes * '.');
  const std::uint64_t points = (x - kOnes) & ~x & kHighs;
  std::size_t decimals = 0;
  if (points != 0) {
    // The bytes up to the point move up one, a '0' coming in below.
    const std::uint64_t point = points & (~points + 1);
    const std::uint64_t up_to = (point << 1) - 1;  // the bits up to the point's byte (all, at the top)
    d = (d & ~up_to) | ((d << 8) & up_to) | '0';
    decimals = static_cast<std::size_t>(63 - std::countr_zero(points)) / 8;
  }
  if (size == static_cast<std::size_t>(negative) + (points != 0 ? 1u : 0u)) return false;  // no digit
  // Every byte one of '0' to '9': its high half 3, and below 0x3A.
  if ((d & (kOnes * 0xF0)) != kZeros || ((d + kOnes * 0x46) & kHighs) != 0) return false;
  // Eight digits, the first most significant, as one number: pairs, then
  // fours, then the eight.
  std::uint64_t v = d - kZeros;
  v = v * 10 + (v >> 8);
  v = ((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
       ((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
      32;
  const std::uint32_t whole = static_cast<std::uint32_t>(v);
  scaled = negative ? -static_cast<std::int32_t>(whole) : static_cast<std::int32_t>(whole);
  decimals_out = negative && whole == 0 ? kNotScaled : static_cast<std::uint8_t>(decimals);
  return true;
}
// The exact powers of ten a column of scaled values divides by.
inline constexpr double kScales[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
// The value of a short cell: its whole number divided by its power of ten
// (a negative one's is minus the positive one's quotient, as rounding to
// nearest is symmetric).
[[gnu::always_inline]] inline bool short_decimal(const char* end, std::size_t size, double& out) {
  std::int32_t scaled;
  std::uint8_t decimals;
  if (!short_scaled(end, size, scaled, decimals)) return false;
  out = decimals == kNotScaled ? -0.0 : static_cast<double>(scaled) / kScales[decimals];
  return true;
}

// Any other decimal form (an exponent, many digits) through std::from_chars.
[[gnu::noinline]] inline bool general_decimal(std::string_view t, double& out) {
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ptr != t.data() + t.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // A number too small for a double is its nearest double, zero; one too
    // large is no finite value. Too small: a negative exponent, or none and
    // nothing but zeros before the point.
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos
                          ? (e + 1 < t.size() && t[e + 1] == '-')
                          : t.substr(0, t.find('.')).find_first_not_of("-0") == std::string_view::npos;
    if (!tiny) return false;
    out = t.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// A decimal number (a sign, an exponent allowed), finite.
[[gnu::always_inline]] inline bool decimal_number(std::string_view t, double& out) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-') return false;
  }
  return plain_decimal(t, out) || general_decimal(t, out);
}

inline constexpr std::int64_t kWholeScales[] = {1,      10,      100,      1000,      10000,
                                                100000, 1000000, 10000000, 100000000, 1000000000};
inline constexpr std::uint8_t kMostDecimals = 9;

// A column of real values as a frame window keeps it: doubles (`wide`), or
// whole numbers (`scaled`) each of which is its value times `divisor`, an
// exact power of ten: scaled / divisor, one division of two exact doubles,
// is correctly rounded, and so the very double the value was.
struct RealValues {
  const double* wide = nullptr;
  const std::int32_t* scaled = nullptr;
  double divisor = 1;
  double operator[](std::size_t i) const {
    return wide != nullptr ? wide[i] : static_cast<double>(scaled[i]) / divisor;
  }
};

}  // namespace tavrin::capture::frame_cell_numbers
