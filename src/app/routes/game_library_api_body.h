// The request bodies of the game library routes, read on their own so that
// the readers stay pure: the frame-pacing target's body (read leniently and
// validated strictly: a game that is text with something other than blanks,
// and a target that is a whole number that is no truth value, or null) and
// the game picker's, which must be exactly an empty JSON object because a
// path never comes from the request; and the artwork download switch's, one
// real boolean and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::app::game_library_api {

inline constexpr const char* kGameRequired = "game is required";
inline constexpr const char* kFpsRefused = "fps must be a whole number or null";
inline constexpr const char* kPickerBodyRefused = "Send an empty JSON object to open the game picker.";

// What the target route asks of the library: the game as sent and the
// target, null (clear it) or a whole number the library checks the range of.
struct TargetRequest {
  std::string game;
  core::Json fps;
};

// The target route's body: a request, or the refusal's sentence. A body that
// is absent, no JSON or no object holds no game. Keys besides `game` and
// `fps` are ignored. Never throws.
std::variant<TargetRequest, std::string> parse_target_request(std::string_view body);

// True only for a body that is exactly an empty JSON object (blanks around
// it allowed): no body, anything else, or an object with any key is refused.
bool picker_body_accepted(std::string_view body);

// The artwork download switch's body: exactly {"enabled": true} or
// {"enabled": false} (blanks around it allowed); nothing for any other body,
// which the route refuses with "enabled must be true or false".
std::optional<bool> art_settings_choice(std::string_view body);

}  // namespace tavrin::app::game_library_api
