// The graphics-driver routes. So far NVIDIA's Power management mode and the
// driver frame cap:
//
//   GET  /api/gpu/nvidia-settings         the status record of the driver setting
//   POST /api/gpu/nvidia-settings/apply   the apply record (prefer maximum performance)
//   POST /api/gpu/nvidia-settings/revert  the revert record (the recorded prior put back)
//   GET  /api/gpu/frame-cap/status        the frame cap's status record
//   POST /api/gpu/frame-cap/apply         {"fps", "conflict_override", "game_exe"}: the apply record
//   POST /api/gpu/frame-cap/revert        the revert record (the exact prior state put back)
//
// Each answers the subsystem's own record with 200, refusals included ("ok"
// false with a "reason" and, where given, a "message"), so the dashboard
// shows the subsystem's own words. Only the frame-cap apply reads a body:
// leniently (missing or unparsable is {}), its fields strictly (an integer
// fps, a string or null game_exe, no other key: 400), conflict_override set
// only by exactly true; the frame cap re-checks every gate itself. Revert is
// never gated. The driver work serialises its own sessions; the handlers take
// no lock. The AMD and guided-test routes join this family.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::gpu_driver_api {

void install_routes(Application& app);

}  // namespace tavrin::app::gpu_driver_api
