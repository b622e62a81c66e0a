// The remediation routes of the PC checkup:
//
//   GET  /api/remediation/recommendations        the ordered repair list, the
//                                                checkup fix's offer attached (200)
//   POST /api/remediation/fix/<finding_id>       apply the offered fix (200, its record)
//   POST /api/remediation/fix/<finding_id>/undo  undo a fix the checkup issued (200)
//   POST /api/remediation/repair                 record "I applied this fix" (200, 400, 503)
//   POST /api/remediation/verify                 verify a recorded repair, with a
//                                                fresh benchmark when it applies
//                                                (200, 400, 404, 409, 503)
//   GET  /api/remediation/history                repair records, query finding_id and limit
#pragma once

#include "app/flows/benchmark_verification.h"
#include "app/server/http.h"
#include "diag/checkup_fixes.h"

namespace tavrin::app::remediation_api {

// The running application as the checkup fix asks it: the game mode engine's
// detection and game state, and the application's benchmark-busy probe.
diag::checkup_fixes::Application fix_application();

// `services` measure the verify route's benchmark (the real ones when empty).
void install_routes(Application& app, benchmark_verification::FlowServices services = {});

}  // namespace tavrin::app::remediation_api
