// The session-report routes: GET /api/session-reports (the summary rows newest
// first, the unseen count and the store's problem), GET
// /api/session-reports/<rid> (one stored report; a missing one is told apart
// into store trouble, 503, and a true absence, 404), POST
// /api/session-reports/<rid>/seen and /api/session-reports/seen-all (also
// /api/session-reports/all/seen), which mark reports seen.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::session_report_api {

void install_routes(Application& app);

}  // namespace tavrin::app::session_report_api
