// The PC checkup's routes: GET /api/system/compat answers the machine's
// compatibility report (its `sensors_ok` from the live CPU temperature
// reading); GET /api/diagnose answers the combined diagnosis
// (the scan of the managed settings plus the optimizers present) and GET
// /api/diagnose/tweaks the scan alone; GET /api/tweaks/active which managed
// settings are in their optimized state right now; the switch of Windows' automatic
// download of device makers' apps:
//
//   GET  /api/device-apps           the switch's status; a failing read answers 200
//                                   {"ok": false, "state": "unreadable", "message"}
//   POST /api/device-apps/turn-off  exactly {"confirm": true}, else 400
//                                   "confirmation_required"; 403 "not_admitted" while new
//                                   changes are withdrawn; else the switch's answer
//   POST /api/device-apps/restore   the switch turned back on (the body is not read;
//                                   restore stays available when new changes are not)
//   POST /api/memory/purge-standby  the standby list purged (the body is not read):
//                                   200 {"ok", "message"} whether it succeeded or not
//
// The control plane admits each request (dashboard session; for a POST the
// local Origin and the CSRF header) before it gets here. The sharing consent
// is served beside the automation consent (consent_api). The health ring and
// the readiness score:
//
//   GET  /api/system/health         the health report (the readiness model's score)
//   GET  /api/readiness             the readiness report with the game mode engine's
//                                   capture policy and game and the display's current
//                                   refresh rate; never runs a benchmark
//   POST /api/readiness/measure     {"runs": n} (lenient, default 1, clamped to 1..3):
//                                   the passes with the benchmark slot held exclusively
//                                   ("readiness_measure"); the slot's busy answers
#pragma once

#include <functional>

#include "app/server/http.h"

namespace tavrin::app::system_api {

// `device_apps_status` answers the switch's status; empty: the switch's own.
void install_routes(Application& app, std::function<core::Json()> device_apps_status = {});

}  // namespace tavrin::app::system_api
