#include "net/routing_install_identity.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "net/routing_recovery_records.h"

namespace tavrin::net::routing {

namespace {

bool hex_text(const Json& v, std::size_t min_digits, std::size_t max_digits, bool upper_case) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < min_digits || s.size() > max_digits) return false;
  for (char c : s) {
    const bool letter = upper_case ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!(c >= '0' && c <= '9') && !letter) return false;
  }
  return true;
}

template <std::size_t N>
bool exact_keys(const Json& v, const std::array<const char*, N>& keys) {
  if (!v.is_object() || v.size() != N) return false;
  for (const char* k : keys)
    if (!v.contains(k)) return false;
  return true;
}

bool schema_one_any(const Json& v) { return is_integer(v) && v.get<std::uint64_t>() == 1; }

// `count` decimal digits at `at`, as a number.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool is_offset_date_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS, a fraction of 1 to 6 digits, then Z or +HH:MM / -HH:MM.
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return false;
  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] ||
      (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 59)
    return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t n = 0;
    while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') ++n;
    if (n < 1 || n > 6) return false;
    at += 1 + n;
  }
  const std::string_view zone = s.substr(std::min(at, s.size()));
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
  return oh && om && *oh <= 23 && *om <= 59;
}

Json manifest(const Json& value, std::string_view sid) {
  static constexpr std::array<const char*, 8> kKeys{
      "schema",    "kind", "owner_sid", "install_id", "exe_sha256", "signature_status", "signer_thumbprint",
      "task_start"};
  const auto bad = [] { fail(RoutingCode::invalid_routing_installation); };
  if (!exact_keys(value, kKeys) || !schema_one_any(value["schema"]) || value["kind"] != "normal") bad();
  if (!is_account_sid(sid) || !value["owner_sid"].is_string() || value["owner_sid"].get<std::string>() != sid)
    bad();
  if (!hex_text(value["install_id"], 32, 32, false) || !hex_text(value["exe_sha256"], 64, 64, false)) bad();
  if (value["signature_status"] != "Valid" || !hex_text(value["signer_thumbprint"], 40, 64, true)) bad();
  if (!value["task_start"].is_string() ||
      !is_offset_date_time(value["task_start"].get_ref<const std::string&>()))
    bad();
  Json out;
  for (const char* k : kKeys) out[k] = value[k];
  out["schema"] = 1;
  return out;
}

Json interlock(const Json& value) {
  static constexpr std::array<const char*, 6> kKeys{"schema", "owner_sid", "image_sha256",
                                                    "nonce",  "owner_pid", "owner_created"};
  const auto bad = [] { fail(RoutingCode::invalid_routing_maintenance); };
  if (!exact_keys(value, kKeys) || !schema_one_any(value["schema"])) bad();
  if (!value["owner_sid"].is_string() || !is_account_sid(value["owner_sid"].get_ref<const std::string&>()))
    bad();
  if (!hex_text(value["image_sha256"], 64, 64, false) || !hex_text(value["nonce"], 32, 32, false)) bad();
  const Json& pid = value["owner_pid"];
  if (!is_integer(pid) || (!pid.is_number_unsigned() && pid.get<std::int64_t>() < 1) ||
      pid.get<std::uint64_t>() < 1 || pid.get<std::uint64_t>() > 4294967295u)
    bad();
  const Json& created = value["owner_created"];
  if (!created.is_string()) bad();
  const std::string& c = created.get_ref<const std::string&>();
  if (c.size() < 10 || c.size() > 20 || c[0] == '0') bad();
  for (char ch : c)
    if (ch < '0' || ch > '9') bad();
  // Below 2^64: twenty digits compare as text against 18446744073709551616.
  if (c.size() == 20 && c >= "18446744073709551616") bad();
  Json out;
  for (const char* k : kKeys) out[k] = value[k];
  out["schema"] = 1;
  return out;
}

}  // namespace tavrin::net::routing
