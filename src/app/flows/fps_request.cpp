#include "app/flows/fps_request.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace tavrin::app::fps_request {

namespace {

constexpr const char* kSecondsError = "seconds must be an integer between 1 and 300";

// `seconds` as a whole number: a number truncated, a text of (signed)
// decimal digits read; nothing for anything else (a truth value included).
// A value far out of range comes back as a value out of range.
std::optional<std::int64_t> whole_seconds(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(std::clamp(std::trunc(d), -1e9, 1e9));
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view text = core::text::trim_view(v.get_ref<const std::string&>());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min<std::int64_t>(n * 10 + (c - '0'), 1 << 30);
  }
  return negative ? -n : n;
}

// A member that must be null or a text: (true, the text or nothing), or false.
bool optional_text(const Json& body, const char* key, std::optional<std::string>& out) {
  const Json v = body.value(key, Json());
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

std::variant<FpsRequest, std::string> parse_fps_request(const Json& given) {
  const Json body = given.is_object() ? given : Json::object();
  FpsRequest rq;
  const Json seconds = body.value("seconds", Json());
  if (!seconds.is_null()) {
    const std::optional<std::int64_t> n = whole_seconds(seconds);
    if (!n || *n < MIN_SECONDS || *n > MAX_SECONDS) return std::string(kSecondsError);
    rq.seconds = static_cast<int>(*n);
  }
  if (!optional_text(body, "process", rq.process)) return std::string("process must be a string");
  if (!optional_text(body, "role", rq.role) || (rq.role && *rq.role != "before" && *rq.role != "after"))
    return std::string("role must be 'before' or 'after'");
  if (!optional_text(body, "game_label", rq.game_label)) return std::string("game_label must be a string");
  return rq;
}

std::string fps_session_role(const std::optional<std::string>& role) {
  if (!role) return "manual";
  return *role == "before" ? "baseline" : "after";
}

}  // namespace tavrin::app::fps_request
