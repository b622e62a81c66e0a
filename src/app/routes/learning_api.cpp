#include "app/routes/learning_api.h"

#include <stdexcept>

#include "app/flows/bench_slot.h"
#include "app/runtime_shutdown.h"
#include "capture/benchmark_results.h"
#include "core/measurement_scope.h"
#include "learn/abtest.h"
#include "learn/learning.h"
#include "learn/optimize_preview.h"
#include "learn/smart_optimize.h"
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

// ---- Smart Optimize ----------------------------------------------------------------

namespace {

// Smart Optimize as the quit and the busy tests see it.
class SmartOptimizeRun final : public MeasurementRun {
 public:
  bool running() override { return learn::smart_optimize::running(); }
};

void record_smart_optimize_loaded() {
  static SmartOptimizeRun run;
  update_loaded_services([](ShutdownServices& s) { s.smart_optimize = &run; });
}

void install_smart_optimize_routes(Application& app, learn::learning::LearningEngine* learning) {
  // The body is not read: a run works through every group of the catalog,
  // holding the one benchmark slot for its whole length.
  app.post("/api/optimize/smart", [learning](Request&) {
    if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
    record_smart_optimize_loaded();
    return bench_slot::run_exclusive_benchmark_flow(
        "smart_optimize",
        [learning] {
          learn::smart_optimize::ModuleRegistry modules;
          for (auto& [key, module] : optimize::ALL_MODULES.entries()) modules[key] = module;
          return learn::smart_optimize::start(std::move(modules), *learning);
        },
        [] { return learn::smart_optimize::running(); });
  });
  // A catalog setting without a plain line fails the whole preview (500)
  // rather than show an unnamed line.
  app.get("/api/optimize/smart/preview",
          [](Request&) { return Response::json(learn::optimize_preview::preview()); });
  app.post("/api/optimize/smart/stop",
           [](Request&) { return Response::json(learn::smart_optimize::stop()); });
  app.get("/api/optimize/smart/status", [](Request&) {
    core::Json record = learn::smart_optimize::status();
    if (record.is_object()) {
      const core::Json metric = record.value("metric", core::Json());
      record["measured_only_in_game"] =
          core::measurement_scope::in_game_only_groups(metric.is_string() ? metric.get<std::string>() : "");
    }
    return Response::json(record);
  });
}

}  // namespace

void install_routes(Application& app, learn::learning::LearningEngine* learning) {
  app.get("/api/learning/status", [learning](Request&) {
    if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
    return Response::json(learning->summary());
  });
  install_abtest_routes(app, learning);
  install_smart_optimize_routes(app, learning);
}

}  // namespace tavrin::app::learning_api
