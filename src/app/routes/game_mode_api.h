// The game mode routes of the loopback API: the dashboard's game mode panel
// switches the engine's measures, starts and stops the game watcher, reads
// the engine's live views and status, and lists the per-game profiles.
// A body is nothing or a JSON object, validated strictly; a refused body
// (400 with a sentence) calls no engine operation.
//
//   POST /api/gamemode/autodetect | probalance | suspend | smoothness |
//        affinity | stutter-react   {"enabled": true or false} (other keys
//        ignored, except on stutter-react, which takes exactly that key);
//        400 {"ok": false, "message": "enabled must be true or false"}
//   POST /api/gamemode/suspend-categories  {"categories": [keys]}; absent
//        counts as []; not a list of texts, another key, or a body that is
//        not an object: 400
//   POST /api/gamemode/start  {"suspend_enabled"?, "suspend_list"?}; any
//        other key, or a body that is not an object: 400
//   POST /api/gamemode/stop, /api/gamemode/trim  {"ok", "message"}
//   GET  /api/gamemode/stutter-watch, /api/gamemode/frame-health,
//        /api/anticheat/scan  the engine's views
//   GET  /api/gamemode/status  the engine's status record
//   GET  /api/gamemode/profiles  the built-in profiles, then the learned games
//   GET|POST /api/fps-audit/optin  the in-play FPS audit consent
// The control plane admits each request (dashboard session; Origin and CSRF
// for a POST) before it gets here.
#pragma once

#include <functional>

#include "app/server/http.h"
#include "core/action_results.h"

namespace tavrin::game::game_mode {
class GameModeEngine;
}

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::app::game_mode_api {

// What the routes read besides the engine; an empty member is the real one.
struct Sources {
  // The learning engine's summary (`games` rows); empty: the process's
  // learning engine, and no learned games without one.
  std::function<core::Json()> learning_summary;
  // The processor module's background-memory trim; empty: the "cpu" module
  // of the module table, else a module of the routes' own.
  std::function<core::StepReport()> trim_background_ram;
};

// The answer sentence of a switch whose choice holds for this run only.
inline constexpr const char* kSessionOnly =
    "Saved for this session only: Tavrin could not write its settings file.";

// `engine` is the process's game mode engine (GAME_MODE); it outlives the
// application. Without one every route answers the server's 500.
void install_routes(Application& app, game::game_mode::GameModeEngine* engine, Sources sources = {});

// The per-game profiles: `builtin` (list_profiles) followed by one entry per
// learned game of `summary` not already listed (compared lower-cased).
core::Json profiles_with_learned(core::Json builtin, const core::Json& summary);

}  // namespace tavrin::app::game_mode_api
