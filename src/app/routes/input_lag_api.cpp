#include "app/routes/input_lag_api.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/json_text.h"
#include "core/module.h"
#include "optimize/input_lag.h"

namespace tavrin::app::input_lag_api {

namespace {

using core::Json;

Response refuse(const std::string& reason) {
  return Response::json(Json{{"ok", false}, {"reason", reason}}, 400);
}

}  // namespace

void install_routes(Application& app) {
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
