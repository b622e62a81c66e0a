#include "app/routes/gpu_driver_api.h"

#include <nlohmann/json.hpp>

#include "gpu/nvidia_settings.h"

namespace tavrin::app::gpu_driver_api {

void install_routes(Application& app) {
  namespace nv = gpu::nvidia_settings;
  app.get("/api/gpu/nvidia-settings", [](Request&) { return Response::json(nv::status()); });
  app.post("/api/gpu/nvidia-settings/apply", [](Request&) { return Response::json(nv::apply()); });
  app.post("/api/gpu/nvidia-settings/revert", [](Request&) { return Response::json(nv::revert()); });
}

}  // namespace tavrin::app::gpu_driver_api
