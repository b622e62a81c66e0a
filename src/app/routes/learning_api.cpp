#include "app/routes/learning_api.h"

#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/flows/bench_slot.h"
#include "app/routes/learning_api_body.h"
#include "app/runtime_shutdown.h"
#include "app/server/body_fields.h"
#include "capture/benchmark_results.h"
#include "core/log_hook.h"
#include "core/measurement_scope.h"
#include "core/module.h"
#include "game/game_mode.h"
#include "learn/abtest.h"
#include "learn/learning.h"
#include "learn/learning_phase.h"
#include "learn/optimize_preview.h"
#include "learn/profiles.h"
#include "learn/situational.h"
#include "learn/smart_optimize.h"
#include "optimize/all_modules.h"
#include "update/session_report.h"

namespace tavrin::app::learning_api {

namespace {

// A body the route cannot use: 400 with the sentence; nothing has run.
Response body_refused(const std::string& message) {
  return Response::json(core::Json{{"ok", false}, {"message", message}}, 400);
}

}  // namespace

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

// The program's optimization modules by key, as every measurement run and the
// learned profile take them (their registries are one map type).
std::map<std::string, std::shared_ptr<core::Module>> module_registry() {
  std::map<std::string, std::shared_ptr<core::Module>> modules;
  for (auto& [key, module] : optimize::ALL_MODULES.entries()) modules[key] = module;
  return modules;
}

void install_abtest_routes(Application& app, learn::learning::LearningEngine* learning) {
  // The body is not read: a run measures every group of the catalog.
  app.post(
      "/api/learning/ab-test",
      [learning](Request&) {
        if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
        record_abtest_loaded();
        return bench_slot::run_exclusive_benchmark_flow(
            "ab_test", [learning] { return learn::abtest::start(module_registry(), *learning); },
            [] { return learn::abtest::running(); });
      },
      RouteOptions{.body = BodyRule::none});
  app.get("/api/learning/ab-test/status", [](Request&) { return Response::json(learn::abtest::status()); });
  // A full responsiveness benchmark that overwrites the stock reference, on
  // the request's thread, with the slot held for exactly its length.
  app.post(
      "/api/benchmark/recapture-original",
      [](Request&) {
        const bench_slot::Claim claim = bench_slot::claim_benchmark_slot_exclusive("recapture_original");
        if (!claim.claimed) return bench_slot::benchmark_busy_response(claim.session_id);
        const bench_slot::ClaimCleanup cleanup(claim);
        return Response::json(capture::benchmark::recapture_original());
      },
      RouteOptions{.body = BodyRule::none});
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
  app.post(
      "/api/optimize/smart",
      [learning](Request&) {
        if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
        record_smart_optimize_loaded();
        return bench_slot::run_exclusive_benchmark_flow(
            "smart_optimize",
            [learning] { return learn::smart_optimize::start(module_registry(), *learning); },
            [] { return learn::smart_optimize::running(); });
      },
      RouteOptions{.body = BodyRule::none});
  // A catalog setting without a plain line fails the whole preview (500)
  // rather than show an unnamed line.
  app.get("/api/optimize/smart/preview",
          [](Request&) { return Response::json(learn::optimize_preview::preview()); });
  app.post(
      "/api/optimize/smart/stop", [](Request&) { return Response::json(learn::smart_optimize::stop()); },
      RouteOptions{.body = BodyRule::none});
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

// ---- The learned profile -----------------------------------------------------------

namespace {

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
  // The document must be an object that passes the import's checks: 400
  // with the refusal otherwise; nothing empty is taken for a profile.
  app.post("/api/learn/profile/import", [](Request& request) {
    const ObjectBody read = object_body(request.body);
    if (read.refused()) return body_refused(read.reason());
    if (const std::optional<core::Json> refused = lp::import_refusal(read.value))
      return Response::json(*refused, 400);
    return Response::json(lp::import_profile(read.value));
  });
  app.post(
      "/api/learn/profile/apply",
      [learning](Request&) { return Response::json(lp::apply_profile(module_registry(), learning)); },
      RouteOptions{.body = BodyRule::none});
  app.post(
      "/api/learn/revert", [](Request&) { return Response::json(lp::revert(module_registry())); },
      RouteOptions{.body = BodyRule::none});
}

}  // namespace

// ---- The learning phase -------------------------------------------------------------

namespace {

// The learning phase as the quit and the busy tests see it.
class LearningPhaseRun final : public MeasurementRun {
 public:
  bool running() override { return learn::learning_phase::running(); }
};

void record_learning_phase_loaded() {
  static LearningPhaseRun run;
  update_loaded_services([](ShutdownServices& s) { s.learning_phase = &run; });
}

void install_learning_phase_routes(Application& app, learn::learning::LearningEngine* learning) {
  namespace lp = learn::learning_phase;
  // The budget is read before the slot is claimed, so a malformed one never
  // leaves the slot held.
  app.post("/api/learn/start", [learning](Request& request) {
    if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
    const ObjectBody read = object_body(request.body);
    if (read.refused()) return body_refused(read.reason());
    if (const auto unknown = unknown_fields(read.value, {"budget_s"}))
      return body_refused("Learning takes only a time budget (budget_s): " + *unknown);
    int budget = 0;
    try {
      budget = learning_budget(read.value);
    } catch (const std::invalid_argument& e) {
      return body_refused(e.what());
    }
    record_learning_phase_loaded();
    return bench_slot::run_exclusive_benchmark_flow(
        "learning_phase", [learning, budget] { return lp::start(module_registry(), *learning, budget); },
        [] { return lp::running(); });
  });
  app.get("/api/learn/status", [](Request&) { return Response::json(lp::status()); });
  // `action` is one the pass knows; anything else is refused, never taken
  // for a request that does nothing.
  app.post("/api/learn/control", [](Request& request) {
    const ObjectBody read = object_body(request.body);
    if (read.refused()) return body_refused(read.reason());
    if (const auto unknown = unknown_fields(read.value, {"action"}))
      return body_refused("Learning control takes only an action: " + *unknown);
    const core::Json action = read.value.value("action", core::Json());
    if (!action.is_string() || !lp::known_action(action.get<std::string>()))
      return body_refused(lp::kActionRefused);
    return Response::json(lp::control(action.get<std::string>()));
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
  install_learning_phase_routes(app, learning);
  install_profile_routes(app, learning);
}

// --- the situational routes ---

namespace {

using core::Json;

constexpr int kDefaultTimelineRows = 20;

Json situ_refusal(const std::string& kind) {
  return Json{{"ok", false},
              {"message", "`enabled` must be true or false. Tavrin will not guess what a " + kind +
                              " means for a privacy setting."}};
}

Json situ_demand(const SituationalRoutes& routes) {
  Json demand = routes.game_mode->demand_status();
  if (!demand.is_object()) return demand;
  Json key = nullptr;
  const auto game = demand.find("game");
  if (game != demand.end() && game->is_string() && !game->get_ref<const std::string&>().empty() &&
      routes.normalize_game)
    key = routes.normalize_game(game->get_ref<const std::string&>());
  demand["game_key"] = std::move(key);
  return demand;
}

}  // namespace

const char* value_kind(const Json* value) {
  if (value == nullptr || value->is_null()) return "missing value";
  if (value->is_boolean()) return "boolean";
  if (value->is_string()) return "string";
  if (value->is_number_integer()) return "integer";
  if (value->is_number()) return "number";
  if (value->is_array()) return "array";
  return "object";
}

int timeline_limit(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultTimelineRows;
  std::size_t i = 0;
  const bool negative = (*text)[0] == '-';
  if (negative || (*text)[0] == '+') i = 1;
  if (i == text->size()) return kDefaultTimelineRows;
  long long value = 0;
  for (; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return kDefaultTimelineRows;
    if (value < std::numeric_limits<int>::max()) value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<int>::max()) value = std::numeric_limits<int>::max();
  return negative ? -static_cast<int>(value) : static_cast<int>(value);
}

void install_situational_routes(Application& app, SituationalRoutes routes) {
  app.post("/api/situational/enable", [routes](Request& request) {
    if (routes.situational == nullptr)
      throw std::runtime_error("the situation engine is not part of this build");
    Json body = lenient_json_body(request.body);
    if (!body.is_object()) body = Json::object();
    const auto it = body.find("enabled");
    const Json* value = it == body.end() ? nullptr : &*it;
    if (value == nullptr || !value->is_boolean()) {
      const std::string kind = value_kind(value);
      core::log_hook::emit(core::log_hook::Level::warning, "learning_api",
                           "situational/enable refused: enabled was " + kind);
      return Response::json(situ_refusal(kind), 400);
    }
    bool now = false;
    try {
      now = routes.situational->set_enabled(*value);
    } catch (const std::exception& e) {
      return Response::json(
          Json{{"ok", false},
               {"enabled", routes.situational->enabled()},
               {"message", std::string("Recording preference could not be saved. ") + e.what()}},
          500);
    }
    if (routes.game_mode != nullptr) routes.game_mode->resource_recording_changed();
    return Response::json(Json{{"ok", true}, {"enabled", now}});
  });

  app.get("/api/situational/status", [routes](Request&) {
    if (routes.situational == nullptr || routes.game_mode == nullptr)
      throw std::runtime_error("situational learning is not part of this build");
    Json status = routes.situational->status();
    status["runtime"] = routes.runtime_status ? routes.runtime_status() : Json();
    status["resource_learning"] = routes.game_mode->resource_learning_status();
    status["demand"] = situ_demand(routes);
    status["gates"] = update::session_report::learning_gates();
    return Response::json(status);
  });

  app.get("/api/situational/situations", [routes](Request&) {
    if (routes.situational == nullptr)
      throw std::runtime_error("the situation engine is not part of this build");
    const Json status = routes.situational->status();
    return Response::json(Json{{"games", status.value("games", Json())}});
  });

  app.get("/api/situational/timeline", [](Request& request) {
    const int limit = timeline_limit(request.query_value("limit"));
    return Response::json(update::session_report::timeline_rows(limit < 0 ? 0 : limit));
  });

  if (routes.reset_evidence) {
    app.post(
        "/api/learning/reset",
        [routes](Request&) {
          if (routes.learning == nullptr)
            throw std::runtime_error("the learning engine is not part of this build");
          routes.learning->reset();
          if (routes.reset_evidence())
            return Response::json(Json{{"ok", true}, {"message", "Learning model reset."}});
          return Response::json(
              Json{{"ok", false},
                   {"message",
                    "Evidence was cleared in memory, but the situational file could not be saved."}},
              500);
        },
        RouteOptions{.body = BodyRule::none});
  }
}

}  // namespace tavrin::app::learning_api
