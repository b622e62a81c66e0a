#include "app/routes/mode_api.h"

#include <nlohmann/json.hpp>

#include "core/mode_manager.h"

namespace tavrin::app::mode_api {

void install_routes(Application& app) {
  app.get("/api/mode",
          [](Request&) { return Response::json(core::mode_manager::to_json(core::mode_manager::status())); });
}

}  // namespace tavrin::app::mode_api
