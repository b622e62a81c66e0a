/*
 * Translates HTTP requests into calls on the exclusion store and the store's outcomes into status
 * codes. The two editing routes follow one path: parse the body, hand raw JSON values to the
 * store, and on success drop process control's cached protection answers. The reading routes turn
 * the store's or the preflight's result straight into JSON.
 */
#include "app/routes/exclusions_api.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/flows/benchmark_exclusions.h"
#include "app/server/body_fields.h"
#include "core/json_text.h"
#include "process/exclusions.h"
#include "process/process_control.h"

namespace tavrin::app::exclusions_api {

namespace {

namespace exclusions = process::exclusions;
using core::Json;
using exclusions::EditOutcome;

Response refused(int status, const std::string& reason) {
  return Response::json(Json{{"ok", false}, {"reason", reason}}, status);
}

// The body as JSON; null when it is absent or no JSON text.
Json body_of(const Request& request) {
  // Bad JSON and JSON null both end as null, so the callers' is_object() test refuses them, along
  // with arrays and plain values, by one message.
  Json body;
  if (!core::parse_json(request.body, body).ok) return Json();
  return body;
}

int status_of(EditOutcome outcome) {
  switch (outcome) {
    case EditOutcome::store_unreadable:
    case EditOutcome::save_failed:
      return 503;
    case EditOutcome::not_found:
      return 404;
    // Outcomes without their own case count as a bad request, so a new kind of store failure needs
    // a case above to answer 503.
    default:
      return 400;
  }
}

// A field of the body, or `fallback` when it is absent (a null given is kept,
// and refused by the store's checks).
Json field(const Json& body, const char* key, Json fallback) {
  auto it = body.find(key);
  return it != body.end() ? *it : std::move(fallback);
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/exclusions", [](Request&) { return Response::json(Json(exclusions::list_rules())); });

  app.post("/api/exclusions/rule", [](Request& request) {
    const Json body = body_of(request);
    if (!body.is_object()) return refused(400, "JSON object required");
    // A misspelt key is refused instead of being dropped, since its field would otherwise silently
    // take the default below.
    if (auto unknown = unknown_fields(body, {"name", "report_behavior", "resource_behavior", "intervention",
                                             "protect_from_optimization", "provenance"}))
      return refused(400, *unknown);
    exclusions::RuleFields fields;
    // A field left out is sent as its default, not as "leave unchanged": {"name": "a.exe"} asks
    // for include, include, none, false and user, even when a rule for that name already holds
    // other values.
    fields.name = field(body, "name", Json());
    fields.report_behavior = field(body, "report_behavior", "include");
    fields.resource_behavior = field(body, "resource_behavior", "include");
    fields.intervention = field(body, "intervention", "none");
    fields.protect_from_optimization = field(body, "protect_from_optimization", false);
    fields.provenance = field(body, "provenance", "user");
    const exclusions::EditResult edit = exclusions::upsert_rule(fields);
    if (!edit.ok) return refused(status_of(edit.outcome), edit.reason());
    // The new rule applies to the very next admission check.
    process::process_control::invalidate_protection_cache();
    // Read back from the store, so the answer shows the rule as kept there and not as sent; null
    // when the lookup finds none.
    const std::optional<exclusions::ExclusionRule> stored = exclusions::get_rule(fields.name);
    return Response::json(
        Json{{"ok", true}, {"result", edit.reason()}, {"rule", stored ? Json(*stored) : Json(nullptr)}});
  });

  // Any other key of the body is ignored here.
  app.post("/api/exclusions/rule/delete", [](Request& request) {
    const Json body = body_of(request);
    if (!body.is_object()) return refused(400, "JSON object required");
    const exclusions::EditResult edit = exclusions::delete_rule(field(body, "name", Json()));
    if (!edit.ok) return refused(status_of(edit.outcome), edit.reason());
    // Without this, a protection answer cached while the rule existed could outlast it. It runs
    // only after a successful delete, as a refused one changes nothing.
    process::process_control::invalidate_protection_cache();
    return Response::json(Json{{"ok", true}, {"result", edit.reason()}});
  });

  app.get("/api/exclusions/running",
          [](Request&) { return Response::json(Json(exclusions::running_matches())); });

  app.get("/api/benchmark/preflight",
          [](Request&) { return Response::json(Json(benchmark_exclusions::exclusion_preflight())); });
}

}  // namespace tavrin::app::exclusions_api
