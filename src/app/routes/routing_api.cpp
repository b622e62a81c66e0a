#include "app/routes/routing_api.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/runtime_shutdown.h"
#include "app/server/body_fields.h"
#include "net/routing_features.h"

namespace tavrin::app::routing_api {

namespace {

using core::Json;
namespace routing = net::routing;

constexpr std::string_view kPrefix = "/api/routing/";
constexpr std::string_view kDisconnect = "/api/routing/disconnect";

// The controller as the quit's preparation sees it.
class ControllerShutdown final : public RoutingShutdown {
 public:
  State prepare_shutdown(double timeout_s) override {
    const routing::RoutingShutdownStatus s = routing::CONTROLLER.prepare_shutdown(timeout_s);
    return State{s.ready, s.prior_recovery_unverified};
  }
};

Response refused(int status, routing::RoutingCode code) {
  return Response::json(Json{{"ok", false}, {"error", routing::routing_code_text(code)}}, status);
}

}  // namespace

void record_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    static ControllerShutdown adapter;
    update_loaded_services([](ShutdownServices& s) { s.routing = &adapter; });
  });
}

void install_routes(Application& app, Hooks hooks) {
  routing::Controller* controller = hooks.controller ? hooks.controller : &routing::CONTROLLER;
  // Only the process-wide controller is the quit's to wait for.
  const auto use = [controller]() -> routing::Controller& {
    if (controller == &routing::CONTROLLER) record_loaded();
    return *controller;
  };
  std::function<bool()> visible =
      hooks.visible ? std::move(hooks.visible) : std::function<bool()>(net::routing_features::visible);

  app.before_request_first([visible](Request& r) -> std::optional<Response> {
    if (!r.path.starts_with(kPrefix) || r.path == kDisconnect) return std::nullopt;
    if (visible()) return std::nullopt;
    return Response::json(Json{{"ok", false}, {"error", "routing_not_available"}}, 404);
  });

  app.get("/api/routing/status", [use](Request&) { return Response::json(use().status().to_json()); });

  app.post(
      "/api/routing/catalog",
      [use](Request&) {
        routing::Controller& c = use();
        try {
          return Response::json(c.refresh_catalog().to_json());
        } catch (const routing::RoutingError& e) {
          Json body{{"ok", false}, {"error", routing::routing_code_text(e.code())}};
          const Json status = c.status().to_json();
          for (const auto& [key, value] : status.items()) body[key] = value;
          return Response::json(body, 503);
        }
      },
      RouteOptions{.body = BodyRule::none});

  app.post("/api/routing/connect", [use](Request& r) {
    const ObjectBody body = object_body(r.body);
    if (body.form != BodyForm::object || body.value.size() != 1 || !body.value.contains("location_id"))
      return Response::json(Json{{"ok", false}, {"error", "invalid_request"}}, 400);
    try {
      return Response::json(use().connect(body.value["location_id"]).to_json(), 202);
    } catch (const routing::RoutingError& e) {
      return refused(409, e.code());
    }
  });

  app.post(
      "/api/routing/disconnect",
      [use](Request&) { return Response::json(use().disconnect().to_json(), 202); },
      RouteOptions{.body = BodyRule::none});
}

}  // namespace tavrin::app::routing_api
