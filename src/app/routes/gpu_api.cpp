#include "app/routes/gpu_api.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/flows/config_presets.h"
#include "app/server/body_fields.h"
#include "capture/bandwidth_fingerprint.h"
#include "core/measure_state.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "gpu/framegen_advice.h"
#include "gpu/gpu_driver.h"
#include "gpu/gpu_path.h"
#include "gpu/gpu_preference.h"
#include "gpu/upscaling_advisor.h"
#include "observe/cpu_topology.h"
#include "observe/hardware_advisor.h"
#include "optimize/vbs_card.h"
#include "process/ifeo_priority.h"
#include "process/x3d_affinity.h"

namespace tavrin::app::gpu_api {

namespace {

core::Json priority_body(Request& req) { return req.json().is_null() ? core::Json::object() : req.json(); }

// The strict reading's own answer to JSON that is no object.
Response not_an_object() {
  const ObjectBody refused{BodyForm::not_object, core::Json()};
  return Response::json(core::Json{{"ok", false}, {"message", refused.reason()}}, 400);
}

Response priority_refused(const std::string& message) {
  return Response::json(core::Json{{"ok", false}, {"message", message}}, 400);
}

// The refusal of a priority body with keys outside `allowed` or an `exe`
// that is not a program name; nullopt when the body may be used.
std::optional<Response> priority_fields(const core::Json& body,
                                        std::initializer_list<std::string_view> allowed) {
  if (const auto unknown = unknown_fields(body, allowed))
    return priority_refused("Nothing was changed: this request does not take those fields (" + *unknown +
                            ").");
  const auto exe = body.find("exe");
  if (exe != body.end() && !exe->is_null() && !exe->is_string())
    return priority_refused("exe must be a program name, such as game.exe.");
  return std::nullopt;
}

// The highest of the modules' rates, null when that is 0 or there are none.
core::Json highest_rate(const std::vector<observe::hardware_advisor::MemoryStick>& sticks, bool rated) {
  int best = 0;
  for (const auto& s : sticks) best = std::max(best, rated ? s.rated : s.running);
  return best > 0 ? core::Json(best) : core::Json(nullptr);
}

// GET /api/hardware/bandwidth: the last fingerprint, or with run=1 a new
// measurement (one at a time, a second request is answered busy at once).
Response bandwidth(Request& req) {
  namespace ha = observe::hardware_advisor;
  namespace mb = capture::microbench;
  if (req.query_value("run") != "1") {
    const auto last = ha::last_bandwidth();
    return Response::json(core::Json{{"fingerprint", last ? *last : core::Json(nullptr)}, {"ran", false}});
  }
  std::unique_lock lock(mb::BW_LOCK, std::try_to_lock);
  if (!lock.owns_lock())
    return Response::json(
        core::Json{{"ok", false}, {"ran", false}, {"reason", "a bandwidth measurement is already running"}},
        409);
  const auto [sticks, generation] = ha::read_ram_sticks();
  mb::FingerprintOptions options;
  options.mt_s_running = highest_rate(sticks, false);
  options.mt_s_rated = highest_rate(sticks, true);
  core::Json fingerprint;
  {
    const auto flag = core::measure_state::measuring("memory bandwidth");
    fingerprint = mb::bandwidth_fingerprint(options);
  }
  ha::set_bandwidth(fingerprint);
  const auto cards =
      ha::assess_ram(sticks, generation, observe::cpu_topology::cpu_profile().is_x3d, &fingerprint);
  core::Json card_list = core::Json::array();
  for (const auto& c : cards) card_list.push_back(c);
  return Response::json(
      core::Json{{"ran", true}, {"fingerprint", fingerprint}, {"cards", std::move(card_list)}});
}

// POST /api/config-tuner/restore {"title"}: nothing or an object whose only
// key is `title`, a text; the title is looked up in the catalog and nothing
// else. 200 with the restore's record; 400 for a body it cannot use.
Response config_restore(Request& req) {
  const ObjectBody body = object_body(req.body);
  if (body.refused()) return priority_refused(body.reason());
  if (const auto unknown = unknown_fields(body.value, {"title"}))
    return priority_refused("Nothing was restored: this request takes only a title (" + *unknown + ").");
  const core::Json title = body.value.value("title", core::Json(""));
  if (!title.is_string()) return priority_refused("title must be the name of a game's settings preset.");
  return Response::json(config_presets::restore_title(title.get<std::string>()));
}

// POST /api/gpu/preference/check: the game the game mode engine reports as
// active, with the creation time its session recorded; never a process named
// by the request.
Response preference_check(Request&) {
  namespace gm = game::game_mode;
  core::Json pid, created;
  if (gm::GameModeEngine* engine = gm::GAME_MODE.load()) {
    if (const auto active = engine->active_game_pid()) pid = *active;
    if (const auto at = engine->active_game_created_s()) created = *at;
  }
  return Response::json(gpu::gpu_preference::observe(pid, created));
}

// POST /api/gpu/preference/apply {"confirm", "observation_id"}, read
// leniently: a missing or unusable body counts as an empty one, and only
// `confirm` exactly true confirms.
Response preference_apply(Request& req) {
  const ObjectBody body = object_body(req.body);
  const core::Json fields = body.form == BodyForm::object ? body.value : core::Json::object();
  return Response::json(gpu::gpu_preference::apply(fields.value("confirm", core::Json(false)),
                                                   fields.value("observation_id", core::Json())));
}

// POST /api/gpu/driver-update: the body read leniently; a `url` that is not
// text counts as none, and gpu_driver opens only an official address.
Response driver_update(Request& req) {
  const ObjectBody parsed = object_body(req.body);
  std::optional<std::string> url;
  if (parsed.form == BodyForm::object) {
    const auto it = parsed.value.find("url");
    if (it != parsed.value.end() && it->is_string()) url = it->get<std::string>();
  }
  const auto [opened, target] = gpu::gpu_driver::open_download(url);
  return Response::json(core::Json{{"ok", opened}, {"opened", target}});
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/gpu/display-path", [](Request&) { return Response::json(gpu::gpu_path::check()); });
  // Samples the game's GPU engines for about 1.5 s on the request's thread.
  app.post("/api/gpu/preference/check", preference_check);
  app.post("/api/gpu/preference/apply", preference_apply);
  app.post("/api/gpu/preference/restore",
           [](Request&) { return Response::json(gpu::gpu_preference::restore()); });
  app.get("/api/gpu/driver-check",
          [](Request&) { return Response::json(core::Json(gpu::gpu_driver::driver_status())); });
  app.post("/api/gpu/driver-update", driver_update);
  // The advisor takes the game mode engine's published session identity; it
  // scans no process of its own.
  app.get("/api/gpu/upscaling", [](Request&) {
    const game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    return Response::json(
        gpu::upscaling_advisor::snapshot(engine ? engine->advisor_identity() : core::Json()));
  });
  // Only file names in each visible game's folder are read; nothing is switched.
  app.get("/api/games/framegen-advice", [](Request&) {
    return Response::json(gpu::framegen_advice::for_library(game::game_library::library(false)));
  });
  app.post("/api/config-tuner/restore", config_restore);
  app.get("/api/hardware/advise",
          [](Request&) { return Response::json(observe::hardware_advisor::advise()); });
  // Holds the request for the card's one-second sampling window.
  app.get("/api/hardware/bandwidth", bandwidth);
  app.get("/api/advanced/vbs-card",
          [](Request&) { return Response::json(optimize::advanced::vbs_trade_off()); });
  app.get("/api/cpu/x3d-affinity",
          [](Request&) { return Response::json(process::x3d_affinity::recommend()); });
  app.get("/api/cpu/ifeo-priority",
          [](Request&) { return Response::json(process::ifeo_priority::status()); });
  // The two priority routes read their bodies strictly: JSON with its content
  // type, null counting as an empty object.
  RouteOptions strict;
  strict.strict_json = true;
  app.post(
      "/api/cpu/ifeo-priority/set",
      [](Request& req) {
        const core::Json body = priority_body(req);
        if (!body.is_object()) return not_an_object();
        if (auto refused = priority_fields(body, {"exe", "level"})) return std::move(*refused);
        const core::Json exe = body.value("exe", core::Json(""));
        return Response::json(
            process::ifeo_priority::set_priority(exe.is_string() ? exe.get<std::string>() : std::string(),
                                                 body.value("level", core::Json("high")))
                .to_json());
      },
      strict);
  app.post(
      "/api/cpu/ifeo-priority/clear",
      [](Request& req) {
        const core::Json body = priority_body(req);
        if (!body.is_object()) return not_an_object();
        // Only {} or {"exe": null} clears every record: a body with any
        // other key is no request to clear them all.
        if (auto refused = priority_fields(body, {"exe"})) return std::move(*refused);
        if (!body.contains("exe") || body["exe"].is_null())
          return Response::json(process::ifeo_priority::clear_all());
        const core::Json& exe = body["exe"];
        return Response::json(
            process::ifeo_priority::clear_priority(exe.is_string() ? exe.get<std::string>() : std::string())
                .to_json());
      },
      strict);
}

}  // namespace tavrin::app::gpu_api
