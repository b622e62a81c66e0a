// GET /api/status: the monitor's live statistics record as the JSON body. The
// control plane admits the request (dashboard session) before it gets here.
#pragma once

#include <functional>

#include "app/server/http.h"

namespace tavrin::app::status_api {

// `snapshot` is the monitor's `snapshot`; a failure of it is the server's 500.
void install_routes(Application& app, std::function<core::Json()> snapshot);

}  // namespace tavrin::app::status_api
