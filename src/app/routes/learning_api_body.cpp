/*
 * Turns the `budget_s` field of a request body into an int: each accepted JSON kind is first
 * brought into a long long, then clamped once at the end. A kind that leaves that value empty is
 * refused by exception.
 */
#include "app/routes/learning_api_body.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::app::learning_api {

namespace {

constexpr long long kIntMax = std::numeric_limits<int>::max();
constexpr long long kIntMin = std::numeric_limits<int>::min();

// A text of digits (optionally signed, with surrounding blanks) as a whole
// number, its magnitude stopped just past the range of an int; absent when it
// is anything else.
std::optional<long long> digits_value(const std::string& text) {
  std::size_t i = 0, end = text.size();
  while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == end) return std::nullopt;
  long long value = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Growth stops once the value passes kIntMax, so a long text cannot overflow: "99999999999"
    // stays at 9999999999 and is clamped to 2147483647 later. The remaining characters are still
    // checked for being digits.
    if (value <= kIntMax) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

int learning_budget(const core::Json& body) {
  const auto it = body.find("budget_s");
  if (it == body.end()) return kDefaultLearningBudget;
  const core::Json& v = *it;
  std::optional<long long> whole;
  if (v.is_number_unsigned()) {
    // Tested before the signed case because is_number_integer is true for unsigned values too. The
    // cap comes before the cast, which could otherwise turn a huge value negative.
    whole = static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), kIntMax));
  } else if (v.is_number_integer()) {
    whole = v.get<long long>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("budget_s must be a whole number of seconds");
    // Clamped while still a double, since casting an out-of-range double is undefined; -2.9
    // becomes -2.
    whole = static_cast<long long>(
        std::clamp(std::trunc(d), static_cast<double>(kIntMin), static_cast<double>(kIntMax)));
  } else if (v.is_string()) {
    whole = digits_value(v.get<std::string>());
  }
  if (!whole) throw std::invalid_argument("budget_s must be a whole number of seconds");
  return static_cast<int>(std::clamp(*whole, kIntMin, kIntMax));
}

}  // namespace tavrin::app::learning_api
