#include "app/routes/status_api.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace tavrin::app::status_api {

void install_routes(Application& app, std::function<core::Json()> snapshot) {
  app.get("/api/status", [snapshot = std::move(snapshot)](Request&) {
    if (!snapshot) throw std::runtime_error("no monitor is installed");
    return Response::json(snapshot());
  });
}

}  // namespace tavrin::app::status_api
