/*
 * Registers the game mode and FPS audit consent routes and turns their requests into calls on the
 * engine pointer that the handlers share. Posted settings are checked in full before anything is
 * applied, so a refused body answers 400 and changes nothing. The profiles route joins the
 * engine's own list with profiles built from the learning summary, and the consent routes go to
 * the FPS scorer without needing the engine.
 */
#include "app/routes/game_mode_api.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/server/body_fields.h"
#include "capture/fps_scorer.h"
#include "core/number_format.h"
#include "core/text.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "learn/learning.h"
#include "optimize/all_modules.h"
#include "optimize/cpu_module.h"

namespace tavrin::app::game_mode_api {

namespace {

using core::Json;
using game::game_mode::GameModeEngine;

constexpr const char* kEnabledRefused = "enabled must be true or false";
constexpr std::size_t kMaxSuspendList = 200;
constexpr const char* kCategoriesRefused = "categories must be a list of category keys";

Response gm_refused(const std::string& message) {
  return Response::json(Json{{"ok", false}, {"message", message}}, 400);
}

// Called when a request arrives, not at registration, so install_routes accepts a null engine and
// only the handlers that need one throw.
GameModeEngine& gm_engine(GameModeEngine* engine) {
  if (engine == nullptr) throw std::runtime_error("the game mode engine is not part of this build");
  return *engine;
}

// The `enabled` of a switch body: an object whose `enabled` is a real
// boolean; with `exact` no other key may be there.
std::optional<bool> switch_value(const Request& request, bool exact) {
  // An empty result covers a body that is no object, a missing key, a value such as 1 or "true",
  // and, with exact, an extra key. Callers must test the optional itself, since a valid false is
  // also a result.
  const Json body = lenient_json_body(request.body);
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("enabled");
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  if (exact && body.size() != 1) return std::nullopt;
  return it->get<bool>();
}

// A switch answer with its `persisted` and, when not saved, the sentence.
Json persisted_answer(const char* key, bool value, bool saved) {
  Json out{{"ok", true}, {key, value}, {"persisted", saved}};
  if (!saved) out["message"] = kSessionOnly;
  return out;
}

// A number as the notes print it: whole numbers without a fraction.
std::string gm_number_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return core::number_format::shortest(v.get<double>());
  return "0";
}

// Bytes from 0x80 up count as letters so that a multi-byte UTF-8 character stays inside its run.
// The unsigned parameter keeps isalpha within the range it is defined for.
bool gm_letter(unsigned char c) { return std::isalpha(c) != 0 || c >= 0x80; }

// Each run of letters begins with a capital and goes on in lower case
// (letters outside ASCII are kept as they are and continue the run).
std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (unsigned char c : text) {
    if (gm_letter(c)) {
      // Digits and punctuation end a run, so "cs2.exe" becomes "Cs2.Exe". A word that opens with a
      // non-ASCII letter gets no capital: in "école" the first bytes start the run and the "c" is
      // already inside it.
      if (c < 0x80) c = static_cast<unsigned char>(in_run ? std::tolower(c) : std::toupper(c));
      in_run = true;
    } else {
      in_run = false;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// What the player calls a learned game: the library's name for it (the
// product name its executable gives), else the executable's name without
// ".exe", else the name as learned.
std::string learned_game_name(const std::string& name) {
  // The library lookup only improves the name, so an exception from it is swallowed and the name
  // falls back to one made from the executable.
  try {
    if (const std::optional<Json> entry = game::game_library::get(name)) {
      const Json known = entry->value("name", Json());
      if (known.is_string() && !known.get_ref<const std::string&>().empty()) return known.get<std::string>();
    }
  } catch (const std::exception&) {
  }
  if (core::text::lower(name).ends_with(".exe"))
    if (const std::optional<std::string> shown = game::game_library::display_from_exe(name)) return *shown;
  return name;
}

// Builds one profile entry from a learned game. Readings that are not numbers do not stop it: a
// missing CPU average or session count prints as 0, a missing GPU average as "GPU not measured",
// and an absent or empty bias becomes "balanced".
Json learned_profile(const Json& game, const std::string& name) {
  const Json sessions = game.value("sessions", Json());
  const Json cpu = game.value("cpu_avg", Json());
  const Json gpu = game.value("gpu_avg", Json());
  const Json confidence = game.value("confidence", Json());
  // The fraction is cut, not rounded: a confidence of 0.876 gives 87.6 and prints 87%. NaN and
  // infinity keep the 0, because converting them to an integer is undefined.
  std::int64_t percent = 0;
  if (confidence.is_number() && std::isfinite(confidence.get<double>()))
    percent = static_cast<std::int64_t>(std::trunc(confidence.get<double>() * 100.0));
  const std::string gpu_text = gpu.is_number() ? "GPU " + gm_number_text(gpu) + "%" : "GPU not measured";
  const Json bias = game.value("bias", Json());
  Json out = Json{
      {"label", title_case(name)},
      {"name", learned_game_name(name)},
      {"bias", bias.is_string() && !bias.get_ref<const std::string&>().empty() ? bias : Json("balanced")},
      {"touch_process", false},
      {"learned", true},
      {"notes", "Learned by Tavrin \u2014 " + gm_number_text(sessions) + " session(s), " +
                    std::to_string(percent) + "% confident (CPU " + gm_number_text(cpu) + "% / " + gpu_text +
                    ")."}};
  // The executable the profile was learned under, where it is one.
  if (core::text::lower(name).ends_with(".exe")) out["exe"] = name;
  return out;
}

core::StepReport cpu_trim() {
  // The cast gives null both when no module is found under "cpu" and when the one found has
  // another type; a temporary module then does the trim.
  auto listed = std::dynamic_pointer_cast<optimize::cpu_module::CPUModule>(optimize::ALL_MODULES.find("cpu"));
  if (listed) return listed->trim_background_ram();
  optimize::cpu_module::CPUModule own;
  return own.trim_background_ram();
}

Json gm_learning_summary() {
  // The pointer is loaded once, so the null test and the call use the same value. Without a
  // learning engine the empty object makes profiles_with_learned return the built-in list alone.
  learn::learning::LearningEngine* learning = learn::learning::LEARNING.load();
  return learning ? learning->summary() : Json::object();
}

}  // namespace

// Appends a learned profile for each named game whose lower-cased name matches no label already
// listed. Built-in profiles therefore win over learned ones, and their order is kept. A summary
// without a games array adds nothing.
Json profiles_with_learned(Json builtin, const Json& summary) {
  if (!builtin.is_array()) builtin = Json::array();
  std::set<std::string> known;
  for (const Json& p : builtin)
    if (p.is_object() && p.value("label", Json()).is_string())
      known.insert(core::text::lower(p["label"].get<std::string>()));
  const Json games = summary.is_object() ? summary.value("games", Json::array()) : Json::array();
  if (!games.is_array()) return builtin;
  for (const Json& g : games) {
    if (!g.is_object() || !g.value("game", Json()).is_string()) continue;
    // Trimming and lower-casing come before the comparison, so " CS2.exe " and "cs2.exe" yield one
    // profile, from whichever comes first. The trimmed name keeps its case for the profile itself.
    const std::string name = core::text::trim(g["game"].get<std::string>());
    const std::string low = core::text::lower(name);
    if (name.empty() || known.count(low)) continue;
    builtin.push_back(learned_profile(g, name));
    known.insert(low);
  }
  return builtin;
}

void install_routes(Application& app, GameModeEngine* engine, Sources sources) {
  // The defaults must be filled in before the handlers below copy these functions; a copy taken
  // earlier would stay empty and throw when called.
  if (!sources.learning_summary) sources.learning_summary = gm_learning_summary;
  if (!sources.trim_background_ram) sources.trim_background_ram = cpu_trim;

  // ---- The switches ----
  app.post("/api/gamemode/autodetect", [engine](Request& request) {
    GameModeEngine& e = gm_engine(engine);
    const std::optional<bool> v = switch_value(request, false);
    if (!v) return gm_refused(kEnabledRefused);
    e.set_auto_detect(*v);
    return Response::json(Json{{"ok", true}, {"auto_detect", *v}, {"status", e.status()}});
  });
  using Setter = bool (GameModeEngine::*)(bool, bool);
  // These four switches differ only in path, answer key and setter, so one handler serves them
  // all. A new switch of the same shape needs just another row.
  const std::tuple<const char*, const char*, Setter> saved_switches[] = {
      {"/api/gamemode/probalance", "probalance", &GameModeEngine::set_probalance},
      {"/api/gamemode/suspend", "suspend_enabled", &GameModeEngine::set_suspend_enabled},
      {"/api/gamemode/smoothness", "smoothness", &GameModeEngine::set_smoothness},
      {"/api/gamemode/affinity", "pin_affinity", &GameModeEngine::set_pin_affinity},
  };
  for (const auto& [path, key, setter] : saved_switches) {
    // The key and setter are copied into the handler because the table is local and gone once
    // install_routes returns.
    app.post(path, [engine, key = key, setter = setter](Request& request) {
      GameModeEngine& e = gm_engine(engine);
      const std::optional<bool> v = switch_value(request, false);
      if (!v) return gm_refused(kEnabledRefused);
      // The setter's result is reported as persisted and is no refusal: a false still answers ok,
      // with the session-only sentence added.
      const bool saved = (e.*setter)(*v, true);
      return Response::json(persisted_answer(key, *v, saved));
    });
  }
  app.post("/api/gamemode/stutter-react", [engine](Request& request) {
    GameModeEngine& e = gm_engine(engine);
    // This switch takes the exact form, so a body with any key besides enabled is refused, unlike
    // the switches above.
    const std::optional<bool> v = switch_value(request, true);
    if (!v) return gm_refused(kEnabledRefused);
    e.set_stutter_react(Json(*v));
    return Response::json(Json{{"ok", true}, {"react", *v}});
  });

  app.post("/api/gamemode/suspend-categories", [engine](Request& request) {
    GameModeEngine& e = gm_engine(engine);
    // Nothing is saved for a body that is not an object of category keys:
    // a stray request never clears the player's choice.
    const ObjectBody read = object_body(request.body);
    if (read.refused()) return gm_refused(read.reason());
    if (const auto unknown = unknown_fields(read.value, {"categories"}))
      return gm_refused("Only the paused categories can be set here: " + *unknown);
    // A null or absent value is handed on as an empty list.
    Json categories = read.value.value("categories", Json());
    if (categories.is_null()) categories = Json::array();
    if (!categories.is_array()) return gm_refused(kCategoriesRefused);
    // The whole list is checked before the engine sees it, so one entry that is not text refuses
    // the request without applying the others.
    for (const Json& key : categories)
      if (!key.is_string()) return gm_refused(kCategoriesRefused);
    Json list = Json::array();
    // The setter returns the resulting program names, which become suspend_list. The categories
    // are then read back from the engine, so the answer shows what it holds after the call and not
    // an echo of the request.
    for (std::string& name : e.set_suspend_categories(categories)) list.push_back(std::move(name));
    Json enabled = Json::array();
    for (std::string& key : e.suspend_categories()) enabled.push_back(std::move(key));
    return Response::json(
        Json{{"ok", true}, {"categories", std::move(enabled)}, {"suspend_list", std::move(list)}});
  });

  // ---- The watcher ----
  app.post("/api/gamemode/start", [engine](Request& request) {
    GameModeEngine& e = gm_engine(engine);
    const ObjectBody read = object_body(request.body);
    if (read.form == BodyForm::not_json) return gm_refused(read.reason());
    if (read.form == BodyForm::not_object) return gm_refused("Send a JSON object.");
    const Json& body = read.value;
    // A request never names which programs count as games, nor anything
    // else the watcher does not take.
    if (const auto unknown = unknown_fields(body, {"suspend_enabled", "suspend_list"}))
      return gm_refused("Game mode starts with only suspend_enabled and suspend_list: " + *unknown);
    const Json suspend = body.value("suspend_enabled", Json());
    if (!suspend.is_null() && !suspend.is_boolean())
      return gm_refused("suspend_enabled must be true or false");
    const Json names = body.value("suspend_list", Json());
    // A list of 200 names passes and one of 201 is refused.
    if (!names.is_null() && (!names.is_array() || names.size() > kMaxSuspendList))
      return gm_refused("suspend_list must be a list of program names");
    // Stays empty when the body has no suspend_enabled, which keeps that key and persisted out of
    // the answer. This differs from a false, which means the setting was not saved.
    std::optional<bool> saved;
    if (suspend.is_boolean()) saved = e.set_suspend_enabled(suspend.get<bool>());
    // An empty list is treated like an absent one and leaves the engine's list as it is. Both
    // settings are applied before the watcher is started.
    if (names.is_array() && !names.empty()) e.set_suspend_list(names);
    const game::game_mode::WatchAnswer w = e.start_watching();
    Json out{{"ok", w.ok}, {"message", w.message}};
    if (saved) {
      out["suspend_enabled"] = suspend;
      out["persisted"] = *saved;
      // The sentence is appended so that the watcher's own message is kept.
      if (!*saved) out["message"] = w.message + " " + kSessionOnly;
    }
    return Response::json(out);
  });
  app.post(
      "/api/gamemode/stop",
      [engine](Request&) {
        const game::game_mode::WatchAnswer w = gm_engine(engine).stop_watching();
        return Response::json(Json{{"ok", w.ok}, {"message", w.message}});
      },
      RouteOptions{.body = BodyRule::none});
  app.post(
      "/api/gamemode/trim",
      [trim = sources.trim_background_ram](Request&) {
        const core::StepReport r = trim();
        return Response::json(Json{{"ok", r.ok}, {"message", r.message}});
      },
      RouteOptions{.body = BodyRule::none});

  // ---- The engine's views ----
  app.get("/api/gamemode/stutter-watch",
          [engine](Request&) { return Response::json(gm_engine(engine).stutter_status()); });
  app.get("/api/gamemode/frame-health",
          [engine](Request&) { return Response::json(gm_engine(engine).frame_health()); });
  app.get("/api/anticheat/scan",
          [engine](Request&) { return Response::json(gm_engine(engine).live_anticheat_scan()); });
  app.get("/api/gamemode/status", [engine](Request&) { return Response::json(gm_engine(engine).status()); });
  // The summary is fetched anew for each request, so a game learned since the last one shows up
  // without registering the routes again.
  app.get("/api/gamemode/profiles", [engine, summary = sources.learning_summary](Request&) {
    return Response::json(profiles_with_learned(gm_engine(engine).list_profiles(), summary()));
  });

  // ---- The in-play FPS audit consent ----
  app.get("/api/fps-audit/optin", [](Request&) {
    return Response::json(Json{{"enabled", capture::fps_scorer::audit_opt_in()}});
  });
  app.post("/api/fps-audit/optin", [](Request& request) {
    const std::optional<bool> v = switch_value(request, false);
    if (!v) return gm_refused(kEnabledRefused);
    bool stored = false;
    try {
      // The answer carries the value the scorer returns, not the one requested. If saving throws,
      // the setting is read again so that the 500 answer still shows the current state.
      stored = capture::fps_scorer::set_audit_opt_in(Json(*v));
    } catch (const std::exception& e) {
      return Response::json(
          Json{{"ok", false},
               {"enabled", capture::fps_scorer::audit_opt_in()},
               {"message", std::string("The experiment preference could not be saved. ") + e.what()}},
          500);
    }
    return Response::json(Json{{"ok", true}, {"enabled", stored}});
  });
}

}  // namespace tavrin::app::game_mode_api
