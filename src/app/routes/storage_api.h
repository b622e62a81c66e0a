// The storage panel's routes under /api/storage: the drive overview, the one
// background folder-size scan (start, progress, cancel, results), the reveal
// of a result row in Explorer and the one deletion the panel offers, the
// audited temp and cache clean. GET reads only; each POST checks its body
// before it calls one operation and maps the refusals: 400 for a wrong
// request, 409 for a scan already running or nothing to cancel, 200 with
// `ok` false for a clean that ran only in part.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::storage_api {

void install_routes(Application& app);

}  // namespace tavrin::app::storage_api
