// The elevated diagnostics' routes. While the feature is switched off the
// start, status and result routes answer its switched-off state with 200:
//
//   GET  /api/diagnostics/elevated/requirements     {"ok": true} merged with
//                                                   the requirements record
//   POST /api/diagnostics/elevated/start            {"ok": false, "reason":
//                                                   "admin_diagnostics_disabled",
//                                                   "state": "unavailable", "message"}
//   GET  /api/diagnostics/elevated/<job_id>/status  the same, with the shorter message
//   GET  /api/diagnostics/elevated/<job_id>/result  the same, with the shorter message
#pragma once

#include "app/server/http.h"

namespace tavrin::app::elevated_diagnostics_api {

void install_routes(Application& app);

}  // namespace tavrin::app::elevated_diagnostics_api
