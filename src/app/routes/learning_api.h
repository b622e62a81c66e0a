// The learning routes of the loopback API.
//
//   GET /api/learning/status  200 with the learning engine's status document
//        (learn/learning.h summary): the per-game rows, the ranked and
//        per-context tweak evidence, the archive counts, what to skip and
//        explore next, and the whole-suite benchmark history with its
//        statistics. Reads only. Without an engine the answer is the server's 500.
//   GET /api/learn/baseline, /api/learn/explain, /api/learn/history,
//        /api/learn/profile/export, /api/learn/profile/saved  200 with the
//        learned-profile store's records (learn/profiles.h), those for no
//        profile yet included.
//   POST /api/learn/start {"budget_s"}  the exclusive job "learning_phase"
//        through the benchmark slot (learn/learning_phase.h): 200 started,
//        403 refused by the pass, 409 busy, 503 closing; a `budget_s` that is
//        no whole number (a number is truncated, a text of digits read)
//        fails with the server's 500 before the slot is claimed.
//   GET  /api/learn/status  200 with the pass's status record.
//   POST /api/learn/control {"action"}  200 {ok, paused, cancelling}:
//        "pause", "resume" or "cancel"; anything else changes nothing.
//   POST /api/learn/profile/import  200 {ok, message}: the body (not JSON
//        counts as {}) checked and stored not applied, or refused.
//   POST /api/learn/profile/apply, /api/learn/revert  200 with the store's
//        answer; no body is read.
//
// The situational routes (install_situational_routes):
//   POST /api/situational/enable   {"enabled": true|false}: the player's opt-in
//        for situational recording; 200 {ok, enabled}; 400 for anything but a
//        real boolean (the kind sent is named); 500 {ok, enabled (now in
//        force), message} when the choice could not be saved.
//   GET  /api/situational/status   the situation engine's status with
//        `runtime`, `resource_learning`, `demand` (with `game_key`) and `gates`.
//   GET  /api/situational/situations  {games}.
//   GET  /api/situational/timeline?limit=N  the stored session reports'
//        timeline (20 rows when `limit` is absent or no whole number).
//   POST /api/learning/reset       resets the learned model and the
//        situational and resource evidence; 200 or 500.

// The control plane admits each request (dashboard session) before it gets here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/server/http.h"
#include "core/json_text.h"

namespace tavrin::learn::learning {
class LearningEngine;
}
namespace tavrin::learn::situational {
class SituationEngine;
}
namespace tavrin::game::game_mode {
class GameModeEngine;
}

namespace tavrin::app::learning_api {

// `learning` is the process's engine (LEARNING); it outlives the application.
void install_routes(Application& app, learn::learning::LearningEngine* learning);

// What the situational routes use; every engine may be absent (its routes
// then fail with the server's 500).
struct SituationalRoutes {
  learn::situational::SituationEngine* situational = nullptr;
  learn::learning::LearningEngine* learning = nullptr;
  game::game_mode::GameModeEngine* game_mode = nullptr;
  // The game library's key of a game's name (null when it has none).
  std::function<core::Json(std::string_view)> normalize_game;
  // The game mode engine's situational runtime status.
  std::function<core::Json()> runtime_status;
  // The game mode engine's evidence reset: whether both files were saved.
  // Absent: the reset route is not installed (no engine to clear).
  std::function<bool()> reset_evidence;
};
void install_situational_routes(Application& app, SituationalRoutes routes);

// The kind of a received value as the switch's refusal names it: "string",
// "integer", "number", "array", "object" or "missing value" (null or
// absent); "boolean" for a boolean.
const char* value_kind(const core::Json* value);

// A `limit` query value read as a whole number: 20 when absent or not one.
int timeline_limit(const std::optional<std::string>& text);

}  // namespace tavrin::app::learning_api
