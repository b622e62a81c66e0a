/*
 * Turns the raw bodies of three game library posts into checked values or a refusal and touches no
 * shared state. The target reader starts from lenient JSON, while the other two accept only the
 * object form.
 */
#include "app/routes/game_library_api_body.h"

#include "app/server/body_fields.h"
#include "app/server/http.h"
#include "core/text.h"

namespace tavrin::app::game_library_api {

std::variant<TargetRequest, std::string> parse_target_request(std::string_view body) {
  const core::Json parsed = lenient_json_body(body);
  // The type check comes first because value() throws on anything but an object; other JSON
  // becomes a null game and is refused below before fps is read.
  const core::Json game = parsed.is_object() ? parsed.value("game", core::Json()) : core::Json();
  if (!game.is_string() || core::text::trim_view(game.get_ref<const std::string&>()).empty())
    return std::string(kGameRequired);
  core::Json fps = parsed.value("fps", core::Json());
  // A truth value is no number, and 60.0 is no whole number.
  if (!fps.is_null() && !fps.is_number_integer()) return std::string(kFpsRefused);
  return TargetRequest{game.get<std::string>(), std::move(fps)};
}

bool picker_body_accepted(std::string_view body) {
  const ObjectBody read = object_body(body);
  return read.form == BodyForm::object && read.value.empty();
}

std::optional<bool> art_settings_choice(std::string_view body) {
  const ObjectBody read = object_body(body);
  if (read.form != BodyForm::object || read.value.size() != 1) return std::nullopt;
  const auto it = read.value.find("enabled");
  if (it == read.value.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace tavrin::app::game_library_api
