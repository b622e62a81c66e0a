// The restart setup's outside input (first byte: which): a stored
// restart_setup_state.json text through the record rules, the security
// probe's output through the security status rules, or a
// DirectXUserGlobalSettings text through the strict windowed-games reader.
// An accepted record written canonically reads back to itself and is never
// over 65536 bytes; only the five status fields in their ranges pass; an
// accepted DirectX text never holds two tokens or a value with "=".
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "game/launch_smoothness.h"
#include "protect/restart_setup.h"
#include "protect/restart_setup_windows.h"

namespace rs = tavrin::protect::restart_setup;
namespace rw = tavrin::protect::restart_setup_windows;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

Json fixed_target(const std::string& id) {
  const Json dword0 = {{"state", "value"}, {"value", 0}, {"type", 4}};
  const Json dword1 = {{"state", "value"}, {"value", 1}, {"type", 4}};
  if (id == "game_mode") return Json{{"auto", dword1}, {"allow", dword1}};
  if (id == "windowed_optimizations") return Json{{"state", "value"}, {"value", "1"}};
  return dword0;
}

void record(std::string_view text) {
  Json stored;
  if (!tavrin::core::parse_json(text, stored).ok) return;
  Json checked;
  try {
    checked = rs::check_record(stored, fixed_target);
  } catch (const rs::SetupError&) {
    return;
  } catch (...) {
    check(false, "the record rules raise only their own errors", text);
  }
  const std::string canonical = rs::canonical(checked);
  check(canonical.size() <= rs::kMaxCanonicalBytes, "an accepted record fits its limit", text);
  Json again;
  check(tavrin::core::parse_json(canonical, again).ok, "the canonical form reads", text);
  check(rs::canonical(rs::check_record(again, fixed_target)) == canonical,
        "a saved record reads back to itself", text);
}

bool service_list(const Json& v) {
  if (!v.is_array() || v.size() > 32) return false;
  for (const Json& s : v)
    if (!s.is_number_integer() || s.get<std::int64_t>() < 0 || s.get<std::int64_t>() > 7) return false;
  return true;
}

void security(std::string_view text) {
  Json raw;
  (void)tavrin::core::parse_json(tavrin::core::text::trim(text), raw);
  Json status;
  try {
    status = rw::validate_security(raw);
  } catch (const rw::SetupRefused&) {
    return;
  } catch (...) {
    check(false, "the status rules raise only their own refusals", text);
  }
  check(status.size() == 5, "only the five fields pass", text);
  for (const char* f : {"vbs_status", "ci_status"}) {
    const Json& v = status[f];
    check(v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 2,
          "a status in range", text);
  }
  check(status["part_of_domain"].is_boolean(), "a boolean domain answer", text);
  check(service_list(status["services_running"]) && service_list(status["services_configured"]),
        "service lists in range", text);
}

void windowed(std::string_view text) {
  const std::string s(text);
  if (!rw::windowed_text_ok(s)) return;
  std::size_t tokens = 0;
  for (const auto& span : tavrin::game::launch_smoothness::segments(s)) {
    const std::string segment = s.substr(span.start, span.end - span.start);
    const std::size_t eq = segment.find('=');
    if (tavrin::core::text::lower(tavrin::core::text::trim(segment.substr(0, eq))) ==
        "swapeffectupgradeenable") {
      ++tokens;
      check(eq != std::string::npos, "a token holds its value", text);
      check(segment.find('=', eq + 1) == std::string::npos, "never a value with '='", text);
    }
  }
  check(tokens <= 1, "never two tokens", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      record(text);
      break;
    case 1:
      security(text);
      break;
    default:
      windowed(text);
      break;
  }
  return 0;
}
