// The sentinel's routes: thin relays over the sentinel engine, which change
// only its own bookkeeping (the alert feed and the baseline) or restart its
// watcher; none writes a system setting.
//
//   GET  /api/sentinel/status        {"ok": true, ...the engine's status}
//   GET  /api/sentinel/alerts        {"ok": true, "alerts": newest first, "unacked"}
//   GET  /api/sentinel/baseline      {"ok": true, ...the baseline view (no values)}
//   POST /api/sentinel/alerts/ack    {"id": an alert id or "all"}: 200, 400 bad_id, 404 not_found,
//                                    503 when the feed cannot be read or saved
//   POST /api/sentinel/rebaseline    the capture's record: 200, 503 when refused
//   POST /api/sentinel/retry         200 started or already watching; 409 outside sentinel mode or
//                                    when the engine did not start
#pragma once

#include "app/server/http.h"

namespace tavrin::protect::sentinel {
class SentinelEngine;
}

namespace tavrin::app::sentinel_api {

inline constexpr const char* kBadAckId =
    "`id` must be an alert id (integer) or the string 'all' \u2014 nothing was acknowledged.";
inline constexpr const char* kSelectSentinelFirst = "Select Sentinel mode before retrying monitoring.";

void install_routes(Application& app, protect::sentinel::SentinelEngine& engine);

}  // namespace tavrin::app::sentinel_api
