// GET /api/status: the monitor's live statistics record as the JSON body;
// GET /api/sensors: the full sensor snapshot {"cpu", "gpu", "ram", "drives"};
// GET /api/sensors/drives: every physical drive's identity and temperature;
// GET /api/recovery/status: the recovery status inventory of the saved owned changes.
// The control plane admits each request (dashboard session) before it gets here.
#pragma once

#include <functional>

#include "app/server/http.h"

namespace tavrin::app::status_api {

// `snapshot` is the monitor's `snapshot`; a failure of it is the server's 500.
// How long a monitor reading answers GET /api/status as it is, in seconds.
inline constexpr double kStatusReuseS = 0.05;

void install_routes(Application& app, std::function<core::Json()> snapshot);

}  // namespace tavrin::app::status_api
