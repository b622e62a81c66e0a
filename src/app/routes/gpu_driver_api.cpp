/*
 * Connects HTTP requests to the NVIDIA, AMD and frame cap subsystems and wraps the records they
 * return as JSON. Routes without input forward straight to the subsystem; applying a cap and
 * starting the guided test first turn the body into typed values. The guided test also needs a
 * running game, which its status and start handlers ask of the game mode engine on each request.
 * Starting it takes the benchmark slot, and a release callback shared by this handler and the test
 * gives it back.
 */
#include "app/routes/gpu_driver_api.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <atomic>
#include <exception>
#include <memory>

#include "app/flows/bench_slot.h"
#include "app/routes/gpu_driver_api_body.h"
#include "app/server/body_fields.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/frame_cap_test.h"
#include "gpu/nvidia_settings.h"

namespace tavrin::app::gpu_driver_api {

namespace {

Response bad_request(const std::string& reason) {
  return Response::json(core::Json{{"ok", false}, {"reason", reason}}, 400);
}

// POST /api/gpu/frame-cap/apply: the body read leniently (missing or
// unparsable is an empty object), its fields strictly; the frame cap re-checks
// every gate itself.
Response frame_cap_apply(Request& req) {
  const ObjectBody parsed = object_body(req.body);
  const core::Json body = parsed.form == BodyForm::object ? parsed.value : core::Json::object();
  // A missing key and an explicit null both arrive here as null and are refused. So is 60.0, which
  // the parser stores as a float; 60 passes.
  const core::Json fps = body.value("fps", core::Json(nullptr));
  if (!fps.is_number_integer()) return bad_request("fps must be an integer");
  const core::Json game = body.value("game_exe", core::Json(nullptr));
  if (!game.is_null() && !game.is_string()) return bad_request("game_exe must be a string");
  if (std::optional<std::string> unknown = unknown_fields(body, {"fps", "game_exe", "conflict_override"}))
    return bad_request(*unknown);
  // JSON equality compares types too, so 1 or "true" leaves the override off and is not refused.
  const bool conflict_override = body.value("conflict_override", core::Json(nullptr)) == core::Json(true);
  // An integer past the 64-bit range is no cap any gate passes.
  const std::int64_t cap =
      fps.is_number_unsigned() &&
              fps.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : fps.get<std::int64_t>();
  const std::optional<std::string> game_exe =
      game.is_string() ? std::optional<std::string>(game.get<std::string>()) : std::nullopt;
  // cap cannot have wrapped negative: 9223372036854775808 is parsed as unsigned and pinned to
  // 9223372036854775807 before it gets here.
  return Response::json(gpu::frame_cap::apply(cap, conflict_override, game_exe));
}

namespace fct = gpu::frame_cap_test;

// The sentence is dereferenced unchecked, so "no_game" has to remain a reason that
// preflight_sentence knows.
core::Json no_game() {
  return core::Json{{"ok", false}, {"reason", "no_game"}, {"message", *fct::preflight_sentence("no_game")}};
}

std::string failure_text(const std::exception& e) {
  const std::string text = e.what();
  return text.empty() ? "Error" : text;
}

// GET /api/gpu/frame-cap/test/status: the test's status, the running game
// and, while no test runs, that game's preflight without the cap checks.
Response frame_cap_test_status(Request&) {
  core::Json out = fct::status();
  const std::optional<std::string> game = frame_cap_test_game();
  out["running_game"] = game ? core::Json(*game) : core::Json(nullptr);
  // The state comes from the record read above, so the answer stays consistent with itself even if
  // a test starts meanwhile.
  if (out["state"] != "running") {
    if (!game) {
      out["preflight"] = no_game();
    } else {
      try {
        out["preflight"] = fct::preflight(core::Json(*game), nullptr, false);
      } catch (const std::exception& e) {
        // A failing preflight becomes part of the answer, so the dashboard still gets the test's
        // status and the running game.
        out["preflight"] = core::Json{{"ok", false}, {"reason", "error"}, {"message", failure_text(e)}};
      }
    }
  }
  return Response::json(out);
}

// POST /api/gpu/frame-cap/test/start {"fps"}: the benchmark slot held for the
// whole test and released once by its end, or at once when it did not start.
Response frame_cap_test_start(Request& req) {
  // The body and the game are checked before the slot is claimed, so these early returns have
  // nothing to release.
  const std::optional<core::Json> fps = frame_cap_test_fps(req.body);
  if (!fps)
    return Response::json(core::Json{{"ok", false}, {"reason", "bad_request"}, {"message", kFpsNotWhole}},
                          400);
  const std::optional<std::string> game = frame_cap_test_game();
  if (!game) return Response::json(no_game());
  const bench_slot::Claim claim = bench_slot::claim_benchmark_slot_exclusive("frame_cap_test");
  if (!claim.claimed)
    return Response::json(
        core::Json{
            {"ok", false},
            {"reason", "benchmark_active"},
            {"active_session_id", claim.session_id ? core::Json(*claim.session_id) : core::Json(nullptr)},
            {"message", "Another measurement is running. Try again when it finishes."}},
        409);
  // The slot is released exactly once, by the test's end or by this handler.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The token is copied because the callback can outlive this handler and its claim.
  const bench_slot::ClaimToken token = claim.token;
  // Copies of the callback share one flag. The first call gets false from exchange and releases; a
  // later call gets true and does nothing.
  auto release = [released, token] {
    if (!released->exchange(true)) bench_slot::release_benchmark_slot(token);
  };
  core::Json answer;
  try {
    fct::StartOptions options;
    // Passed as a copy, since the handler may still need its own below.
    options.on_finish = release;
    answer = fct::start(core::Json(*game), *fps, std::move(options));
  } catch (const std::exception& e) {
    answer = core::Json{{"ok", false}, {"reason", "error"}, {"message", failure_text(e)}};
  }
  // A record without "ok" counts as not started, as does the one built from an exception. On true
  // the slot stays held for the test.
  if (answer.value("ok", false) != true) release();
  return Response::json(answer);
}

}  // namespace

// Trimming only decides whether the name is blank; the name is returned as the engine gave it. The
// name is checked separately because the game may end between the two engine calls.
std::optional<std::string> frame_cap_test_game() {
  try {
    const game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    if (!engine || !engine->is_game_active()) return std::nullopt;
    const std::optional<std::string> name = engine->active_game_name();
    if (!name || core::text::trim(*name).empty()) return std::nullopt;
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Handlers that take an unnamed Request ignore any body sent to them.
void install_routes(Application& app) {
  namespace nv = gpu::nvidia_settings;
  namespace fc = gpu::frame_cap;
  app.get("/api/gpu/nvidia-settings", [](Request&) { return Response::json(nv::status()); });
  app.post("/api/gpu/nvidia-settings/apply", [](Request&) { return Response::json(nv::apply()); });
  app.post("/api/gpu/nvidia-settings/revert", [](Request&) { return Response::json(nv::revert()); });
  namespace amd = gpu::amd_settings;
  app.get("/api/gpu/amd-settings/status", [](Request&) { return Response::json(amd::status()); });
  app.post("/api/gpu/amd-settings/apply", [](Request&) { return Response::json(amd::apply()); });
  app.post("/api/gpu/amd-settings/revert", [](Request&) { return Response::json(amd::revert()); });
  app.get("/api/gpu/frame-cap/status", [](Request&) { return Response::json(fc::status()); });
  app.post("/api/gpu/frame-cap/apply", frame_cap_apply);
  app.post("/api/gpu/frame-cap/revert", [](Request&) { return Response::json(fc::revert()); });
  app.get("/api/gpu/frame-cap/test/status", frame_cap_test_status);
  app.post("/api/gpu/frame-cap/test/start", frame_cap_test_start);
  app.post("/api/gpu/frame-cap/test/cancel", [](Request&) { return Response::json(fct::cancel()); });
}

}  // namespace tavrin::app::gpu_driver_api
