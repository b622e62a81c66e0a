#include "app/routes/gpu_api.h"

#include <nlohmann/json.hpp>

#include "observe/hardware_advisor.h"

namespace tavrin::app::gpu_api {

void install_routes(Application& app) {
  app.get("/api/hardware/advise",
          [](Request&) { return Response::json(observe::hardware_advisor::advise()); });
}

}  // namespace tavrin::app::gpu_api
