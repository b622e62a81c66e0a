#include "app/routes/gpu_api.h"

#include <nlohmann/json.hpp>

#include "observe/hardware_advisor.h"
#include "optimize/vbs_card.h"

namespace tavrin::app::gpu_api {

void install_routes(Application& app) {
  app.get("/api/hardware/advise",
          [](Request&) { return Response::json(observe::hardware_advisor::advise()); });
  // Holds the request for the card's one-second sampling window.
  app.get("/api/advanced/vbs-card",
          [](Request&) { return Response::json(optimize::advanced::vbs_trade_off()); });
}

}  // namespace tavrin::app::gpu_api
