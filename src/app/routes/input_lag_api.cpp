#include "app/routes/input_lag_api.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/json_text.h"
#include "core/module.h"
#include "core/text.h"
#include "optimize/input_lag.h"
#include "process/protection_panel.h"

namespace tavrin::app::input_lag_api {

namespace {

using core::Json;

Response refuse(const std::string& reason) {
  return Response::json(Json{{"ok", false}, {"reason", reason}}, 400);
}

// POST /api/protection/set: exactly `name` (a string) and `protected` (a real
// boolean); the panel's refusals are 503 when they are transient, else 400.
Response set_protection(Request& request) {
  Json body;
  if (!core::parse_json(request.body, body).ok) body = nullptr;  // read leniently: unparsed is absent
  if (!body.is_object()) return refuse("bad_body");
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() != "name" && it.key() != "protected") return refuse("unknown_fields");
  if (!body.contains("name") || !body["name"].is_string()) return refuse("bad_name:not_a_string");
  if (!body.contains("protected") || !body["protected"].is_boolean()) return refuse("protected_not_bool");
  const process::protection_panel::SetResult r =
      process::protection_panel::set_protection(body["name"], body["protected"]);
  if (!r.ok) return Response::json(Json{{"ok", false}, {"reason", r.text()}}, r.transient() ? 503 : 400);
  return Response::json(Json{{"ok", true},
                             {"result", r.text()},
                             {"name", core::text::trim(body["name"].get<std::string>())},
                             {"protected", body["protected"]}});
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/protection/apps",
          [](Request&) { return Response::json(process::protection_panel::list_apps()); });
  app.get("/api/protection/presets",
          [](Request&) { return Response::json(process::protection_panel::presets()); });
  app.post("/api/protection/set", set_protection);
  auto module = std::make_shared<optimize::input_lag::InputLagModule>();
  app.post("/api/input/restore", [module](Request& request) {
    Json body;
    if (!core::parse_json(request.body, body).ok) body = nullptr;  // read leniently: unparsed is absent
    if (!body.is_object()) return refuse("bad_body");
    for (auto it = body.begin(); it != body.end(); ++it)
      if (it.key() != "items") return refuse("unknown_fields");
    const Json items = body.contains("items") ? body["items"] : Json(nullptr);
    bool ids = items.is_array() && !items.empty();
    if (ids)
      for (const Json& item : items) ids = ids && item.is_string();
    if (!ids) return refuse("items_not_a_list_of_ids");
    const auto& known = optimize::input_lag::row_ids();
    std::set<std::string> unknown;
    for (const Json& item : items)
      if (std::find(known.begin(), known.end(), item.get<std::string>()) == known.end())
        unknown.insert(item.get<std::string>());
    if (!unknown.empty()) {
      std::string joined;
      for (const std::string& u : unknown) joined += (joined.empty() ? "" : ",") + u;
      return refuse("unknown_row_ids:" + joined);
    }
    core::TryLockGuard change(core::module_change_lock(optimize::input_lag::kModuleKey));
    if (!change.owns_lock())
      return Response::json(Json{{"ok", false}, {"message", core::kModuleChangeBusy}}, 409);
    core::StepReport r = module->restore(Json{{"only", items}});
    return Response::json(Json{{"ok", r.ok}, {"message", r.message}});
  });
}

}  // namespace tavrin::app::input_lag_api
