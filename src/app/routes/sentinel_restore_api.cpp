#include "app/routes/sentinel_restore_api.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protect/sentinel_restore.h"

namespace tavrin::app::sentinel_restore_api {

namespace {

using core::Json;

Response bad_request(const char* message) {
  return Response::json(Json{{"ok", false}, {"reason", "bad_request"}, {"message", message}}, 400);
}

// A refusal of the configuration: the request's own faults are the caller's,
// anything else is a store that could not be read or saved.
int config_status(const Json& answer) {
  if (answer.value("ok", false)) return 200;
  const std::string reason = answer.value("reason", std::string());
  if (reason == "bad_request" || reason == "unknown_setting") return 400;
  return 503;
}

std::optional<Json> present(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  return *it;
}

bool text_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& e : v)
    if (!e.is_string()) return false;
  return true;
}

}  // namespace

void install_routes(Application& app, protect::sentinel_restore::SentinelRestorer& restorer) {
  app.post("/api/sentinel/restore/config", [&restorer](Request& request) {
    const Json body = lenient_json_body(request.body);
    if (!body.is_object()) return bad_request(kNotAnObject);
    const std::optional<Json> enabled = present(body, "enabled");
    const std::optional<Json> exclusions = present(body, "exclusions");
    if (!enabled && !exclusions) return bad_request(kNothingToChange);
    if (enabled && !enabled->is_boolean()) return bad_request(kBadEnabled);
    if (exclusions && !text_list(*exclusions)) return bad_request(kBadExclusions);
    Json answer = restorer.set_config(enabled, exclusions);
    const int status = config_status(answer);
    return Response::json(std::move(answer), status);
  });
}

}  // namespace tavrin::app::sentinel_restore_api
