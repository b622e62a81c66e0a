#include "app/routes/benchmark_api.h"

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "capture/benchmark_results.h"

namespace tavrin::app::benchmark_api {

namespace {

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
  return Response::json(
      Json{{"ok", true},
           {"session_id", a.session_id ? Json(*a.session_id) : Json()},
           {"message", "The current stage will finish; no further verification rerun will start."}});
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/benchmark/compare", [](Request&) { return Response::json(capture::benchmark::compare()); });
  app.post("/api/benchmark/verification/cancel",
           [](Request&) { return cancel_answer(bench_slot::cancel_benchmark()); });
}

}  // namespace tavrin::app::benchmark_api
