/*
 * Builds the library answer by joining the store's entries with what other subsystems report, and
 * handles target frame rates, the game picker, the artwork switch and artwork files. The
 * subsystems are reached through the hooks in Sources; install_routes fills several empty ones
 * before the handlers copy them. A library request reads the machine-wide state first and then
 * completes one card per game. A hook that throws is logged and replaced by a fallback value, so
 * the rest of the answer still arrives. The Steam status comes from a cache that
 * store_steam_status fills.
 */
#include "app/routes/game_library_api.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/desktop_ui.h"
#include "app/flows/game_events.h"
#include "app/routes/game_library_api_body.h"
#include "app/server/live_pushes.h"
#include "art/art_preferences.h"
#include "art/game_art_names.h"
#include "art/game_art_worker.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "game/game_experience.h"
#include "game/game_mode.h"
#include "learn/situational.h"
#include "observe/capture_policy.h"
#include "observe/game_catalog.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::game_library_api {

namespace {

namespace gl = game::game_library;
using core::log_hook::Level;
using game::game_mode::GameModeEngine;

constexpr const char* kArtUnreadable = "Tavrin could not read its artwork state.";
constexpr const char* kSteamUnchecked = "Steam has not been checked yet on this run.";

void library_log(Level level, std::string message) { core::log_hook::emit(level, "app", std::move(message)); }

// The text of the exception being handled.
std::string failure_text() { return core::text::error_text(std::current_exception()); }

double wall_now_s() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

// ---- The Steam status cache ----

struct SteamStatusSlot {
  // Guards both fields together, so a reader gets a record with its own time. Its holders only
  // copy, assign or clear.
  core::RankedMutex<core::LockRank::leaf> lock{"STEAM_STATUS_LOCK"};
  // Empty until the first store; steam_status_cached then answers with the "not checked yet"
  // record.
  std::optional<Json> value;
  std::optional<double> at;
};

SteamStatusSlot& steam_slot() {
  static SteamStatusSlot slot;
  return slot;
}

// ---- The defaults of the sources ----

bool engine_situational_enabled() {
  // Loaded on every call, so an engine set later is picked up. A null one throws, which
  // evidence_capabilities reports as "unknown" and not as the player having opted out.
  learn::situational::SituationEngine* engine = learn::situational::SITUATIONAL.load();
  if (engine == nullptr) throw std::runtime_error("the situation engine is not part of this build");
  return engine->enabled();
}

// Throws when there is no engine. The frame_health hook calls this inside evidence_capabilities'
// try block, so the cost is a warning and no per-game record; the machine-wide record survives.
GameModeEngine& library_engine(GameModeEngine* engine) {
  if (engine == nullptr) throw std::runtime_error("the game mode engine is not part of this build");
  return *engine;
}

// The live runtime as the engine's status shows it. A status without a
// collector is the record of no runtime, and a stopped collector is shown
// only for a session that ended; either way no runtime runs for the game
// being played. With recording off ("disabled") the runtime observes
// nothing, so a card must not read as being observed.
Json engine_live_runtime(GameModeEngine& engine) {
  const std::optional<std::string> game = engine.active_game_name();
  if (!game || game->empty()) return nullptr;
  const Json runtime = engine.status().value("situational_runtime", Json());
  if (!runtime.is_object()) return nullptr;
  const auto collector = runtime.find("collector");
  if (collector == runtime.end()) return nullptr;
  // A collector that is present but not an object has no state to test, so its runtime is passed
  // on.
  if (collector->is_object()) {
    const Json state = collector->value("state", Json());
    if (state == Json("stopped") || state == Json("disabled")) return nullptr;
  }
  return Json{{"game", *game}, {"status", runtime}};
}

// The resource-learning record of a build whose game mode engine does not
// learn resources: the dashboard shows the reason instead of a reading.
Json no_resource_learning(const std::string& game) {
  return Json{
      {"game", game}, {"state", "unavailable"}, {"reason", "resource learning is not part of this build"}};
}

Json no_demand_panel() {
  Json demand = no_game_engine_demand();
  // Null because this record describes no particular game.
  demand["game_key"] = nullptr;
  return demand;
}

// ---- One game's card ----

// The built-in per-title profile, or null: the generic default profile says
// nothing about the title.
Json builtin_profile(const Json& exe) {
  if (!exe.is_string() || exe.get_ref<const std::string&>().empty()) return nullptr;
  const observe::GameProfile& p = observe::get_game_profile(exe.get_ref<const std::string&>());
  // Compares addresses, not contents: it relies on the lookup returning a reference to
  // DEFAULT_PROFILE itself for an unknown title. A copy of the default would show up as a real
  // profile.
  if (&p == &observe::DEFAULT_PROFILE) return nullptr;
  return Json{{"label", p.label}, {"bias", p.bias}, {"touch_process", p.touch_process}, {"notes", p.notes}};
}

Json experience_of(const Json& exe, const std::optional<std::string>& mode) {
  std::optional<std::string_view> name;
  // The views borrow from exe and mode, which outlive the resolve call. A non-string exe leaves
  // the name unset.
  if (exe.is_string()) name = exe.get_ref<const std::string&>();
  std::optional<std::string_view> m;
  if (mode) m = *mode;
  Json out;
  to_json(out, game::game_experience::resolve(name, m));
  return out;
}

Json art_block(const Sources& sources, const std::string& key) {
  if (!sources.art_entry) return nullptr;
  try {
    return sources.art_entry(key);
  } catch (...) {
    // An unreadable state becomes a full artwork payload with the storage error, so a card can
    // tell it from null, which stands for artwork that was not asked for.
    library_log(Level::warning, "game art snapshot unreadable for '" + key + "': " + failure_text());
    Json block;
    art::game_art_worker::to_json(
        block, art::game_art_worker::empty_payload(art::game_art_worker::STORAGE_ERROR, kArtUnreadable));
    return block;
  }
}

Json resource_block(const Sources& sources, const std::string& game) {
  try {
    // No hook gives a record with a reason to show; a hook that throws gives null. Neither stops
    // the other cards.
    if (!sources.resource_learning_status) return no_resource_learning(game);
    return sources.resource_learning_status(game);
  } catch (...) {
    library_log(Level::warning,
                "library: resource-learning status unreadable for '" + game + "': " + failure_text());
    return nullptr;
  }
}

Json read_demand(const Sources& sources) {
  try {
    // An empty hook means no demand engine and gives the standing record, while null is left for a
    // reading that failed.
    return sources.demand ? sources.demand() : no_demand_panel();
  } catch (...) {
    library_log(Level::warning, "library: demand status unreadable: " + failure_text());
    return nullptr;
  }
}

// The live runtime's game key and status, or none.
std::optional<std::pair<std::string, Json>> read_live_runtime(const Sources& sources) {
  try {
    if (!sources.live_runtime) return std::nullopt;
    const Json live = sources.live_runtime();
    if (!live.is_object()) return std::nullopt;
    const Json game = live.value("game", Json());
    if (!game.is_string()) return std::nullopt;
    // Normalized here because library_answer compares this key with the entries' keys. A name that
    // normalizes to nothing counts as no runtime.
    const std::optional<std::string> key = gl::normalize(game.get_ref<const std::string&>());
    if (!key) return std::nullopt;
    return std::make_pair(*key, live.value("status", Json::object()));
  } catch (...) {
    library_log(Level::warning, "library: situational runtime status unreadable: " + failure_text());
    return std::nullopt;
  }
}

std::optional<std::string> current_mode() {
  try {
    // A failure is not logged; the cards' experience is then resolved without a mode.
    return core::mode_manager::mode();
  } catch (...) {
    return std::nullopt;
  }
}

bool runtime_storage_error(const Json& status) {
  const Json e = status.value("storage_error", Json());
  // Null, false and "" mean no error. Any other value counts as one, such as a message, true, or
  // even 0.
  if (e.is_null() || e == Json(false)) return false;
  return !(e.is_string() && e.get_ref<const std::string&>().empty());
}

Json rows_of(const Json& status) {
  // A missing or wrongly typed "evidence" gives an empty list, so the caller can loop without
  // checking.
  const Json rows = status.value("evidence", Json::array());
  return rows.is_array() ? rows : Json::array();
}

// ---- The routes ----

Response library_answer(const Request& request, const Sources& sources) {
  // Hidden games need exactly "1", while artwork is left out only for exactly "0": ?art=false
  // still includes it.
  const bool include_hidden = request.query_value("include_hidden") == "1";
  const bool with_art = request.query_value("art") != "0";

  // Read once and used both for the capability records and for "store" below, so the two parts of
  // one answer agree.
  const gl::LibraryStoreStatus store = gl::store_status();
  // The first record holds for the whole machine, the second only for the running game under its
  // key. Both must exist before the entries are built, since gl::library takes them.
  auto [machine, per_game] = evidence_capabilities(store, sources);
  Json demand = read_demand(sources);
  std::vector<Json> entries = gl::library(include_hidden, machine, per_game);
  const std::optional<std::pair<std::string, Json>> runtime = read_live_runtime(sources);
  const std::optional<std::string> mode = current_mode();

  Json games = Json::array();
  for (Json& entry : entries) {
    const Json exe = entry.value("exe", Json());
    const Json key_field = entry.value("key", Json());
    const std::string key = key_field.is_string() ? key_field.get<std::string>() : std::string();
    entry["profile"] = builtin_profile(exe);
    entry["experience"] = experience_of(exe, mode);
    entry["art"] = with_art ? art_block(sources, key) : Json();
    // Asked by executable name when there is one, otherwise by the library key.
    entry["resource_learning"] = resource_block(
        sources,
        exe.is_string() && !exe.get_ref<const std::string&>().empty() ? exe.get<std::string>() : key);
    // The runtime observes one game, so only that game's card is refined. The empty key is ruled
    // out because it stands for an entry whose key is missing or not a string.
    if (runtime && !key.empty() && runtime->first == key)
      entry["learning"] = refine_learning(entry.value("learning", Json::object()), runtime->second);
    games.push_back(std::move(entry));
  }
  Json store_json;
  gl::to_json(store_json, store);
  // Taken before games is moved into the answer, as a moved-from Json has size 0.
  const std::size_t count = games.size();
  Json out = Json::object();
  // A store problem shows here and in "store"; the response still goes out with status 200 and
  // whatever games were read.
  out["ok"] = store.ok;
  out["games"] = std::move(games);
  out["demand"] = std::move(demand);
  out["count"] = count;
  out["store"] = std::move(store_json);
  out["steam"] = steam_status_cached();
  out["gate"] = gl::gate_requirements_json();
  Json states = Json::object();
  // Each state name maps to itself, which gives the dashboard a table of the known names.
  for (std::string_view state : gl::LEARNING_STATES) states[std::string(state)] = std::string(state);
  out["states"] = std::move(states);
  out["non_learning_states"] = Json{{std::string(gl::STORAGE_DEGRADED), std::string(gl::STORAGE_DEGRADED)}};
  return Response::json(out);
}

Response target_answer(const Request& request) {
  // The variant holds either the parsed request or the sentence to refuse it with, so the string
  // case has to be handled before std::get.
  std::variant<TargetRequest, std::string> parsed = parse_target_request(request.body);
  if (const std::string* refusal = std::get_if<std::string>(&parsed))
    return Response::json(Json{{"ok", false}, {"message", *refusal}}, 400);
  const TargetRequest& asked = std::get<TargetRequest>(parsed);
  const gl::Answer answer = gl::set_target_fps(asked.game, asked.fps);
  // Read back from the store and not echoed from the request; stays null when the change was
  // refused or the store holds no target for the game.
  Json target = nullptr;
  if (answer.done)
    if (const std::optional<int> stored = gl::target_fps(asked.game)) target = *stored;
  return Response::json(Json{{"ok", answer.done}, {"message", answer.message}, {"target_fps", target}},
                        answer.done ? 200 : 400);
}

// The picker's add step, given the path it validated: the library records
// the game, and game mode watches its executable from now on (start-up
// watches it again after a restart). The executable name stays out of the
// answer.
desktop_ui::Answer add_chosen_game(GameModeEngine* engine, const std::string& path) {
  gl::AddAnswer added = gl::add_selected_game(path);
  // Only a game added just now is handed to the engine; for any other outcome the library's body
  // and status pass through as they are.
  if (added.outcome == gl::AddOutcome::added) {
    const Json exe = added.body.value("exe", Json());
    // The game is in the library either way; a refusal is the engine's to log.
    if (engine != nullptr && exe.is_string()) {
      // An exception here is logged and the answer still reports the game as added, because the
      // library has already recorded it.
      try {
        (void)engine->add_game(exe.get_ref<const std::string&>());
      } catch (...) {
        library_log(Level::warning, "library: game mode could not watch " + exe.get<std::string>() +
                                        " yet; it is watched after the next start: " + failure_text());
      }
    }
    added.body.erase("exe");
  }
  return desktop_ui::Answer{std::move(added.body), added.status};
}

Response picker_answer(const Request& request, GameModeEngine* engine) {
  // Checked before choose_game, so a refused request never reaches the picker.
  if (!picker_body_accepted(request.body))
    return Response::json(Json{{"ok", false}, {"message", kPickerBodyRefused}}, 400);
  const desktop_ui::Answer answer =
      desktop_ui::choose_game([engine](const std::string& path) { return add_chosen_game(engine, path); });
  return Response::json(answer.body, answer.status);
}

// ---- The artwork download switch and the artwork files ----

Response art_settings_answer() {
  Json out = Json{{"ok", true}};
  const art::art_preferences::Status s = art::art_preferences::status();
  out["enabled"] = s.enabled;
  out["error"] = s.error ? Json(*s.error) : Json();
  return Response::json(out);
}

// Downloads switched on: every library entry, hidden ones too, is queued on
// the artwork worker. A failure here changes nothing of the answer.
void queue_whole_library() {
  try {
    const std::vector<Json> entries = gl::library(true);
    // The worker may take fewer games than it is offered, which is why the log line gives both
    // numbers.
    const std::size_t queued = art::game_art_worker::WORKER.enqueue_all(entries);
    library_log(Level::info, "game art: downloads switched on; " + std::to_string(queued) + " of " +
                                 std::to_string(entries.size()) + " games queued");
  } catch (...) {
    library_log(Level::warning, "game art: the library could not be queued: " + failure_text());
  }
}

Response art_settings_change(const Request& request) {
  const std::optional<bool> choice = art_settings_choice(request.body);
  // Tests whether a choice was given, not its value: {"enabled": false} yields an optional holding
  // false and passes.
  if (!choice) return Response::json(Json{{"ok", false}, {"message", "enabled must be true or false"}}, 400);
  Json answer = art::art_preferences::set_enabled(*choice);
  const bool ok = answer.value("ok", false);
  // Queued only after the switch was saved as on. A choice that failed to save, or one that turns
  // downloads off, queues nothing.
  if (ok && *choice) queue_whole_library();
  return Response::json(answer, ok ? 200 : 400);
}

// The largest artwork file served; the cache never holds a larger image.
constexpr std::size_t kArtFileReadLimit = 8388608;

// Two gates, either of which alone refuses every path outside the cache: the
// name pattern (checked before the name is joined to anything), then the
// cache's one policy (no device name, and the real path's folder is the
// cache's real folder). Every refusal is the same plain 404.
Response art_file_answer(const Request& request) {
  namespace ga = art::game_art;
  namespace wp = platform::winpath;
  const std::string name = request.param("filename");
  if (!ga::is_servable_name(name)) return Response::standard(404);
  const std::optional<std::string> real = ga::safe_cache_path(name);
  if (!real) return Response::standard(404);
  const std::string base = wp::filename(*real);
  const std::optional<std::string_view> mime =
      ga::cache_mime(base.substr(std::min(base.find('.'), base.size())));
  if (!mime) return Response::standard(404);
  try {
    // Works on the resolved path, not on the requested name, and is bound to that path's own
    // folder. A read that throws ends in the same 404 as a refused name.
    std::string body =
        core::safe_delete::read_file_within(*real, wp::parent(*real), std::nullopt, kArtFileReadLimit);
    Response r = Response::text(200, std::move(body), std::string(*mime));
    r.headers.set("Content-Disposition", "inline");
    return r;
  } catch (...) {
    return Response::standard(404);
  }
}

}  // namespace

