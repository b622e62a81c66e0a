/*
 * Anything but an object is read as {}, whose absent fps becomes null and is refused just as 60.0,
 * true, "60" or an extra key is.
 */
#include "app/routes/gpu_driver_api_body.h"

#include <nlohmann/json.hpp>

#include "app/server/body_fields.h"

namespace tavrin::app::gpu_driver_api {

std::optional<core::Json> frame_cap_test_fps(std::string_view text) {
  const ObjectBody parsed = object_body(text);
  const core::Json body = parsed.form == BodyForm::object ? parsed.value : core::Json::object();
  const core::Json fps = body.value("fps", core::Json(nullptr));
  if (!fps.is_number_integer() || unknown_fields(body, {"fps"})) return std::nullopt;
  return fps;
}

}  // namespace tavrin::app::gpu_driver_api
