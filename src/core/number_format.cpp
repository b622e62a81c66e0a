#include "core/number_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::core::number_format {

namespace {

constexpr int kMaxDecimals = 60;
// The longest fixed text: a sign, 309 integer digits, the point and the decimals.
using FixedBuffer = std::array<char, 1 + 309 + 1 + kMaxDecimals + 8>;

std::string_view fixed_text(FixedBuffer& buf, double value, int decimals) {
  // std::to_chars with a precision rounds the exact binary value, ties to even.
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                               std::clamp(decimals, 0, kMaxDecimals));
  return {buf.data(), static_cast<std::size_t>(r.ptr - buf.data())};
}

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "nan";  // whatever its sign bit says
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  FixedBuffer buf;
  const std::string_view text = fixed_text(buf, value, decimals);
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite_text(value);
  FixedBuffer buf;
  return std::string(fixed_text(buf, value, decimals));
}

std::string general(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  std::array<char, 32> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, 6);
  return std::string(buf.data(), r.ptr);
}

std::string shortest(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // The JSON text writer already lays floats out this way.
  return dump_json(Json(value)).text;
}

}  // namespace tavrin::core::number_format
