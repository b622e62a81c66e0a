// The PC checkup's read routes: GET /api/diagnose answers the combined
// diagnosis (the scan of the managed settings plus the optimizers present) and
// GET /api/diagnose/tweaks the scan alone. Both only read; the control plane
// admits each request (dashboard session) before it gets here. The family's
// other routes (compatibility, health, readiness, device apps, sharing
// consent) join as their subsystems are built.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::system_api {

void install_routes(Application& app);

}  // namespace tavrin::app::system_api
