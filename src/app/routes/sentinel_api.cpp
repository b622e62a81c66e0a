#include "app/routes/sentinel_api.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/mode_manager.h"
#include "protect/sentinel.h"

namespace tavrin::app::sentinel_api {

namespace {

using core::Json;
namespace sentinel = protect::sentinel;

// `record` with "ok" first, as the routes answer it.
Json ok_merged(const Json& record) {
  Json out{{"ok", true}};
  for (auto it = record.begin(); it != record.end(); ++it)
    if (it.key() != "ok") out[it.key()] = it.value();
  return out;
}

// A refusal of the acknowledgement: the identifier's own faults are the
// caller's, anything else is a store that could not be read or saved.
int ack_status(const Json& answer) {
  if (answer.value("ok", false)) return 200;
  const std::string reason = answer.value("reason", std::string());
  if (reason == "not_found") return 404;
  if (reason == "bad_id") return 400;
  return 503;
}

bool is_ack_id(const Json* id) {
  if (!id) return false;
  if (id->is_string()) return *id == "all";
  return id->is_number_integer();
}

}  // namespace

void install_routes(Application& app, sentinel::SentinelEngine& engine) {
  app.get("/api/sentinel/status", [&engine](Request&) { return Response::json(ok_merged(engine.status())); });

  app.get("/api/sentinel/alerts", [&engine](Request&) {
    Json alerts = engine.alerts();
    std::size_t unacked = 0;
    for (const Json& a : alerts)
      if (!a.value("acked", false)) ++unacked;
    return Response::json(Json{{"ok", true}, {"alerts", std::move(alerts)}, {"unacked", unacked}});
  });

  app.get("/api/sentinel/baseline",
          [&engine](Request&) { return Response::json(ok_merged(engine.baseline_view())); });

  app.post("/api/sentinel/alerts/ack", [&engine](Request& request) {
    const Json body = lenient_json_body(request.body);
    const Json* id = nullptr;
    if (body.is_object()) {
      auto it = body.find("id");
      if (it != body.end()) id = &*it;
    }
    if (!is_ack_id(id)) return Response::json(Json{{"ok", false}, {"message", kBadAckId}}, 400);
    Json answer = engine.ack(*id);
    const int status = ack_status(answer);
    return Response::json(std::move(answer), status);
  });

  app.post("/api/sentinel/rebaseline", [&engine](Request&) {
    Json answer = engine.rebaseline();
    const int status = answer.value("ok", false) ? 200 : 503;
    return Response::json(std::move(answer), status);
  });

  app.post("/api/sentinel/retry", [&engine](Request&) {
    if (core::mode_manager::mode() != "sentinel" || core::mode_manager::store_problem())
      return Response::json(Json{{"ok", false}, {"message", kSelectSentinelFirst}}, 409);
    const sentinel::Answer started = engine.start();
    return Response::json(Json{{"ok", started.ok}, {"message", started.message}}, started.ok ? 200 : 409);
  });
}

}  // namespace tavrin::app::sentinel_api
