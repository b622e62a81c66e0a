#include "app/routes/gpu_api.h"

#include <nlohmann/json.hpp>

#include "app/server/body_fields.h"
#include "observe/hardware_advisor.h"
#include "optimize/vbs_card.h"
#include "process/ifeo_priority.h"
#include "process/x3d_affinity.h"

namespace tavrin::app::gpu_api {

namespace {

core::Json priority_body(Request& req) { return req.json().is_null() ? core::Json::object() : req.json(); }

// The strict reading's own answer to JSON that is no object.
Response not_an_object() {
  const ObjectBody refused{BodyForm::not_object, core::Json()};
  return Response::json(core::Json{{"ok", false}, {"message", refused.reason()}}, 400);
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/hardware/advise",
          [](Request&) { return Response::json(observe::hardware_advisor::advise()); });
  // Holds the request for the card's one-second sampling window.
  app.get("/api/advanced/vbs-card",
          [](Request&) { return Response::json(optimize::advanced::vbs_trade_off()); });
  app.get("/api/cpu/x3d-affinity",
          [](Request&) { return Response::json(process::x3d_affinity::recommend()); });
  app.get("/api/cpu/ifeo-priority",
          [](Request&) { return Response::json(process::ifeo_priority::status()); });
  // The two priority routes read their bodies strictly: JSON with its content
  // type, null counting as an empty object.
  RouteOptions strict;
  strict.strict_json = true;
  app.post(
      "/api/cpu/ifeo-priority/set",
      [](Request& req) {
        const core::Json body = priority_body(req);
        if (!body.is_object()) return not_an_object();
        const core::Json exe = body.value("exe", core::Json(""));
        return Response::json(
            process::ifeo_priority::set_priority(exe.is_string() ? exe.get<std::string>() : std::string(),
                                                 body.value("level", core::Json("high")))
                .to_json());
      },
      strict);
  app.post(
      "/api/cpu/ifeo-priority/clear",
      [](Request& req) {
        const core::Json body = priority_body(req);
        if (!body.is_object()) return not_an_object();
        if (!body.contains("exe") || body["exe"].is_null())
          return Response::json(process::ifeo_priority::clear_all());
        const core::Json& exe = body["exe"];
        return Response::json(
            process::ifeo_priority::clear_priority(exe.is_string() ? exe.get<std::string>() : std::string())
                .to_json());
      },
      strict);
}

}  // namespace tavrin::app::gpu_api
