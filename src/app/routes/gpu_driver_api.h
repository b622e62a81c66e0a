// The graphics-driver routes: NVIDIA's Power management mode, AMD's Radeon
// settings, the driver frame cap and its guided test:
//
//   GET  /api/gpu/nvidia-settings         the status record of the driver setting
//   POST /api/gpu/nvidia-settings/apply   the apply record (prefer maximum performance)
//   POST /api/gpu/nvidia-settings/revert  the revert record (the recorded prior put back)
//   GET  /api/gpu/frame-cap/status        the frame cap's status record
//   POST /api/gpu/frame-cap/apply         {"fps", "conflict_override", "game_exe"}: the apply record
//   POST /api/gpu/frame-cap/revert        the revert record (the exact prior state put back)
//   GET  /api/gpu/frame-cap/test/status   the guided test's status, "running_game" and, while
//                                         no test runs, that game's "preflight" (no cap checks)
//   POST /api/gpu/frame-cap/test/start    {"fps"}: the test started on the running game, the
//                                         benchmark slot held until it ends (400; 409 busy)
//   POST /api/gpu/frame-cap/test/cancel   the running test told to stop
//
// The guided test's start reads its body leniently and strictly as the apply
// does ("fps" alone, an integer: else 400 "bad_request"), answers "no_game"
// without a running game, and claims the one benchmark slot exclusively as
// "frame_cap_test" (409 "benchmark_active" while it is held); the test's end
// releases it once, and a start that did not start releases it at once.
//
// Each answers the subsystem's own record with 200, refusals included ("ok"
// false with a "reason" and, where given, a "message"), so the dashboard
// shows the subsystem's own words. Only the frame-cap apply reads a body:
// leniently (missing or unparsable is {}), its fields strictly (an integer
// fps, a string or null game_exe, no other key: 400), conflict_override set
// only by exactly true; the frame cap re-checks every gate itself. Revert is
// never gated. The driver work serialises its own sessions; the handlers take
// no lock.
#pragma once

#include <optional>
#include <string>

#include "app/server/http.h"

namespace tavrin::app::gpu_driver_api {

// The running game of the guided test: the game mode engine's active game
// name when it reports a game active and the name is not blank; any failure
// is none.
std::optional<std::string> frame_cap_test_game();

void install_routes(Application& app);

}  // namespace tavrin::app::gpu_driver_api
