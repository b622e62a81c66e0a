// The game library routes of the loopback API, which feed the dashboard's
// games panel:
//
//   GET  /api/games/library?include_hidden=1&art=0  the library document: the
//        games with their built-in profile, experience preference, artwork
//        block, resource learning and learning state (refined for the game of
//        the live situational runtime), the demand record, the store's
//        status, the cached Steam status, the learning gate and the states
//   POST /api/games/target-fps  {"game", "fps"}: the game's frame-pacing target
//   POST /api/games/add  exactly {}: opens the desktop's game picker; only the
//        path the picker validated is ever added, never one from the request
//   GET  /api/games/art-settings  the artwork download switch: ok, enabled, error
//   POST /api/games/art-settings  exactly {"enabled": <bool>}: sets it; switched
//        on, the whole library (hidden games too) is queued on the artwork worker
//   GET  /api/games/art/<filename>  a file of the artwork cache, inline as
//        image/png or image/jpeg; the same plain 404 for every refusal
//
// The library route is a pure read of cached state: it resolves no artwork,
// scans no Steam installation and opens no connection, and every enrichment
// fails soft. The evidence capabilities it hands the library (what limits
// evidence collection on this machine and for the running game) are derived
// from the same read of the store's status the answer carries, so the two
// cannot disagree about the store.
//
// The control plane admits each request (dashboard session; Origin and CSRF
// for a POST) before it gets here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/server/http.h"
#include "capture/presentmon_run.h"
#include "core/json_text.h"
#include "game/game_library.h"

namespace tavrin::game::game_mode {
class GameModeEngine;
}

namespace tavrin::app::game_library_api {

using core::Json;

// What the routes read of the engines of other subsystems. An empty member
// is the real one; each may throw, which the route treats as that fact being
// unreadable.
struct Sources {
  // The demand record with its `game_key`, as the `stats` push carries it.
  // Empty: the record of a build without the demand panel.
  std::function<Json()> demand;
  // The situation engine's opt-in for situational recording. Empty:
  // SITUATIONAL's (unreadable without one).
  std::function<bool()> situational_enabled;
  // The frame-capture tool's availability. Empty: capture::availability().
  std::function<capture::Availability()> frame_availability;
  // The game mode engine's frame health ({active, game, ..., capture_policy}).
  // Empty: the engine's.
  std::function<Json()> frame_health;
  // The live situational runtime as {"game", "status"} (its game's name and
  // its status record), or null when none runs for the active session.
  // Empty: read from the engine's status.
  std::function<Json()> live_runtime;
  // The engine's resource-learning status of one game (executable name or
  // key). Empty: the record of a build without resource learning.
  std::function<Json(const std::string& game)> resource_learning_status;
  // The artwork worker's snapshot block of one library key. Empty: the
  // process's artwork worker (WORKER of game_art_worker).
  std::function<Json(const std::string& key)> art_entry;
};

// `engine` is the process's game mode engine (GAME_MODE), or null in a build
// without it; it outlives the application.
void install_routes(Application& app, game::game_mode::GameModeEngine* engine, Sources sources = {});

// The evidence capabilities of the library listing, from one read of the
// store's status: the machine-wide record (`game_key` null,
// `collection_limit`, `frame_limit`, `frame_blockers`, `capture_mode`,
// `capture_reason`, `detected`, `evaluated_at`, `tier`, `storage_ok`) and
// the map from the running game's library key to its own record (empty when
// no game runs with a capture policy, or when that part cannot be read).
// Never throws: an unreadable fact is logged and reads "unknown".
std::pair<Json, Json> evidence_capabilities(const game::game_library::LibraryStoreStatus& store,
                                            const Sources& sources);

// A copy of an entry's `learning` block refined from the live situational
// runtime's status (first match wins: storage error, context not ready, a
// measured benefit without a recall hold, a row with a measured pair), with
// the runtime's reason as `runtime_reason`.
Json refine_learning(Json learning, const Json& runtime_status);

// The Steam status as the library answers it: before any scan the record of
// a Steam installation not checked yet (`available` null, `checked_at`
// null), afterwards a copy of the stored record with `checked_at` the scan's
// wall-clock time.
Json steam_status_cached();
// Where a Steam scan leaves its record and the time it ran (seconds since
// 1970): the start-up scan and the refresh after an artwork publication
// (game_art_updates).
void store_steam_status(Json record, double at);
// Tests: back to "not checked yet".
void reset_steam_status_for_testing();

}  // namespace tavrin::app::game_library_api
