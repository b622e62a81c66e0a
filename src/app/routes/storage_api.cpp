#include "app/routes/storage_api.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/server/body_fields.h"
#include "core/json_text.h"
#include "optimize/cleaning.h"
#include "optimize/storage_scan.h"

namespace tavrin::app::storage_api {

namespace {

using core::Json;
namespace scan = optimize::storage_scan;

Response refuse(int status, const std::string& reason, const std::optional<std::string>& message = {}) {
  Json out{{"ok", false}, {"reason", reason}};
  if (message) out["message"] = *message;
  return Response::json(out, status);
}

// The body as JSON, or nullopt when it is absent or no JSON text.
std::optional<Json> parsed(const Request& request) {
  Json body;
  if (!core::parse_json(request.body, body).ok) return std::nullopt;
  return body;
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/storage/overview", [](Request&) { return Response::json(scan::overview()); });

  app.post("/api/storage/scan/start", [](Request& request) {
    const auto body = parsed(request);
    if (!body || !body->is_object()) return refuse(400, "bad_body");
    auto it = body->find("path");
    const scan::Answer r = scan::start(it != body->end() ? *it : Json(nullptr));
    if (r.ok) return Response::json(Json{{"ok", true}, {"result", r.message}});
    if (r.message == "busy")
      return refuse(409, "busy", "A scan is already running \u2014 cancel it or wait for it to finish.");
    return refuse(400, "bad_path", r.message);
  });

  app.get("/api/storage/scan/progress", [](Request&) { return Response::json(scan::progress()); });

  app.post(
      "/api/storage/scan/cancel",
      [](Request&) {
        const scan::Answer r = scan::cancel();
        if (r.ok) return Response::json(Json{{"ok", true}, {"result", r.message}});
        return refuse(409, "no_scan_running", "No scan is running.");
      },
      RouteOptions{.body = BodyRule::none});

  app.get("/api/storage/scan/results", [](Request&) { return Response::json(scan::results()); });

  // The only deletion of the panel: the cleaning module cleans its own temp
  // folders and refuses every other entry with a line of its own.
  app.post("/api/storage/temp-cache/apply", [](Request& request) {
    // An absent body cleans every allowed folder; one that is not an object of
    // `paths` cleans nothing.
    const ObjectBody read = object_body(request.body);
    if (read.refused()) return refuse(400, "bad_body");
    if (auto unknown = unknown_fields(read.value, {"paths"})) return refuse(400, *unknown);
    const Json& body = read.value;
    std::optional<Json> paths;
    if (auto it = body.find("paths"); it != body.end()) {
      if (!it->is_array()) return refuse(400, "bad_paths");
      paths = *it;
    }
    const optimize::cleaning::TempCacheResult r = optimize::cleaning::clean_temp_cache(paths);
    return Response::json(Json{{"ok", r.ok}, {"lines", r.lines}, {"freed_bytes", r.bytes}});
  });

  app.post("/api/storage/explorer/start", [](Request& request) {
    const auto body = parsed(request);
    if (!body || !body->is_object()) return refuse(400, "bad_body");
    auto it = body->find("path");
    if (it == body->end() || !it->is_string()) return refuse(400, "bad_body");
    const scan::Answer r = scan::open_in_explorer(*it);
    return Response::json(Json{{"ok", r.ok}, {"message", r.message}}, r.ok ? 200 : 400);
  });
}

}  // namespace tavrin::app::storage_api
