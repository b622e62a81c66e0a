#include "app/routes/update_api.h"

#include <functional>

#include "update/update_notice.h"
#include "update/updater.h"

namespace tavrin::app::update_api {

namespace updater = update::updater;

namespace {

Response action(const Request& r, const std::function<updater::Reply()>& call) {
  if (auto refused = refused_action_body(r)) return *refused;
  updater::Reply reply = call();
  return Response::json(core::Json(reply), reply.ok ? 200 : 409);
}

}  // namespace

std::optional<Response> refused_action_body(const Request& r) {
  if (r.body.empty()) return std::nullopt;
  core::Json body;
  if (declares_json(r) && core::parse_json(r.body, body).ok && body.is_object() && body.empty()) {
    return std::nullopt;
  }
  return Response::json(core::Json{{"ok", false}, {"reason", "invalid_request"}}, 400);
}

void install_routes(Application& app) {
  app.get("/api/update/status", [](Request&) {
    return Response::json(core::Json(updater::SERVICE.status(update::update_notice::status())));
  });
  app.get("/api/update/progress",
          [](Request&) { return Response::json(core::Json(updater::SERVICE.progress())); });
  app.post("/api/update/start",
           [](Request& r) { return action(r, [] { return updater::SERVICE.start(); }); });
  app.post("/api/update/apply",
           [](Request& r) { return action(r, [] { return updater::SERVICE.apply(); }); });
  app.post("/api/update/cancel",
           [](Request& r) { return action(r, [] { return updater::SERVICE.cancel(); }); });
}

}  // namespace tavrin::app::update_api
