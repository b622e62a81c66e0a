#include "app/routes/system_api.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/compat.h"
#include "app/flows/bench_slot.h"
#include "core/changegate.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "diag/health.h"
#include "diag/readiness.h"
#include "diag/readiness_runs.h"
#include "game/game_mode.h"
#include "observe/hardware_advisor.h"
#include "optimize/active_state.h"
#include "optimize/device_apps.h"
#include "optimize/optimizer_detect.h"
#include "optimize/tweak_scan.h"
#include "process/memory_tools.h"

namespace tavrin::app::system_api {

using core::Json;

void install_routes(Application& app, std::function<Json()> device_apps_status) {
  if (!device_apps_status) device_apps_status = [] { return optimize::device_apps::status(); };

  app.get("/api/system/compat", [](Request&) {
    Json report = compat::system_report();
    return Response::json(report);
  });
  // A failure of the process list passes on to the server's 500.
  // Reads no body; the purge's own answer, 200 either way.
  app.post(
      "/api/memory/purge-standby",
      [](Request&) {
        const process::memory_tools::ToolResult r = process::memory_tools::purge_standby_list();
        return Response::json(Json{{"ok", r.ok}, {"message", r.message()}});
      },
      RouteOptions{.body = BodyRule::none});
  app.get("/api/system/health", [](Request&) { return Response::json(diag::health::health_report()); });
  // Read only: never runs a benchmark.
  app.get("/api/readiness", [](Request&) {
    Json health = Json::object();
    try {
      if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
        health = engine->frame_health();
      if (!health.is_object()) health = Json::object();
    } catch (...) {
      core::log_hook::emit(
          core::log_hook::Level::debug, "system_api",
          "frame health for readiness unavailable: " + core::text::error_text(std::current_exception()));
      health = Json::object();
    }
    Json refresh = nullptr;
    try {
      if (const auto current = observe::hardware_advisor::read_refresh().first) refresh = *current;
    } catch (...) {
      refresh = nullptr;
    }
    return Response::json(diag::readiness::readiness_report(health.value("capture_policy", Json()),
                                                            health.value("game", Json()), refresh));
  });
  // The passes run on this request's thread with the benchmark slot held.
  app.post("/api/readiness/measure", [](Request& request) {
    const Json body = lenient_json_body(request.body);
    const Json runs = body.is_object() && body.contains("runs") ? body["runs"] : Json(1);
    const int passes = diag::readiness::clamp_runs(runs);
    const bench_slot::Claim claim = bench_slot::claim_benchmark_slot_exclusive("readiness_measure");
    if (!claim.claimed) return bench_slot::benchmark_busy_response(claim.session_id);
    const bench_slot::ClaimCleanup cleanup(claim);
    return Response::json(diag::readiness::measure_readiness(passes));
  });
  app.get("/api/diagnose", [](Request&) { return Response::json(optimize::optimizer_detect::diagnose()); });
  app.get("/api/diagnose/tweaks", [](Request&) { return Response::json(optimize::tweak_scan::scan()); });
  app.get("/api/tweaks/active", [](Request&) { return Response::json(optimize::active_state::collect()); });

  app.get("/api/device-apps", [device_apps_status](Request&) {
    try {
      return Response::json(device_apps_status());
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::warning, "system_api",
                           std::string("device apps state failed: ") + e.what());
    } catch (...) {
      core::log_hook::emit(core::log_hook::Level::warning, "system_api",
                           "device apps state failed: unknown error");
    }
    return Response::json(
        Json{{"ok", false}, {"state", "unreadable"}, {"message", optimize::device_apps::UNREADABLE_MESSAGE}});
  });

  app.post("/api/device-apps/turn-off", [](Request& request) {
    const Json body = lenient_json_body(request.body);
    const bool confirmed = body.is_object() && body.size() == 1 && body.contains("confirm") &&
                           body["confirm"].is_boolean() && body["confirm"].get<bool>();
    if (!confirmed)
      return Response::json(
          Json{{"ok", false},
               {"reason", "confirmation_required"},
               {"message", "Nothing was changed: Tavrin changes this only after you confirm."}},
          400);
    // The admission question and the journaled write under one hold of the
    // admission lock, so a policy change cannot fall between them.
    std::lock_guard hold(core::changegate::LOCK);
    bool admitted = false;
    try {
      admitted = core::changegate::new_mutations_allowed();
    } catch (...) {
      admitted = false;  // an answer that cannot be had admits nothing
    }
    if (!admitted)
      return Response::json(Json{{"ok", false},
                                 {"reason", "not_admitted"},
                                 {"message", "New changes are not available. Restore remains available."}},
                            403);
    return Response::json(optimize::device_apps::turn_off(true));
  });

  app.post(
      "/api/device-apps/restore",
      [](Request&) { return Response::json(optimize::device_apps::turn_back_on()); },
      RouteOptions{.body = BodyRule::none});
}

}  // namespace tavrin::app::system_api
