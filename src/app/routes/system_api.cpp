#include "app/routes/system_api.h"

#include <nlohmann/json.hpp>

#include "optimize/optimizer_detect.h"
#include "optimize/tweak_scan.h"

namespace tavrin::app::system_api {

void install_routes(Application& app) {
  // A failure of the process list passes on to the server's 500.
  app.get("/api/diagnose", [](Request&) { return Response::json(optimize::optimizer_detect::diagnose()); });
  app.get("/api/diagnose/tweaks", [](Request&) { return Response::json(optimize::tweak_scan::scan()); });
}

}  // namespace tavrin::app::system_api