std::pair<Json, Json> evidence_capabilities(const gl::LibraryStoreStatus& store, const Sources& sources) {
  // Null means no limit on collecting, "user_opted_out" that the player switched it off, and
  // "unknown" that the setting could not be read. Each of the three readings in this function has
  // its own try block, so one failure leaves the others intact.
  Json collection = nullptr;
  try {
    if (!sources.situational_enabled)
      throw std::runtime_error("the situation engine is not part of this build");
    if (!sources.situational_enabled()) collection = "user_opted_out";
  } catch (...) {
    collection = "unknown";
    library_log(Level::warning, "library capability: opt-in state unreadable: " + failure_text());
  }
  Json blockers = Json::array();
  try {
    const capture::Availability a =
        sources.frame_availability ? sources.frame_availability() : capture::availability();
    // The order counts, as the first blocker becomes frame_limit. Without elevation and without
    // the binary the list is ["not_elevated", "presentmon_absent"] and the limit is
    // "not_elevated".
    if (!a.is_admin) blockers.push_back("not_elevated");
    if (!a.has_binary) blockers.push_back("presentmon_absent");
  } catch (...) {
    // An empty list would read as no obstacle, so a failed check has to put something in it.
    blockers = Json::array({"unknown"});
    library_log(Level::warning, "library capability: frame availability unreadable: " + failure_text());
  }
  Json machine = Json::object();
  machine["game_key"] = nullptr;
  machine["collection_limit"] = std::move(collection);
  machine["frame_limit"] = blockers.empty() ? Json() : blockers.front();
  machine["frame_blockers"] = blockers;
  machine["capture_mode"] = nullptr;
  machine["capture_reason"] = nullptr;
  machine["detected"] = Json::array();
  machine["evaluated_at"] = wall_now_s();
  machine["tier"] = nullptr;
  // False only when the store reports a failed write; a write state that is not set counts as
  // fine.
  machine["storage_ok"] = !(store.write_ok.has_value() && !*store.write_ok);

  // The running game's own record: its capture policy is shown on its card
  // only, keyed by its library identity.
  Json per_game = Json::object();
  try {
    if (!sources.frame_health) throw std::runtime_error("the game mode engine is not part of this build");
    const Json health = sources.frame_health();
    const Json game = health.is_object() ? health.value("game", Json()) : Json();
    const Json policy = health.is_object() ? health.value("capture_policy", Json()) : Json();
    const std::optional<std::string> key =
        game.is_string() ? gl::normalize(game.get_ref<const std::string&>()) : std::nullopt;
    if (key && policy.is_object()) {
      // The permission proves itself for seconds only; game mode's own word
      // on what it holds decides: one within its renewal period is held, a
      // refusal is shown as the refusal it is, and one that lapsed or did not
      // verify says why.
      const Json state = health.value("capture_state", Json());
      const Json held = state.is_object() ? state.value("state", Json()) : Json();
      const Json why = state.is_object() ? state.value("reason", Json()) : Json();
      // A state given as text decides alone: "held" and "refused" both count as verified, any
      // other word does not. Only without such a word is the policy itself checked.
      const bool verified = held.is_string() ? (held == Json("held") || held == Json("refused"))
                                             : observe::verify_capture_policy(policy).first;
      const Json mode = policy.value("mode", Json());
      // The game's own blocker goes in front of the machine's, so frame_limit names it first. A
      // kernel anti-cheat game without elevation gives ["kernel_anticheat", "not_elevated"].
      Json game_blockers = Json::array();
      if (!verified)
        game_blockers.push_back("capture_policy_unverified");
      else if (mode == Json("blocked_kernel_ac"))
        game_blockers.push_back("kernel_anticheat");
      for (const Json& b : blockers) game_blockers.push_back(b);
      // Starts as a copy, so the collection limit, the storage flag and the evaluation time match
      // the machine record; only the capture fields differ.
      Json record = machine;
      record["game_key"] = *key;
      record["frame_limit"] = game_blockers.empty() ? Json() : game_blockers.front();
      record["frame_blockers"] = std::move(game_blockers);
      // Mode and detected names are taken from a verified policy only. Otherwise they keep the
      // machine record's null and empty list, and at most the reason for the failure is shown.
      if (verified) {
        Json names = Json::array();
        const Json detected = policy.value("detected", Json::array());
        if (detected.is_array())
          for (const Json& d : detected) {
            // An entry may be a plain name or an object with a "name"; anything else is skipped.
            if (d.is_string())
              names.push_back(d);
            else if (d.is_object() && d.value("name", Json()).is_string())
              names.push_back(d["name"]);
          }
        record["capture_mode"] = mode;
        record["capture_reason"] = policy.value("reason", Json());
        record["detected"] = std::move(names);
      } else if (why.is_string()) {
        record["capture_reason"] = why;
      }
      per_game[*key] = std::move(record);
    }
  } catch (...) {
    per_game = Json::object();
    library_log(Level::warning, "library capability: live policy unreadable: " + failure_text());
  }
  return {std::move(machine), std::move(per_game)};
}

