#include "app/routes/ui_preferences_api.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/settings/ui_preferences.h"
#include "core/json_text.h"

namespace tavrin::app::ui_preferences {

void install_routes(Application& app) {
  app.route({"GET", "POST"}, std::string(API_PATH), [](Request& request) {
    if (request.method == "GET")
      return Response::json(core::Json{{"ok", true}, {"preferences", to_json(snapshot())}});
    core::Json body;
    if (!core::parse_json(request.body, body).ok) body = nullptr;
    UpdateResult r = update(body);
    int status = r.ok ? 200 : r.reason == kInvalid ? 400 : 500;
    return Response::json(to_json(r), status);
  });
}

}  // namespace tavrin::app::ui_preferences
