// The graphics-driver routes. So far NVIDIA's Power management mode:
//
//   GET  /api/gpu/nvidia-settings         the status record of the driver setting
//   POST /api/gpu/nvidia-settings/apply   the apply record (prefer maximum performance)
//   POST /api/gpu/nvidia-settings/revert  the revert record (the recorded prior put back)
//
// Each answers the driver settings' own record with 200, refusals included
// ("ok" false with a "reason" and, where given, a "message"), so the dashboard
// shows the subsystem's own words; the POSTs read no body. Revert is never
// gated. The driver work serialises its own sessions; the handlers take no
// lock. The frame-cap, AMD and guided-test routes join this family.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::gpu_driver_api {

void install_routes(Application& app);

}  // namespace tavrin::app::gpu_driver_api
