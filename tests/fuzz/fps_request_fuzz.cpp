// The FPS capture route's request: any body is read leniently (no object is
// an empty one) and answers a request or one of the four refusals, never a
// guess. An accepted request keeps its seconds within 1 to 300, a number's
// whole part or a digit text's value, and exactly the texts the body gave.
#include <cmath>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/flows/fps_request.h"
#include "app/server/body_fields.h"
#include "core/json_text.h"
#include "core/text.h"
#include "fuzz_support.h"

using tavrin::core::Json;
using tavrin::fuzz::check;
namespace fr = tavrin::app::fps_request;

namespace {

// The body's member as a request reads it: a text, or nothing for null or absence.
bool same_text(const Json& body, const char* key, const std::optional<std::string>& read) {
  const Json v = body.value(key, Json());
  if (v.is_null()) return !read;
  return v.is_string() && read == v.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = tavrin::fuzz::as_text(data, size);
  const std::string d(input);
  const tavrin::app::ObjectBody read = tavrin::app::object_body(input);
  const Json body = read.form == tavrin::app::BodyForm::object ? read.value : Json::object();
  const auto parsed = fr::parse_fps_request(body);

  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    static const std::set<std::string> known = {
        "seconds must be an integer between 1 and 300", "process must be a string",
        "role must be 'before' or 'after'", "game_label must be a string"};
    check(known.count(*refusal) == 1, "a refusal is one of the four sentences", d);
    return 0;
  }
  const fr::FpsRequest& rq = std::get<fr::FpsRequest>(parsed);
  check(rq.seconds >= fr::MIN_SECONDS && rq.seconds <= fr::MAX_SECONDS, "seconds lie in 1..300", d);
  const Json seconds = body.value("seconds", Json());
  check(!seconds.is_boolean(), "a truth value is never a number of seconds", d);
  if (seconds.is_null()) check(rq.seconds == fr::DEFAULT_SECONDS, "no seconds: the default", d);
  if (seconds.is_number()) check(rq.seconds == std::trunc(seconds.get<double>()), "a number's whole part", d);
  if (seconds.is_string()) {
    const std::string text = tavrin::core::text::trim(seconds.get<std::string>());
    check(!text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos,
          "a text of seconds is digits", d);
    check(std::stoll(text) == rq.seconds, "a digit text's value", d);
  }
  check(same_text(body, "process", rq.process), "the process is the body's text", d);
  check(same_text(body, "game_label", rq.game_label), "the game label is the body's text", d);
  check(same_text(body, "role", rq.role), "the role is the body's text", d);
  check(!rq.role || *rq.role == "before" || *rq.role == "after", "a role is before or after", d);
  const std::string session_role = fr::fps_session_role(rq.role);
  check(session_role == (!rq.role               ? "manual"
                         : *rq.role == "before" ? "baseline"
                                                : "after"),
        "the session role follows the capture role", d);
  return 0;
}
