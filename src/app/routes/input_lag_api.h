// Requested memory preparation, the background-app protection panel and the
// input panel's per-row revert.
//
//   GET  /api/memory/preparation/status        the runtime's status, 200
//   GET  /api/memory/preparation/applications  the selection view, 200
//   POST /api/memory/preparation/request       {} -> the runtime's answer, 200
//   POST /api/memory/preparation/cancel        {} -> the status, 200
//   POST /api/memory/preparation/enabled       {"enabled": bool} -> 200
//   POST /api/memory/preparation/approval      {"path", "approved": bool} -> 200
//
// Every answer of the runtime is 200 whatever its `ok`; a malformed body
// answers 400 {"ok": false, "reason"} and starts nothing: "A JSON object is
// required.", "Preparation does not accept targets or measurement data." (a
// request or cancel body with any key), "enabled must be true or false.",
// "Choose an application path and approval." and "Choose an ordinary local
// executable path." (not a canonical local ".exe" path).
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

#include <optional>
#include <string>

#include "app/server/http.h"
#include "core/json_text.h"

namespace tavrin::app::input_lag_api {

// The approval body's shape: exactly a text `path` and a real boolean `approved`.
bool approval_shape_ok(const core::Json& body);
// The canonical path of a well-shaped approval body; nullopt for any other body.
std::optional<std::string> approval_path(const core::Json& body);

// Whether the application is busy with something memory preparation must not
// disturb: closing or measuring, a benchmark holding the slot, the recovery
// coordinator lock held, or a review of owned process changes that is not
// clean. Any error answers true.
bool runtime_busy() noexcept;

// The memory preparation routes use the process's runtime; the input routes
// keep one input module instance of their own, made here.
void install_routes(Application& app);

}  // namespace tavrin::app::input_lag_api
