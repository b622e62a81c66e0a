/*
 * Maps HTTP requests onto the benchmark, capture and session code and renders the outcomes as JSON
 * with a status code. A handler checks the request, calls the flow or store behind it, and an
 * answer helper turns the outcome into a response. The measurement services are resolved once in
 * install_routes and shared read-only by the routes that need them. Whether the benchmark slot is
 * taken is found out by the flows; the code here only reports it.
 */
#include "app/routes/benchmark_api.h"

#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "app/flows/benchmark_run.h"
#include "app/flows/fps_capture.h"
#include "app/flows/fps_capture_gate.h"
#include "app/flows/fps_request.h"
#include "app/runtime_shutdown.h"
#include "app/server/body_fields.h"
#include "app/server/control_plane.h"
#include "capture/benchmark_fps.h"
#include "capture/benchmark_results.h"
#include "capture/benchmark_sessions.h"
#include "capture/benchmark_validation.h"

namespace tavrin::app::benchmark_api {

namespace {

namespace bv = capture::benchmark_validation;
using core::Json;

// The cancel request's answer, rendered from its outcome.
Response cancel_answer(const bench_slot::CancelAnswer& a) {
  switch (a.outcome) {
    case bench_slot::CancelOutcome::no_active_benchmark:
      return Response::json(Json{{"ok", false}, {"reason", "no_active_benchmark"}}, 409);
    case bench_slot::CancelOutcome::not_cancellable:
      return Response::json(
          Json{{"ok", false},
               {"reason", "benchmark_not_cancellable"},
               {"message", "This measurement cannot be cancelled; it finishes on its own."}},
          409);
    case bench_slot::CancelOutcome::cancelled:
      break;
  }
  // Reached only for a cancel that was accepted. The holder may have no session id yet, in which
  // case session_id is null and not left out.
  return Response::json(
      Json{{"ok", true},
           {"session_id", a.session_id ? Json(*a.session_id) : Json()},
           {"message", "The current stage will finish; no further verification rerun will start."}});
}

// Writes an absent id as JSON null, so the key is present in the answer either way.
Json optional_id(const std::optional<std::string>& id) { return id ? Json(*id) : Json(); }

// ---- The benchmark run ----

Response run_answer(const benchmark_run::RunAnswer& a) {
  switch (a.outcome) {
    case benchmark_run::RunOutcome::busy:
      return bench_slot::benchmark_busy_response(a.active_session_id);
    case benchmark_run::RunOutcome::ran:
      break;
  }
  // The stored run is the whole body here; no "ok" is wrapped around it.
  return Response::json(a.run);
}

// ---- The verification configuration ----

Response config_answer() {
  // The settings are merged beside "ok" at the top level, not nested, and are read back from the
  // store, so after a save the client sees what is really in force and not an echo of its request.
  Json body{{"ok", true}};
  const Json config = bv::get_config();
  for (const auto& [key, value] : config.items()) body[key] = value;
  return Response::json(body);
}

// Carries the bounds with each refusal, so a client can correct its value without asking for the
// configuration first.
Response config_refusal(int status, std::string_view reason) {
  return Response::json(Json{{"ok", false},
                             {"reason", reason},
                             {"min_additional_runs", bv::MIN_ADDITIONAL_RUNS},
                             {"max_additional_runs", bv::MAX_ADDITIONAL_RUNS}},
                        status);
}

Response set_config(const Request& request) {
  const ObjectBody read = object_body(request.body);
  if (read.form != BodyForm::object) return config_refusal(400, "JSON object required");
  // A missing key is handed on as null, which leaves the decision on it to set_additional_runs.
  const bv::ConfigAnswer a = bv::set_additional_runs(read.value.value("additional_runs", Json()));
  switch (a.outcome) {
    case bv::ConfigOutcome::saved:
      return config_answer();
    case bv::ConfigOutcome::not_an_integer:
    case bv::ConfigOutcome::out_of_range:
      return config_refusal(400, a.reason());
    case bv::ConfigOutcome::write_failed:
      break;
  }
  // Only a failed save gets here. It answers 500 because the value itself was acceptable, unlike
  // the 400 refusals above.
  return config_refusal(500, a.reason());
}

// ---- Sessions ----

// A query parameter as the request gives it; the store reads what it can of
// it and falls back to its default for the rest.
Json query_or(const Request& request, std::string_view name, int fallback) {
  // A given value stays a string and the fallback is a number: "?limit=20" yields "20", no limit
  // yields 50. The store has to accept both forms.
  const std::optional<std::string> v = request.query_value(name);
  return v ? Json(*v) : Json(fallback);
}

Response session_answer(const std::string& id) {
  const std::optional<Json> session = capture::benchmark_sessions::get_session(id);
  if (!session) return Response::json(Json{{"ok", false}, {"reason", "unknown_session"}}, 404);
  return Response::json(Json{{"ok", true}, {"session", *session}});
}

// ---- FPS ----

Response fps_answer(const fps_capture::FpsAnswer& a) {
  switch (a.outcome) {
    case fps_capture::FpsOutcome::blocked:
      return Response::json(a.body, 409);
    case fps_capture::FpsOutcome::busy:
      // A slot found busy while the application closes is reported as shutting down, so the client
      // does not wait for a benchmark to end and try again.
      if (is_closing()) return shutting_down_response();
      return Response::json(Json{{"ok", false},
                                 {"captured", false},
                                 {"error", "benchmark_active"},
                                 {"active_session_id", optional_id(a.active_session_id)}},
                            409);
    case fps_capture::FpsOutcome::answered:
      break;
  }
  return Response::json(a.body);
}

Response fps_request(const Request& request, const benchmark_verification::FlowServices& services) {
  // Read leniently: a body that is missing or no object counts as {}.
  const ObjectBody read = object_body(request.body);
  const auto parsed = fps_request::parse_fps_request(read.form == BodyForm::object ? read.value : Json());
  // The parser returns either an error text or a complete request, so the std::get below cannot
  // fail once this branch has been passed.
  if (const auto* error = std::get_if<std::string>(&parsed))
    return Response::json(Json{{"ok", false}, {"captured", false}, {"error", *error}}, 400);
  return fps_answer(fps_capture::capture_fps(std::get<fps_request::FpsRequest>(parsed), services));
}

Response fps_available(const Request& request, const benchmark_verification::FlowServices& services) {
  const std::optional<std::string> process = request.query_value("process");
  Json body = services.availability().to_json();
  // The gate is assessed for the named process; without one it receives null and judges the active
  // game instead.
  const fps_capture_gate::CaptureGate gate =
      fps_capture_gate::fps_capture_gate(process ? Json(*process) : Json());
  const Json assessed = gate.to_json();
  // Written over the availability fields, so where both records have the same key the gate's value
  // wins.
  for (const auto& [key, value] : assessed.items()) body[key] = value;
  return Response::json(body);
}

Response fps_reset() {
  const std::optional<std::string> id = capture::benchmark::reset_fps_result();
  if (!id) return Response::json(Json{{"ok", false}, {"reason", "could not persist the reset"}}, 500);
  return Response::json(Json{{"ok", true}, {"result_id", *id}});
}

}  // namespace

void install_routes(Application& app, benchmark_verification::FlowServices given) {
  // The handlers outlive this call, so they share ownership of the resolved services. The const
  // keeps one request from changing what another measures with.
  auto services = std::make_shared<const benchmark_verification::FlowServices>(
      benchmark_verification::resolved(std::move(given)));

  app.get("/api/benchmark/compare", [](Request&) { return Response::json(capture::benchmark::compare()); });
  app.post(
      "/api/benchmark/run",
      [services](Request& request) {
        const Json& body = request.json();
        // The strict reader has parsed it; null counts as an empty object.
        if (!body.is_null() && !body.is_object())
          return Response::json(Json{{"ok", false}, {"message", "The request body must be a JSON object."}},
                                400);
        // Without this check a misspelt key such as {"roles": "after"} would look like a missing
        // role and be run as a baseline.
        if (const auto unknown = unknown_fields(body, {"role"}))
          return Response::json(
              Json{{"ok", false}, {"message", "The benchmark takes only a role: " + *unknown}}, 400);
        const Json role = body.is_object() ? body.value("role", Json()) : Json();
        // Checked before the flow is called, so a refused role starts no measurement.
        if (!benchmark_run::stored_role(role))
          return Response::json(Json{{"ok", false}, {"message", benchmark_run::kRoleRefused}}, 400);
        return run_answer(benchmark_run::run_benchmark_flow(role, *services));
      },
      RouteOptions{.strict_json = true});
  app.post(
      "/api/benchmark/verification/cancel",
      [](Request&) { return cancel_answer(bench_slot::cancel_benchmark()); },
      RouteOptions{.body = BodyRule::none});
  app.get("/api/benchmark/verification/config", [](Request&) { return config_answer(); });
  // Not marked strict_json: set_config reads the raw body itself and answers a wrong shape with
  // the bounds included.
  app.post("/api/benchmark/verification/config", [](Request& request) { return set_config(request); });
  app.get("/api/benchmark/sessions", [](Request& request) {
    return Response::json(
        bench_slot::list_benchmark_sessions(query_or(request, "limit", 50), query_or(request, "offset", 0)));
  });
  app.get("/api/benchmark/sessions/<session_id>",
          [](Request& request) { return session_answer(request.param("session_id")); });
  app.get("/api/benchmark/fps/available",
          [services](Request& request) { return fps_available(request, *services); });
  // Also without strict_json, because fps_request accepts a missing body and falls back to the
  // defaults.
  app.post("/api/benchmark/fps", [services](Request& request) { return fps_request(request, *services); });
  app.get("/api/benchmark/fps/result",
          [](Request&) { return Response::json(capture::benchmark::fps_result()); });
  app.post(
      "/api/benchmark/fps/result/reset", [](Request&) { return fps_reset(); },
      RouteOptions{.body = BodyRule::none});
}

}  // namespace tavrin::app::benchmark_api
