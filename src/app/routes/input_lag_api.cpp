/*
 * Turns HTTP requests into calls on the memory preparation runtime, the protection panel and the
 * input module, checking a POST body's shape before the call it leads to. install_routes registers
 * the whole set, beginning with the preparation routes. The approval handler leans on two exported
 * checks: approval_path yields the path, and approval_shape_ok then picks the wording of a
 * refusal. runtime_busy stands apart from the routes and counts an error as busy.
 */
#include "app/routes/input_lag_api.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "app/flows/bench_slot.h"
#include "app/runtime_shutdown.h"
#include "core/json_text.h"
#include "core/measure_state.h"
#include "core/module.h"
#include "core/text.h"
#include "observe/anticheat.h"
#include "optimize/input_lag.h"
#include "process/memory_preparation_runtime.h"
#include "process/memory_workflow.h"
#include "process/process_control_service.h"
#include "process/process_recovery.h"
#include "process/protection_panel.h"
#include "protect/recovery_catalog.h"
#include "protect/restart_setup_runtime.h"

namespace tavrin::app::input_lag_api {

namespace {

using core::Json;

constexpr const char* kObjectRequired = "A JSON object is required.";

Response refuse(const std::string& reason) {
  return Response::json(Json{{"ok", false}, {"reason", reason}}, 400);
}

// POST /api/protection/set: exactly `name` (a string) and `protected` (a real
// boolean); the panel's refusals are 503 when they are transient, else 400.
Response set_protection(Request& request) {
  const Json body = lenient_json_body(request.body);
  if (!body.is_object()) return refuse("bad_body");
  // Keys are checked before types, so a body with an extra key answers "unknown_fields" even when
  // its name is also missing.
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() != "name" && it.key() != "protected") return refuse("unknown_fields");
  if (!body.contains("name") || !body["name"].is_string()) return refuse("bad_name:not_a_string");
  if (!body.contains("protected") || !body["protected"].is_boolean()) return refuse("protected_not_bool");
  const process::protection_panel::SetResult r =
      process::protection_panel::set_protection(body["name"], body["protected"]);
  if (!r.ok) return Response::json(Json{{"ok", false}, {"reason", r.text()}}, r.transient() ? 503 : 400);
  // The panel was given the name as sent; only this answer carries it trimmed.
  return Response::json(Json{{"ok", true},
                             {"result", r.text()},
                             {"name", core::text::trim(body["name"].get<std::string>())},
                             {"protected", body["protected"]}});
}

namespace mpr = process::memory_preparation_runtime;

Response prep_refuse(const std::string& reason) {
  return Response::json(Json{{"ok", false}, {"reason", reason}}, 400);
}

// The memory preparation routes' POST body: an object or nothing.
std::optional<Json> preparation_body(const Request& request) {
  Json body = lenient_json_body(request.body);
  if (!body.is_object()) return std::nullopt;
  return body;
}

void install_memory_preparation(Application& app) {
  app.get("/api/memory/preparation/status", [](Request&) { return Response::json(mpr::status()); });
  app.get("/api/memory/preparation/applications",
          [](Request&) { return Response::json(mpr::available_applications()); });
  // Only an empty object starts or stops a preparation: the client never
  // names a target, a pid, a reading or a game phase.
  const auto empty_only = [](Json (*operation)()) {
    // The handler outlives this factory call, so it keeps its own copy of the function pointer.
    // Because the parameter is a plain pointer, the lambdas passed in must capture nothing.
    return [operation](Request& request) {
      const std::optional<Json> body = preparation_body(request);
      if (!body) return prep_refuse(kObjectRequired);
      if (!body->empty()) return prep_refuse("Preparation does not accept targets or measurement data.");
      return Response::json(operation());
    };
  };
  app.post("/api/memory/preparation/request", empty_only([] { return mpr::request_preparation(); }));
  app.post("/api/memory/preparation/cancel", empty_only([] { return mpr::cancel(); }));
  app.post("/api/memory/preparation/enabled", [](Request& request) {
    const std::optional<Json> body = preparation_body(request);
    if (!body) return prep_refuse(kObjectRequired);
    // One key in total plus the presence of "enabled" rules out any other key. The presence test
    // must come before the lookup, since indexing a const Json with an absent key is undefined.
    // {"enabled": 1} is refused, as an integer is not a boolean.
    if (body->size() != 1 || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
      return prep_refuse("enabled must be true or false.");
    return Response::json(mpr::set_enabled((*body)["enabled"]));
  });
  app.post("/api/memory/preparation/approval", [](Request& request) {
    const std::optional<Json> body = preparation_body(request);
    if (!body) return prep_refuse(kObjectRequired);
    const std::optional<std::string> path = approval_path(*body);
    if (!path) {
      // approval_path answers nullopt both for a bad shape and for a bad path, so the shape is
      // asked again to choose the sentence.
      if (approval_shape_ok(*body)) return prep_refuse("Choose an ordinary local executable path.");
      return prep_refuse("Choose an application path and approval.");
    }
    // A path in hand means the shape check passed, so "approved" is present and boolean here.
    return Response::json(mpr::approve_application(*path, (*body)["approved"]));
  });
}

}  // namespace

bool approval_shape_ok(const Json& body) {
  // The order matters: each presence test guards the lookup after it. Two keys in total, both
  // named, leave no room for a third.
  return body.is_object() && body.size() == 2 && body.contains("path") && body["path"].is_string() &&
         body.contains("approved") && body["approved"].is_boolean();
}

std::optional<std::string> approval_path(const Json& body) {
  if (!approval_shape_ok(body)) return std::nullopt;
  try {
    // Only WorkflowError becomes nullopt; any other exception leaves this function.
    return process::memory_workflow::canonical_path(body["path"]);
  } catch (const process::memory_workflow::WorkflowError&) {
    return std::nullopt;
  }
}

bool runtime_busy() noexcept {
  // The function is noexcept, so an exception escaping it would end the process; the catch-all
  // turns one into "busy" instead.
  try {
    if (is_closing() || core::measure_state::active()) return true;
    if (bench_slot::slot_active()) return true;
    if (measurement_run_active()) return true;
    if (protect::restart_setup_runtime::running()) return true;
    {
      // Tries the lock rather than waiting for it. The inner braces end the guard before the
      // recovery review is read.
      core::TryLockGuard coordinator(protect::recovery_catalog::LOCK);
      if (!coordinator.owns_lock()) return true;
    }
    const auto review = process::process_control::recovery_review().status();
    // Idle needs a successful review with a known count of zero: a failed review, an absent count
    // or 2 remaining all answer true.
    return !(review.ok && review.remaining && *review.remaining == 0);
  } catch (...) {
    return true;
  }
}

void install_routes(Application& app) {
  install_memory_preparation(app);
  // Beside each app: the anti-cheat product the title catalogue names for it
  // (null for none), so the page offers no pause or close it would refuse.
  app.get("/api/protection/apps", [](Request&) {
    Json listed = process::protection_panel::list_apps();
    if (listed.contains("apps") && listed["apps"].is_array())
      for (Json& entry : listed["apps"]) {
        // An entry without a text name stays in the list but gets no anticheat_product.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        const auto [is_protected, why] = observe::known_title_protection(entry["name"].get<std::string>());
        const std::string prefix = "known_protected_title:";
        // The prefix must open the reason: "known_protected_title:X" yields "X", while a protected
        // title with another reason yields null.
        entry["anticheat_product"] =
            is_protected && why.rfind(prefix, 0) == 0 ? Json(why.substr(prefix.size())) : Json();
      }
    return Response::json(listed);
  });
  app.get("/api/protection/presets",
          [](Request&) { return Response::json(process::protection_panel::presets()); });
  app.post("/api/protection/set", set_protection);
  // The restore handler copies this pointer, which keeps the module alive after install_routes
  // returns.
  auto module = std::make_shared<optimize::input_lag::InputLagModule>();
  app.post("/api/input/restore", [module](Request& request) {
    const Json body = lenient_json_body(request.body);
    if (!body.is_object()) return refuse("bad_body");
    for (auto it = body.begin(); it != body.end(); ++it)
      if (it.key() != "items") return refuse("unknown_fields");
    // An absent "items" becomes null and so fails the list test below, as an empty list does.
    const Json items = body.contains("items") ? body["items"] : Json(nullptr);
    bool ids = items.is_array() && !items.empty();
    if (ids)
      for (const Json& item : items) ids = ids && item.is_string();
    if (!ids) return refuse("items_not_a_list_of_ids");
    const auto& known = optimize::input_lag::row_ids();
    // The set sorts the ids and drops repeats: with neither known, ["zz", "aa", "zz"] answers
    // "unknown_row_ids:aa,zz".
    std::set<std::string> unknown;
    for (const Json& item : items)
      if (std::find(known.begin(), known.end(), item.get<std::string>()) == known.end())
        unknown.insert(item.get<std::string>());
    if (!unknown.empty()) {
      std::string joined;
      for (const std::string& u : unknown) joined += (joined.empty() ? "" : ",") + u;
      return refuse("unknown_row_ids:" + joined);
    }
    // Taken only once the ids have passed, and held through the restore. If another change has the
    // lock, the request answers 409 at once instead of waiting.
    core::TryLockGuard change(core::module_change_lock(optimize::input_lag::kModuleKey));
    if (!change.owns_lock())
      return Response::json(Json{{"ok", false}, {"message", core::kModuleChangeBusy}}, 409);
    // A restore that reports failure still answers 200, with its outcome in "ok".
    core::StepReport r = module->restore(Json{{"only", items}});
    return Response::json(Json{{"ok", r.ok}, {"message", r.message}});
  });
}

}  // namespace tavrin::app::input_lag_api
