// The player's two answers from the dashboard's settings: the automation
// consent (what the system may do on its own, part by part) and the choice on
// sharing results.
//
//   GET  /api/automation/consent  the automation status: the consent's status
//                                 record with "available" (one {"available",
//                                 "reason"} per part), "prompt" (ask the player
//                                 now) and "start_with_windows_now" (whether the
//                                 logon task is registered; null when unknown)
//   POST /api/automation/consent  {"parts": {part: true or false}, "offered":
//                                 optional list of parts}; 400 {"ok": false,
//                                 "message": "Send parts as true or false
//                                 values."} for any other body; 409 with the
//                                 status when a part turned on is not available
//                                 here (nothing saved); 500 with the status when
//                                 the answer cannot be saved; else 200 with the
//                                 status, "ok" true and "startup" (the logon
//                                 task's {"ok", "message"} when start_with_windows
//                                 was given, else null)
//   GET  /api/startup/admin/status the logon task's state
//   POST /api/startup/admin       {"enabled": true or false} (other keys ignored), else
//                                 400 "enabled must be true or false"; registers or
//                                 removes the logon task and, when that worked, records
//                                 the start_with_windows part: {"ok", "enabled", "message"}
//   GET  /api/consent             {"state", "granted", "available", "message"}
//   POST /api/consent             {"granted": true or false}; 400 "granted must be
//                                 true or false"; 409 granting while sharing is
//                                 not available (nothing stored); 500 when the
//                                 choice cannot be saved; else {"ok": true, "state"}
//
// Turning a part off stops future automatic changes only; the dashboard
// points the player to the matching restore for earlier ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/server/http.h"
#include "app/startup.h"

namespace tavrin::app::consent_api {

// What the routes ask of the start-with-Windows task; each empty member is
// the program's own (app/startup).
struct AutostartHooks {
  // (available, reason) of the system's own logon task here.
  std::function<std::pair<bool, std::optional<std::string>>()> availability;
  // Registers (true) or removes (false) the logon task.
  std::function<startup::Outcome(bool)> set_enabled;
  std::function<startup::AutostartStatus()> status;
};

// (false, reason) when a part of the logon task's launch target lies in a
// folder that administrators alone cannot control, or that cannot be
// checked; else (true, nothing).
std::pair<bool, std::optional<std::string>> autostart_availability();

void install_routes(Application& app, AutostartHooks hooks = {});

}  // namespace tavrin::app::consent_api