// Adjusts a card's learning block to what the live runtime reports. When no case applies, the
// stage and label given by the library stay as they are.
Json refine_learning(Json learning, const Json& runtime_status) {
  if (!learning.is_object()) learning = Json::object();
  const Json status = runtime_status.is_object() ? runtime_status : Json::object();
  const Json context = status.value("context", Json());
  const Json rows = rows_of(status);
  auto any_row = [&rows](auto&& test) {
    // Rows that are not objects are skipped, because value() throws on them.
    for (const Json& row : rows)
      if (row.is_object() && test(row)) return true;
    return false;
  };
  const auto set = [&learning](const char* stage, const char* label) {
    learning["evidence_stage"] = stage;
    learning["label"] = label;
  };
  // The first match wins, so the order is the rule: storage trouble hides everything, a context
  // that is not ready hides any evidence, and a measured benefit outranks testing. Only a "ready"
  // of exactly true passes; 1 or "true" does not.
  if (runtime_storage_error(status)) {
    set("unavailable", "Evidence storage unavailable");
  } else if (!context.is_object() || context.value("ready", Json()) != Json(true)) {
    set("unavailable", "Observing; workload matching unavailable");
  } else if (any_row([](const Json& row) {
               // An improvement counts only while its recall is not blocked, that is, with
               // recall_blocked_until null or absent. A blocked row with "n_pairs" of 3 falls
               // through to the testing case.
               return row.value("verdict", Json()) == Json("measured_improvement") &&
                      row.value("recall_blocked_until", Json()).is_null();
             })) {
    set("measured_benefit", "Benefit measured for matching workload");
  } else if (any_row([](const Json& row) {
               const Json pairs = row.value("n_pairs", Json());
               // The type is checked first, since get<double>() throws on text or null. One pair
               // is enough; 0 is not.
               return pairs.is_number() && pairs.get<double>() >= 1.0;
             })) {
    set("testing", "Testing workload adjustments");
  }
  // Set in every case, null when the runtime gives no reason.
  learning["runtime_reason"] = status.value("reason", Json());
  return learning;
}

