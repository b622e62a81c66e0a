/*
 * Maps the elevated diagnostics jobs onto HTTP. Each job handler first checks the feature switch,
 * then passes the request to the diagnostics module and derives the status code from the "reason"
 * text in its answer. The answer itself goes out unchanged, so new reason texts must be matched
 * here to get anything but the handler's default code.
 */
#include "app/routes/elevated_diagnostics_api.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/server/body_fields.h"
#include "diag/admin_diagnostics.h"

namespace tavrin::app::elevated_diagnostics_api {

namespace {

using core::Json;
namespace ad = diag::admin_diagnostics;

Response switched_off(std::string_view message) {
  return Response::json(Json{
      {"ok", false}, {"reason", ad::DISABLED_REASON}, {"state", ad::DISABLED_STATE}, {"message", message}});
}

Response bad_body(const std::string& message) {
  return Response::json(Json{{"ok", false}, {"message", message}}, 400);
}

// The answer's reason; "" when it has none (a running job's reason is null).
std::string reason_of(const Json& answer) {
  // A missing, null or non-string reason becomes "", which matches none of the comparisons below.
  auto it = answer.find("reason");
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response start(Request& request) {
  // The switch is tested before the body is read, so even a malformed body gets the switched-off
  // answer while the feature is off.
  if (!ad::enabled()) return switched_off(ad::DISABLED_START_MESSAGE);
  const ObjectBody body = object_body(request.body);
  if (body.refused()) return bad_body("JSON object required");
  if (auto unknown = unknown_fields(body.value, {"check_ids"})) return bad_body(*unknown);
  // An absent check_ids reaches start_job as null.
  const Json answer = ad::start_job(body.value.value("check_ids", Json()));
  const std::string reason = reason_of(answer);
  int status = 200;
  if (reason == "job_already_running") status = 409;
  // rfind with position 0 matches only at the start, so "unknown_check_id:abc" gives 400 whatever
  // id follows the colon. Reasons not named here keep 200.
  if (reason == "bad_check_ids" || reason.rfind("unknown_check_id:", 0) == 0) status = 400;
  return Response::json(answer, status);
}

bool not_found(const std::string& reason) { return reason == "unknown_job" || reason == "bad_job_id"; }

Response status(Request& request) {
  if (!ad::enabled()) return switched_off(ad::DISABLED_JOB_MESSAGE);
  const Json answer = ad::job_status(request.param("job_id"));
  return Response::json(answer, not_found(reason_of(answer)) ? 404 : 200);
}

Response result(Request& request) {
  if (!ad::enabled()) return switched_off(ad::DISABLED_JOB_MESSAGE);
  const Json answer = ad::fetch_result(request.param("job_id"));
  if (answer.value("ok", false)) return Response::json(answer);
  // A failed answer for a job that was found is a 409, whereas the status route reports such an
  // answer with 200.
  return Response::json(answer, not_found(reason_of(answer)) ? 404 : 409);
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/diagnostics/elevated/requirements", [](Request&) {
    Json out = Json{{"ok", true}};
    // update() overwrites equal keys, so an "ok" in the requirements record would replace the true
    // set above.
    out.update(ad::elevation_requirements());
    return Response::json(out);
  });
  app.post("/api/diagnostics/elevated/start", start);
  app.get("/api/diagnostics/elevated/<job_id>/status", status);
  app.get("/api/diagnostics/elevated/<job_id>/result", result);
}

}  // namespace tavrin::app::elevated_diagnostics_api
