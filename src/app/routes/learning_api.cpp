#include "app/routes/learning_api.h"

#include <stdexcept>

#include "app/flows/bench_slot.h"
#include "app/runtime_shutdown.h"
#include "capture/benchmark_results.h"
#include "learn/abtest.h"
#include "learn/learning.h"
#include "learn/profiles.h"
#include "optimize/all_modules.h"

namespace tavrin::app::learning_api {

// ---- The A/B test and the stock-reference recapture --------------------------------

namespace {

// The A/B test as the quit and the busy tests see it: running while its
// status shows a run.
class AbTestRun final : public MeasurementRun {
 public:
  bool running() override { return learn::abtest::running(); }
};

void record_abtest_loaded() {
  static AbTestRun run;
  update_loaded_services([](ShutdownServices& s) { s.abtest = &run; });
}

learn::abtest::ModuleRegistry module_registry() {
  learn::abtest::ModuleRegistry modules;
  for (auto& [key, module] : optimize::ALL_MODULES.entries()) modules[key] = module;
  return modules;
}

void install_abtest_routes(Application& app, learn::learning::LearningEngine* learning) {
  // The body is not read: a run measures every group of the catalog.
  app.post("/api/learning/ab-test", [learning](Request&) {
    if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
    record_abtest_loaded();
    return bench_slot::run_exclusive_benchmark_flow(
        "ab_test", [learning] { return learn::abtest::start(module_registry(), *learning); },
        [] { return learn::abtest::running(); });
  });
  app.get("/api/learning/ab-test/status", [](Request&) { return Response::json(learn::abtest::status()); });
  // A full responsiveness benchmark that overwrites the stock reference, on
  // the request's thread, with the slot held for exactly its length.
  app.post("/api/benchmark/recapture-original", [](Request&) {
    const bench_slot::Claim claim = bench_slot::claim_benchmark_slot_exclusive("recapture_original");
    if (!claim.claimed) return bench_slot::benchmark_busy_response(claim.session_id);
    const bench_slot::ClaimCleanup cleanup(claim);
    return Response::json(capture::benchmark::recapture_original());
  });
}

}  // namespace

// ---- The learned profile -----------------------------------------------------------

namespace {

learn::profiles::ModuleRegistry profile_modules() {
  learn::profiles::ModuleRegistry modules;
  for (auto& [key, module] : optimize::ALL_MODULES.entries()) modules[key] = module;
  return modules;
}

// The reads answer the store's records as they are, including those for
// nothing saved yet; import, apply and revert answer 200 with their records,
// refusals included. Apply and revert read no body.
void install_profile_routes(Application& app, learn::learning::LearningEngine* learning) {
  namespace lp = learn::profiles;
  app.get("/api/learn/baseline", [](Request&) { return Response::json(lp::get_baseline()); });
  app.get("/api/learn/explain", [](Request&) { return Response::json(lp::explain_changes()); });
  app.get("/api/learn/history", [](Request&) { return Response::json(lp::get_history()); });
  app.get("/api/learn/profile/export", [](Request&) { return Response::json(lp::export_profile()); });
  app.get("/api/learn/profile/saved", [](Request&) { return Response::json(lp::saved_status()); });
  // A body that is not JSON counts as the empty object, which the store refuses.
  app.post("/api/learn/profile/import", [](Request& request) {
    core::Json body = lenient_json_body(request.body);
    if (body.is_null()) body = core::Json::object();
    return Response::json(lp::import_profile(body));
  });
  app.post("/api/learn/profile/apply",
           [learning](Request&) { return Response::json(lp::apply_profile(profile_modules(), learning)); });
  app.post("/api/learn/revert", [](Request&) { return Response::json(lp::revert(profile_modules())); });
}

}  // namespace

void install_routes(Application& app, learn::learning::LearningEngine* learning) {
  app.get("/api/learning/status", [learning](Request&) {
    if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
    return Response::json(learning->summary());
  });
  install_abtest_routes(app, learning);
  install_profile_routes(app, learning);
}

}  // namespace tavrin::app::learning_api
