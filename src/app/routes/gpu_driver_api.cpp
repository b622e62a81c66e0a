#include "app/routes/gpu_driver_api.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/server/body_fields.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/nvidia_settings.h"

namespace tavrin::app::gpu_driver_api {

namespace {

Response bad_request(const std::string& reason) {
  return Response::json(core::Json{{"ok", false}, {"reason", reason}}, 400);
}

// POST /api/gpu/frame-cap/apply: the body read leniently (missing or
// unparsable is an empty object), its fields strictly; the frame cap re-checks
// every gate itself.
Response frame_cap_apply(Request& req) {
  const ObjectBody parsed = object_body(req.body);
  const core::Json body = parsed.form == BodyForm::object ? parsed.value : core::Json::object();
  const core::Json fps = body.value("fps", core::Json(nullptr));
  if (!fps.is_number_integer()) return bad_request("fps must be an integer");
  const core::Json game = body.value("game_exe", core::Json(nullptr));
  if (!game.is_null() && !game.is_string()) return bad_request("game_exe must be a string");
  if (std::optional<std::string> unknown = unknown_fields(body, {"fps", "game_exe", "conflict_override"}))
    return bad_request(*unknown);
  const bool conflict_override = body.value("conflict_override", core::Json(nullptr)) == core::Json(true);
  // An integer past the 64-bit range is no cap any gate passes.
  const std::int64_t cap =
      fps.is_number_unsigned() &&
              fps.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : fps.get<std::int64_t>();
  const std::optional<std::string> game_exe =
      game.is_string() ? std::optional<std::string>(game.get<std::string>()) : std::nullopt;
  return Response::json(gpu::frame_cap::apply(cap, conflict_override, game_exe));
}

}  // namespace

void install_routes(Application& app) {
  namespace nv = gpu::nvidia_settings;
  namespace fc = gpu::frame_cap;
  app.get("/api/gpu/nvidia-settings", [](Request&) { return Response::json(nv::status()); });
  app.post("/api/gpu/nvidia-settings/apply", [](Request&) { return Response::json(nv::apply()); });
  app.post("/api/gpu/nvidia-settings/revert", [](Request&) { return Response::json(nv::revert()); });
  namespace amd = gpu::amd_settings;
  app.get("/api/gpu/amd-settings/status", [](Request&) { return Response::json(amd::status()); });
  app.post("/api/gpu/amd-settings/apply", [](Request&) { return Response::json(amd::apply()); });
  app.post("/api/gpu/amd-settings/revert", [](Request&) { return Response::json(amd::revert()); });
  app.get("/api/gpu/frame-cap/status", [](Request&) { return Response::json(fc::status()); });
  app.post("/api/gpu/frame-cap/apply", frame_cap_apply);
  app.post("/api/gpu/frame-cap/revert", [](Request&) { return Response::json(fc::revert()); });
}

}  // namespace tavrin::app::gpu_driver_api
