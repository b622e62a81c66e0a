// What a request to capture a game's frame rate asks for: the body of POST
// /api/benchmark/fps read leniently and validated field by field. Pure: no
// platform call, no store, no lock.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/json_text.h"

namespace tavrin::app::fps_request {

using core::Json;

inline constexpr int DEFAULT_SECONDS = 20;
inline constexpr int MIN_SECONDS = 1;
inline constexpr int MAX_SECONDS = 300;

// A capture request as validated.
struct FpsRequest {
  int seconds = DEFAULT_SECONDS;
  std::optional<std::string> process;
  std::optional<std::string> role;  // "before" or "after"
  std::optional<std::string> game_label;
};

// The request of a body (anything but an object counts as an empty one; keys
// other than the four are ignored), or the sentence that refuses it:
// `seconds` (default 20) a number truncated or a text of signed decimal
// digits, never a truth value, from 1 to 300; `process` and `game_label` null
// or texts; `role` null, "before" or "after".
std::variant<FpsRequest, std::string> parse_fps_request(const Json& body);

// The benchmark-session role of a capture role: "before" is "baseline",
// "after" is "after", none is "manual".
std::string fps_session_role(const std::optional<std::string>& role);

}  // namespace tavrin::app::fps_request
