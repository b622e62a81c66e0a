// The routing routes under /api/routing/: GET status, and POST catalog,
// connect (exactly {"location_id"}) and disconnect over the connection
// controller. While the feature is hidden every path under /api/routing/ but
// disconnect answers 404 {"ok": false, "error": "routing_not_available"},
// ahead of the request admission; disconnect stays served so a connection
// can always be stopped.
#pragma once

#include <functional>

#include "app/server/http.h"
#include "net/routing_runtime.h"

namespace tavrin::app::routing_api {

// What the routes call; each empty one is the system's own.
struct Hooks {
  net::routing::Controller* controller = nullptr;  // net::routing::CONTROLLER
  std::function<bool()> visible;                   // net::routing_features::visible
};

// Installs the routes and puts the visibility hook ahead of every hook
// installed before it.
void install_routes(Application& app, Hooks hooks = {});

// Records the process-wide controller as the quit's routing service; the
// routes call it on their first use.
void record_loaded();

}  // namespace tavrin::app::routing_api
