// Internal to the sim backend: the service manager's database in the state
// file "services". The start type is not kept here: it is the service's
// registry value Services\<name>\Start (the "start" field only remembers the
// last type the manager set, for a Start value that was deleted or damaged).
//
// Document: {"schema": 1, "manager_error": 0, "services": {"<FOLDED NAME>": service}}
// service:  {"name", "display_name", "type", "error_control", "image_path", "object_name",
//            "depends": [...], "accepts_stop", "accepts_pause", "boot_state": "running"|"stopped",
//            "state": n, "target": n, "since_ns": n, "due_ns": n, "hang": bool,
//            "start_delay_ms", "stop_delay_ms", "deny": mask, "admin_rights", "user_rights",
//            "start": n, "pid": n, "security": descriptor, "sid_type": n, "deleted": bool,
//            "handles": n}
// A service made by CreateServiceW carries its descriptor ("security") and is
// checked against it; the profile's services keep "admin_rights"/"user_rights".
// "handles" counts the open handles of every process on the root to a created
// service; one "deleted" goes once it is stopped and that count is 0 (a
// profile's service marked for deletion goes at its next look-up once stopped).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim_context.h"

namespace tavrin::platform::sim::svcstore {

using json = nlohmann::json;

// The monotonic time pending states are measured on (nanoseconds).
std::int64_t now_ns();

// Runs `fn` on the services document under its lock, seeding it from the
// profile the first time; pending states that are due have settled before `fn`
// sees them. Written back when `fn` answers true (or something settled).
bool with_doc(const SimContext& ctx, const std::function<bool(json&)>& fn);

// The service entry of `name` (case-insensitive), or nullptr.
json* find(json& doc, const std::string& name);

// Moves `s` into `state`; a pending state gets its deadline from the delays.
void enter(json& s, std::uint32_t state, std::int64_t now);

// The start type: the registry's Start value, else the last one the manager set.
std::uint32_t start_type(const SimContext& ctx, const json& s);

// Boot states: what each service is right after a restart.
void restart(const SimContext& ctx, json& doc);

}  // namespace tavrin::platform::sim::svcstore
