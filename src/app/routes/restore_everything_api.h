// The routes of restore everything (its preview and its run) and of the
// recovery choices. The restore
// engine makes every decision; these routes read the body strictly, call it
// once and relay its answer.
//
//   POST /api/recovery/restore-everything/preview  {"include_autostart": optional
//        true or false}; 200 with the dry run's result (nothing changed, no
//        report saved)
//   POST /api/recovery/restore-everything  {"confirm": true, "include_autostart":
//        optional true or false}; 200 with the result whatever its "ok", after
//        saving the report (a failure to save is ignored); 400 "confirm_required"
//        without "confirm" true
//
//   GET  /api/recovery/restore-choices  200 with the recovery choices' listing
//        whatever its state
//   POST /api/recovery/restore-choice/keep-current and
//   POST /api/recovery/restore-choice/put-back-original  {"target": a choice
//        target, "current": its 64-digit token, "confirm": true}; 200 when the
//        choice was carried out, 409 with its result when it was refused or
//        waits; 400 "confirm_required" without "confirm" true
//   POST /api/optimize/smart/undo  {"dry_run": optional true or false}; 409
//        "waiting" while Smart Optimize runs, 200 "nothing_to_restore" after
//        a run that kept nothing, else 200 with the undo's result, which a
//        real undo hands to Smart Optimize to keep with its run
//
// Any other body answers 400 "bad_body": nothing is coerced, so "true" is not
// true. The mutating routes are POST, so the application's request admission
// guards them.
#pragma once

#include <optional>

#include "app/server/http.h"
#include "protect/restore_everything.h"

namespace tavrin::app::restore_everything_api {

// The start-with-Windows task and consent, as restore everything reaches them.
protect::restore_everything::AutostartAdapter autostart_adapter();
// The running application's benchmark slot, when there is one.
std::optional<protect::restore_everything::ApplicationAdapter> application_adapter();

void install_routes(Application& app);

}  // namespace tavrin::app::restore_everything_api
