/*
 * Decides whether a JSON record names one process instance exactly, and whether two records name
 * the same one. exact_identity is the gate: it checks the fields through the small helpers and
 * builds a canonical record, or throws. valid_identity and same_identity run it and turn an
 * exception into false. Paths play no part in the canonical record and are compared separately,
 * after it. Nothing is remembered between calls.
 */
#include "observe/process_identity.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/text.h"

namespace tavrin::observe {

namespace {

constexpr std::uint64_t kMaxPid = 4294967295ull;
// 2^64 in decimal: ticks must stay below it.
constexpr std::string_view kTwoTo64 = "18446744073709551616";

// Works on the text, so no conversion can overflow: "18446744073709551615" passes and
// "18446744073709551616" does not. Refusing a leading zero gives each value one spelling, which
// lets identities compare ticks as text; it also refuses "0".
bool valid_ticks(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& t = value.get_ref<const std::string&>();
  if (t.empty() || t.size() > kTwoTo64.size() || t[0] == '0') return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  // Equal lengths of plain digits compare as numbers.
  return t.size() < kTwoTo64.size() || std::string_view(t) < kTwoTo64;
}

// The case-folded bare image name, or nullopt when `value` is no such name.
std::optional<std::string> bare_name(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& n = value.get_ref<const std::string&>();
  if (n.empty() || core::text::trim_view(n) != n) return std::nullopt;
  if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return std::nullopt;
  if (n.size() >= 2 && n[1] == ':') return std::nullopt;  // "C:game.exe" is relative to a drive
  return core::text::casefold(n);
}

std::string path_text(const Json& identity) {
  auto it = identity.find("path");
  if (it == identity.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

bool valid_pid(const Json& value) {
  // Unsigned comes first because nlohmann's is_number_integer is true for unsigned values too, and
  // a huge one read as int64 could turn negative.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= kMaxPid;
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The lower bound is tested before the cast, which would turn -1 into a very large number.
    return v >= 1 && static_cast<std::uint64_t>(v) <= kMaxPid;
  }
  return false;
}

Json exact_identity(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("Exact process identity is required");
  // Static because the lambda returns a reference to it. It is a JSON null, so an absent field
  // fails the same type checks as a wrong one.
  static const Json kMissing;
  auto field = [&](const char* key) -> const Json& {
    auto it = value.find(key);
    return it == value.end() ? kMissing : *it;
  };
  const Json& pid = field("pid");
  const Json& ticks = field("create_ticks");
  std::optional<std::string> name = bare_name(field("name"));
  if (!valid_pid(pid) || !name || name->empty() || !valid_ticks(ticks))
    throw std::invalid_argument("Exact process identity is unavailable");
  // The keys go in by a fixed order: ordered_json keeps insertion order, and same_identity
  // compares these records whole.
  Json out = Json::object();
  out["pid"] = pid.get<std::uint64_t>();
  out["name"] = *name;
  out["create_ticks"] = ticks;
  return out;
}

bool valid_identity(const Json& value) noexcept {
  try {
    (void)exact_identity(value);
    return true;
  } catch (...) {
    // noexcept would end the program if anything escaped, hence the catch for every type.
    return false;
  }
}

bool same_identity(const Json& wanted, const Json& actual) noexcept {
  try {
    if (exact_identity(wanted) != exact_identity(actual)) return false;
    // A path on the wanted side that is present but not text cannot be
    // compared, so it matches nothing.
    auto it = wanted.find("path");
    if (it != wanted.end() && !it->is_null() && !it->is_string()) return false;
    const std::string want = path_text(wanted);
    // The check is one-sided: a wanted record without a path matches whatever path the actual one
    // has, but a wanted path needs an equal one there.
    if (want.empty()) return true;
    auto a = core::text::casefold(want), b = core::text::casefold(path_text(actual));
    return a && b && *a == *b;
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::observe