Json steam_status_cached() {
  SteamStatusSlot& slot = steam_slot();
  std::optional<Json> value;
  std::optional<double> at;
  {
    // Only the copies are made under the lock; the answer is put together after it is released.
    std::lock_guard lock(slot.lock);
    value = slot.value;
    at = slot.at;
  }
  if (!value)
    return Json{{"available", nullptr},       {"root", nullptr},           {"reason", kSteamUnchecked},
                {"libraries", Json::array()}, {"installed_apps", nullptr}, {"stats", nullptr},
                {"checked_at", nullptr}};
  // A stored value that is not an object is replaced by an empty one, so that checked_at can be
  // set by key.
  Json out = value->is_object() ? std::move(*value) : Json::object();
  out["checked_at"] = at ? Json(*at) : Json();
  return out;
}

void store_steam_status(Json record, double at) {
  SteamStatusSlot& slot = steam_slot();
  // Record and time are replaced under one lock, so no reader can pair a new record with an old
  // time.
  std::lock_guard lock(slot.lock);
  slot.value = std::move(record);
  slot.at = at;
}

void reset_steam_status_for_testing() {
  SteamStatusSlot& slot = steam_slot();
  std::lock_guard lock(slot.lock);
  slot.value.reset();
  slot.at.reset();
}

