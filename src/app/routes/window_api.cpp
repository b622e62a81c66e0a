#include "app/routes/window_api.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop/desktop_ui.h"
#include "core/json_text.h"

namespace tavrin::app::desktop_ui {

void install_routes(Application& app) {
  app.get("/api/ui/capabilities", [](Request&) {
    core::Json body = capabilities();
    core::Json out{{"ok", true}};
    for (const auto& [k, v] : body.items()) out[k] = v;
    return Response::json(out);
  });
  app.post("/api/ui/window", [](Request& r) {
    core::Json parsed;
    std::optional<core::Json> body;
    if (core::parse_json(r.body, parsed).ok) body = std::move(parsed);
    Answer a = window_action(body);
    return Response::json(a.body, a.status);
  });
}

}  // namespace tavrin::app::desktop_ui
