// The background-app protection panel and the input panel's per-row revert.
//
//   GET  /api/protection/apps     the panel's running applications, 200
//   GET  /api/protection/presets  the recommended protections, 200
//   POST /api/protection/set      {"name", "protected"} -> {"ok": true,
//                                 "result" ("created"/"updated"), "name"
//                                 (trimmed), "protected"}; refusals answer
//                                 {"ok": false, "reason"}: "bad_body",
//                                 "unknown_fields", "bad_name:not_a_string",
//                                 "protected_not_bool" and the panel's policy
//                                 refusals with 400, its transient ones (the
//                                 store unreadable or not saved, the check
//                                 unavailable) with 503
//
// The input panel's per-row revert, the one thing the generic module routes
// cannot express for the input module:
//
//   POST /api/input/restore  {"items": [row ids]} -> {"ok", "message"} of the
//                            input module's restore of those rows
//
// Refusals answer 400 {"ok": false, "reason"} before anything is read or
// written: "bad_body" (not a JSON object), "unknown_fields" (a key besides
// items), "items_not_a_list_of_ids" (not a non-empty list of texts) and
// "unknown_row_ids:<ids, sorted, joined by ','>". Reverting the whole panel
// stays with POST /api/module/input/restore. The control plane admits each
// request (session, Origin, CSRF header) before it gets here.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::input_lag_api {

// The routes keep one input module instance of their own, made here.
void install_routes(Application& app);

}  // namespace tavrin::app::input_lag_api