// The hooks must be filled before the first route is added, because the library handler copies
// sources at that point. The handlers keep the engine as a plain pointer, so it must outlive the
// application's routes; it may be null.
void install_routes(Application& app, GameModeEngine* engine, Sources sources) {
  if (!sources.art_entry)
    sources.art_entry = [](const std::string& key) {
      Json block;
      art::game_art_worker::to_json(block, art::game_art_worker::WORKER.entry(key));
      return block;
    };
  if (!sources.situational_enabled) sources.situational_enabled = engine_situational_enabled;
  if (!sources.frame_health)
    sources.frame_health = [engine] { return library_engine(engine).frame_health(); };
  // Without an engine this gives null and no warning, unlike frame_health above, which throws and
  // gets logged on each library request.
  if (!sources.live_runtime)
    sources.live_runtime = [engine] { return engine ? engine_live_runtime(*engine) : Json(); };

  app.get("/api/games/library", [sources](Request& request) { return library_answer(request, sources); });
  app.post("/api/games/target-fps", [](Request& request) { return target_answer(request); });
  app.post("/api/games/add", [engine](Request& request) { return picker_answer(request, engine); });
  app.get("/api/games/art-settings", [](Request&) { return art_settings_answer(); });
  app.post("/api/games/art-settings", [](Request& request) { return art_settings_change(request); });
  // The route only passes the name on; art_file_answer decides whether it may be served.
  app.get("/api/games/art/<path:filename>", [](Request& request) { return art_file_answer(request); });
}

}  // namespace tavrin::app::game_library_api
