// The update routes: GET /api/update/status (the update notice and whether
// this installation may update itself), GET /api/update/progress (the update
// service's state) and POST /api/update/start, /api/update/apply and
// /api/update/cancel, which take no body or an empty object and relay the
// service's reply.
#pragma once

#include <optional>
#include <string>

#include "app/server/http.h"
#include "core/json_text.h"

namespace tavrin::app::update_api {

// The shared body rule of the three actions: none, or exactly {} declared as
// JSON. Any other body answers 400 {"ok": false, "reason": "invalid_request"}.
std::optional<Response> refused_action_body(const Request& r);

void install_routes(Application& app);

}  // namespace tavrin::app::update_api
