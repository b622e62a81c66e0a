// The game mode routes over an engine on the simulated PC: the switch routes
// refuse anything but a real boolean and call nothing, answer their fields
// and say when a choice holds for this run only; the category, start, stop
// and trim routes; the engine's views and status; the profiles with the
// learned games; the FPS audit consent; and the engine as the generic
// module "gamemode".
#include "app/routes/game_mode_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/routes/module_api.h"
#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "capture/fps_scorer.h"
#include "core/changegate.h"
#include "core/safe_write.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "game/launch_smoothness.h"
#include "optimize/all_modules.h"
#include "support/game_session.h"
#include "support/route_calls.h"

namespace tavrin::app {
namespace {

using core::Json;
using game::game_mode::GameModeEngine;
namespace gate = core::changegate;
using RouteStrings = std::vector<std::string>;

// The Windows normal priority class. The ProBalance test expects a lowered process to differ from
// it and a restored one to equal it again.
constexpr std::uint32_t kNormalPriority = 0x20;
// Goes into both the session cookie and the X-Tavrin-CSRF header, so a request that carries both
// matches itself.
constexpr const char* kRouteCsrf = "c";

class GameModeRoutes : public testing::GameSessionTest {
 protected:
  // The audit hook is set through a free function and outlives a test, so it is cleared before the
  // base class tears down; otherwise a throwing hook would still meet whatever is written then and
  // in later tests. The session opt-out is reset for the same reason, since the consent test ends
  // with consent switched off.
  void TearDown() override {
    core::safe_write::set_audit_hook({});
    capture::fps_scorer::reset_session_optout_for_testing();
    GameSessionTest::TearDown();
  }
  // The routes over `e`, with the summary and trim of this test.
  std::unique_ptr<Application> routes(GameModeEngine& e) {
    // The routes work on the engine through a plain pointer and read this fixture through the
    // lambda, so the engine must outlive the application. The tests declare the engine first for
    // that reason.
    auto app = std::make_unique<Application>();
    game_mode_api::Sources s;
    // The summary is read when a route asks for it, not when the routes are installed, so a test
    // can fill it after calling routes().
    s.learning_summary = [this] { return summary; };
    game_mode_api::install_routes(*app, &e, s);
    return app;
  }
  static Json body_of(const Response& r) { return Json::parse(r.body); }
  static void unwritable_settings() {
    // Only the replace event throws, which fails a settings write at the point where the new file
    // would take the old one's place. The hook stays in force until TearDown, so a test calls this
    // after the steps that need a working save.
    core::safe_write::set_audit_hook([](std::string_view event, const std::vector<std::string>&) {
      if (event == core::safe_write::audit_event::replace) throw std::runtime_error("disk full");
    });
  }

  Json summary = Json::object();
};

const RouteStrings kSwitchRoutes = {"/api/gamemode/autodetect", "/api/gamemode/probalance",
                                    "/api/gamemode/suspend",    "/api/gamemode/smoothness",
                                    "/api/gamemode/affinity",   "/api/gamemode/stutter-react"};

TEST_F(GameModeRoutes, SwitchRoutesRefuseAnythingButARealBooleanAndCallNothing) {
  GameModeEngine e;
  auto app = routes(e);
  const Json refused{{"ok", false}, {"message", "enabled must be true or false"}};
  // The generation belongs to the process, not to this engine, so it is compared with its value at
  // the start and not with a fixed number.
  const gate::Generation before = gate::generation();
  // Six routes times seven bodies make 42 requests. The bodies cover a number, a string, null, a
  // missing key, an array, text that does not parse and an empty body; each gets the same 400
  // answer.
  for (const std::string& path : kSwitchRoutes)
    for (const char* body : {R"({"enabled": 1})", R"({"enabled": "true"})", R"({"enabled": null})", "{}",
                             "[true]", "not json", ""}) {
      const Response r = testing::call_route(*app, "POST", path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(body_of(r), refused) << path << " " << body;
    }
  // Only stutter-react takes exactly {"enabled": ...}.
  Response r =
      testing::call_route(*app, "POST", "/api/gamemode/stutter-react", R"({"enabled": true, "x": 1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(gate::generation(), before);  // no setter ran
  // Both switches are off in a fresh engine, so a refused body such as 1 or "true" that was taken
  // as on would show here.
  EXPECT_FALSE(e.stutter_react());
  EXPECT_FALSE(e.auto_detect());
}

TEST_F(GameModeRoutes, SwitchRoutesAnswerTheirFieldsAndIgnoreOtherKeys) {
  GameModeEngine e;
  auto app = routes(e);
  // The extra key "x" is ignored here, while the stutter-react route refuses the same body.
  Response r = testing::call_route(*app, "POST", "/api/gamemode/autodetect", R"({"enabled": true, "x": 1})");
  ASSERT_EQ(r.status, 200);
  Json a = body_of(r);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["auto_detect"], true);
  EXPECT_EQ(a["status"]["auto_detect"], true);
  EXPECT_EQ(a["status"]["auto_optimize_reason"], "legacy_automation_retired");

  // Each path is paired with the field it answers, which is not always the last part of the path:
  // suspend answers suspend_enabled and affinity answers pin_affinity.
  const std::pair<const char*, const char*> saved[] = {{"/api/gamemode/probalance", "probalance"},
                                                       {"/api/gamemode/suspend", "suspend_enabled"},
                                                       {"/api/gamemode/smoothness", "smoothness"},
                                                       {"/api/gamemode/affinity", "pin_affinity"}};
  for (const auto& [path, key] : saved) {
    r = testing::call_route(*app, "POST", path, R"({"enabled": false, "x": 1})");
    ASSERT_EQ(r.status, 200) << path;
    // The whole object is compared, so a saved choice must carry no message; that field appears
    // only when persisted is false.
    EXPECT_EQ(body_of(r), (Json{{"ok", true}, {key, false}, {"persisted", true}})) << path;
  }
  EXPECT_FALSE(e.probalance() || e.suspend_enabled() || e.smoothness_enabled() || e.pin_affinity());

  r = testing::call_route(*app, "POST", "/api/gamemode/stutter-react", R"({"enabled": true})");
  // This switch answers "react" and has no persisted field, which is why it is not in the table
  // above.
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"react", true}}));
  EXPECT_TRUE(e.stutter_react());

  // A settings file that cannot be written: the choice holds for this run.
  unwritable_settings();
  // The first loop left all four switches off, so turning them on now shows that the engine took
  // the new value although the write failed. The status stays 200; only persisted and the message
  // tell the difference.
  for (const auto& [path, key] : saved) {
    r = testing::call_route(*app, "POST", path, R"({"enabled": true})");
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(body_of(r),
              (Json{{"ok", true},
                    {key, true},
                    {"persisted", false},
                    {"message", "Saved for this session only: Tavrin could not write its settings file."}}))
        << path;
  }
  EXPECT_TRUE(e.probalance() && e.suspend_enabled() && e.smoothness_enabled() && e.pin_affinity());
}

TEST_F(GameModeRoutes, TurningProBalanceAndSmoothnessOffPutsBackWhatTheyChanged) {
  GameModeEngine& e = engine();
  auto app = routes(e);
  const std::uint32_t game = spawn("mygame.exe");
  ASSERT_TRUE(e.add_game("mygame.exe"));
  // Puts the engine into a running session directly, so the tick below has a game to protect
  // without starting the watcher.
  e.set_session_for_testing(game, "mygame.exe", "0123456789abcdef0123456789abcdef",
                            Json{{"label", "My Game"}});
  const std::uint32_t busy = spawn("busyapp.exe");
  // The tick returns the number of processes it lowered. The game at 90 is the busiest but is left
  // alone, and busyapp.exe at 30 is the one that counts, so the result is 1.
  ASSERT_EQ(e.probalance_tick(
                game::game_mode::PassProcesses{{game, "mygame.exe", 90.0}, {busy, "busyapp.exe", 30.0}}),
            1);
  // Without this check the comparison after the request would also pass if the tick had changed
  // nothing.
  ASSERT_NE(state(busy)->priority, kNormalPriority);
  Response r = testing::call_route(*app, "POST", "/api/gamemode/probalance", R"({"enabled": false})");
  EXPECT_EQ(r.status, 200);
  // No further tick runs between the request and this check, so the route itself must put the
  // priority back before it answers.
  EXPECT_EQ(state(busy)->priority, kNormalPriority);
  EXPECT_EQ(e.probalance_active(), 0u);

  // Smoothness is applied through free functions and not through the engine, yet the engine's
  // switch has to undo it. The two asserts make sure there is something to undo.
  ASSERT_TRUE(game::launch_smoothness::apply().applied);
  ASSERT_TRUE(game::launch_smoothness::is_active());
  r = testing::call_route(*app, "POST", "/api/gamemode/smoothness", R"({"enabled": false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(game::launch_smoothness::is_active());
}

TEST_F(GameModeRoutes, SuspendCategoriesEnableExactlyTheListedOnes) {
  GameModeEngine e;
  auto app = routes(e);
  // An unknown key is dropped, not refused: "nope" disappears and "media" alone expands to its
  // four programs.
  Response r = testing::call_route(*app, "POST", "/api/gamemode/suspend-categories",
                                   R"({"categories": ["media", "nope"]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      body_of(r),
      (Json{{"ok", true},
            {"categories", Json::array({"media"})},
            {"suspend_list", Json::array({"Spotify.exe", "iTunes.exe", "AppleMusic.exe", "Deezer.exe"})}}));

  // An explicit empty list is a valid choice that clears what the previous request enabled.
  r = testing::call_route(*app, "POST", "/api/gamemode/suspend-categories", R"({"categories": []})");
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"categories", Json::array()}, {"suspend_list", Json::array()}}));
  EXPECT_TRUE(e.suspend_list().empty());

  r = testing::call_route(*app, "POST", "/api/gamemode/suspend-categories", R"({"categories": "a"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", "categories must be a list of category keys"}}));

  // A body that is no object of category keys is refused and clears nothing.
  ASSERT_FALSE(e.set_suspend_categories(Json::array({"updaters"})).empty());
  // An unknown string is dropped, but a value that is no string refuses the whole list:
  // ["updaters", 5] does not fall back to "updaters". Unknown fields are refused as well, unlike
  // on most of the boolean switches.
  const std::pair<const char*, const char*> refusals[] = {
      {"[1]", "The request body must be a JSON object."},
      {"not json", "The request body is not valid JSON."},
      {R"({"categories": ["updaters", 5]})", "categories must be a list of category keys"},
      {R"({"categories": ["updaters"], "zzz": 1})",
       "Only the paused categories can be set here: unknown fields: ['zzz']"},
  };
  for (const auto& [text, message] : refusals) {
    r = testing::call_route(*app, "POST", "/api/gamemode/suspend-categories", text);
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", message}})) << text;
    EXPECT_EQ(e.suspend_categories(), std::vector<std::string>({"updaters"})) << text;
  }
  // An absent key counts as an empty list.
  r = testing::call_route(*app, "POST", "/api/gamemode/suspend-categories", "{}");
  // "updaters" was still enabled after the refusals, so the empty answer shows that the missing
  // key really cleared it.
  EXPECT_EQ(body_of(r)["categories"], Json::array());
  EXPECT_TRUE(e.suspend_list().empty());
}

TEST_F(GameModeRoutes, StartValidatesItsBodyAndNeverNamesGames) {
  GameModeEngine e;
  auto app = routes(e);
  const gate::Generation before = gate::generation();
  // Neither 0 nor "false" passes for the boolean, and a single name does not pass for a list of
  // one.
  const std::pair<const char*, const char*> refusals[] = {
      {"[]", "Send a JSON object."},
      {R"("text")", "Send a JSON object."},
      {R"({"suspend_enabled": "false"})", "suspend_enabled must be true or false"},
      {R"({"suspend_enabled": 0})", "suspend_enabled must be true or false"},
      {R"({"suspend_list": "OneDrive.exe"})", "suspend_list must be a list of program names"},
      {"not json", "The request body is not valid JSON."},
      // A request never names which programs count as games.
      {R"({"custom_games": ["cmd.exe"]})",
       "Game mode starts with only suspend_enabled and suspend_list: unknown fields: ['custom_games']"},
  };
  for (const auto& [body, message] : refusals) {
    const Response r = testing::call_route(*app, "POST", "/api/gamemode/start", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", message}})) << body;
  }
  Json names = Json::array();
  // Builds app0.exe to app200.exe, 201 well-formed names. The list is refused for its length
  // alone, with the same message as a value of the wrong type.
  for (int i = 0; i < 201; ++i) names.push_back("app" + std::to_string(i) + ".exe");
  Response r = testing::call_route(*app, "POST", "/api/gamemode/start", Json{{"suspend_list", names}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["message"], "suspend_list must be a list of program names");
  // Checked once after all the refusals, so none of them may have changed a setting or started the
  // watcher.
  EXPECT_EQ(gate::generation(), before);
  EXPECT_FALSE(e.watching());

  // Taken before the start so that the list can be compared afterwards: starting must leave the
  // set of watched games as it was.
  const RouteStrings watched = e.game_exe_list();
  r = testing::call_route(*app, "POST", "/api/gamemode/start", "{}");
  // With no choices in the body the answer has no suspend_enabled or persisted field; both appear
  // in the later start that sends a choice.
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", "Game mode watcher started"}}));
  EXPECT_TRUE(e.watching());
  EXPECT_EQ(e.game_exe_list(), watched);
  r = testing::call_route(*app, "POST", "/api/gamemode/stop");
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", "Game mode watcher stopped"}}));
  EXPECT_FALSE(e.watching());

  // A suspend list replaces the engine's through the suspend filter; an
  // unsaved choice says so after the watcher's answer.
  unwritable_settings();
  r = testing::call_route(*app, "POST", "/api/gamemode/start",
                          R"({"suspend_enabled": false, "suspend_list": ["OneDrive.exe", "explorer.exe"]})");
  EXPECT_EQ(body_of(r),
            (Json{{"ok", true},
                  {"message",
                   "Game mode watcher started Saved for this session only: Tavrin could not write its "
                   "settings file."},
                  {"suspend_enabled", false},
                  {"persisted", false}}));
  // The filter drops explorer.exe from the request and keeps OneDrive.exe. The new list applies to
  // this run although saving failed.
  EXPECT_EQ(e.suspend_list(), RouteStrings{"OneDrive.exe"});
  EXPECT_FALSE(e.suspend_enabled());
  // Stops the second watcher so that none is running when the engine goes out of scope.
  EXPECT_TRUE(body_of(testing::call_route(*app, "POST", "/api/gamemode/stop"))["ok"]);
}

TEST_F(GameModeRoutes, ViewsStatusTrimAndProfilesAnswerTheEngine) {
  GameModeEngine e;
  auto app = routes(e);
  EXPECT_EQ(body_of(testing::call_route(*app, "GET", "/api/gamemode/status"))["auto_optimize_reason"],
            "legacy_automation_retired");
  // The view is compared with the engine's own answer, so this test pins no field values and need
  // not change when the view gains fields.
  EXPECT_EQ(body_of(testing::call_route(*app, "GET", "/api/gamemode/frame-health")), e.frame_health());
  EXPECT_EQ(body_of(testing::call_route(*app, "GET", "/api/gamemode/stutter-watch")), e.stutter_status());
  EXPECT_EQ(body_of(testing::call_route(*app, "GET", "/api/anticheat/scan"))["status"], "complete");
  const Json trim = body_of(testing::call_route(*app, "POST", "/api/gamemode/trim"));
  // Trimming may succeed or fail here, so only the shape is fixed: a boolean, a text and nothing
  // else.
  EXPECT_TRUE(trim["ok"].is_boolean());
  EXPECT_TRUE(trim["message"].is_string());
  EXPECT_EQ(trim.size(), 2u);

  // A learned executable is named as the library names it (its product
  // name), else by its file name without ".exe".
  ASSERT_TRUE(
      game::game_library::record_launch("Skyline Rally", "C:\\Games\\SkylineRally\\SkylineRally.exe"));
  // Six rows go in and four learned profiles come out: the blank name and "APEX LEGENDS" add none.
  // The first two rows are executables, the others plain names with untidy spacing or case.
  summary = Json{{"games", Json::array({
                               Json{{"game", "SkylineRally.exe"}, {"sessions", 1}},
                               Json{{"game", "Night_Drive.exe"}, {"sessions", 1}},
                               Json{{"game", " counter strike "},
                                    {"bias", nullptr},
                                    {"confidence", 0.756},
                                    {"sessions", 4},
                                    {"cpu_avg", 37},
                                    {"gpu_avg", nullptr}},
                               Json{{"game", "APEX LEGENDS"}, {"bias", "gpu"}, {"sessions", 9}},
                               Json{{"game", "my-game 2"},
                                    {"bias", "gpu"},
                                    {"confidence", 0.5},
                                    {"sessions", 2},
                                    {"cpu_avg", 20},
                                    {"gpu_avg", 81}},
                               Json{{"game", "  "}},
                           })}};
  Json profiles = body_of(testing::call_route(*app, "GET", "/api/gamemode/profiles"));
  const Json builtin = e.list_profiles();
  ASSERT_EQ(profiles.size(), builtin.size() + 4);
  // The built-in profiles come first, unchanged and in their own order; learned ones follow in the
  // order of the summary.
  for (std::size_t i = 0; i < builtin.size(); ++i) EXPECT_EQ(profiles[i], builtin[i]);
  EXPECT_EQ(profiles[builtin.size()]["name"], "Skyline Rally");
  EXPECT_EQ(profiles[builtin.size()]["exe"], "SkylineRally.exe");
  // The library has no record of Night_Drive.exe, so the name is made from the file name: the
  // extension goes and the underscore becomes a space.
  EXPECT_EQ(profiles[builtin.size() + 1]["name"], "Night Drive");
  // Removes the two executables just checked, so the index builtin.size() now means "counter
  // strike", which stood two places later.
  profiles.erase(profiles.begin() + static_cast<std::ptrdiff_t>(builtin.size()),
                 profiles.begin() + static_cast<std::ptrdiff_t>(builtin.size()) + 2);
  // The name is trimmed and the label gets capitals. A null bias becomes "balanced", 0.756 is cut
  // to 75% and not rounded to 76%, and a null GPU average reads "not measured" instead of 0%.
  EXPECT_EQ(profiles[builtin.size()],
            (Json{{"label", "Counter Strike"},
                  {"name", "counter strike"},
                  {"bias", "balanced"},
                  {"touch_process", false},
                  {"learned", true},
                  {"notes",
                   "Learned by Tavrin \u2014 4 session(s), 75% confident (CPU 37% / GPU not measured)."}}));
  // A letter after a hyphen is capitalised too, while the name keeps its lower case.
  EXPECT_EQ(profiles[builtin.size() + 1]["label"], "My-Game 2");
  EXPECT_EQ(profiles[builtin.size() + 1]["name"], "my-game 2");
  EXPECT_EQ(profiles[builtin.size() + 1]["bias"], "gpu");
  EXPECT_EQ(profiles[builtin.size() + 1]["notes"],
            "Learned by Tavrin \u2014 2 session(s), 50% confident (CPU 20% / GPU 81%).");
}

TEST_F(GameModeRoutes, TheFpsAuditConsentIsReadWithoutCsrfAndStoredStrictly) {
  GameModeEngine e;
  auto app = routes(e);
  NoGate gate;
  LocalControlPlane plane(LaunchEnvironment{"7331", "nonce", "token"}, gate);
  plane.install(*app);
  // Builds the request by hand so that it can be sent with or without the CSRF proof. The session
  // cookie is always there, so the flag changes only the Origin and the token header. Host and
  // Origin use the port given to the control plane.
  auto request = [&](const std::string& method, const std::string& body, bool csrf) {
    Request r;
    r.method = method;
    r.path = r.target = "/api/fps-audit/optin";
    r.body = body;
    r.headers.add("Host", "127.0.0.1:7331");
    r.headers.add("Content-Type", "application/json");
    r.headers.add("Cookie", "tavrin_session=" + app->session_codec().encode(
                                                    Json{{"tavrin_ui", true}, {"tavrin_csrf", kRouteCsrf}}));
    if (csrf) {
      r.headers.add("Origin", "http://127.0.0.1:7331");
      r.headers.add("X-Tavrin-CSRF", kRouteCsrf);
    }
    return app->handle(r);
  };
  Response r = request("GET", "", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), (Json{{"enabled", false}}));
  // The body is valid and the session cookie is present, so this 403 comes from the missing Origin
  // and token, before the value matters.
  EXPECT_EQ(request("POST", R"({"enabled": true})", false).status, 403);

  r = request("POST", R"({"enabled": "yes"})", true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", "enabled must be true or false"}}));
  r = request("POST", R"({"enabled": true, "x": 1})", true);
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"enabled", true}}));
  // Read back in a separate request, so it shows the stored consent and not an echo of the POST
  // body.
  EXPECT_EQ(body_of(request("GET", "", false)), (Json{{"enabled", true}}));

  unwritable_settings();
  r = request("POST", R"({"enabled": false})", true);
  // Unlike the game mode switches, which answer 200 with persisted false, a consent that cannot be
  // saved is reported as a failure.
  EXPECT_EQ(r.status, 500);
  const Json failed = body_of(r);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["enabled"], false);  // off holds for this run even so
  // rfind with position 0 returns 0 only if the message starts with this text; what follows is
  // left open.
  EXPECT_EQ(failed["message"].get<std::string>().rfind("The experiment preference could not be saved. ", 0),
            0u);
}

TEST_F(GameModeRoutes, TheEngineIsTheGenericModuleGamemode) {
  GameModeEngine e;
  // The module registry is shared by the whole process, so its entries are copied here and put
  // back at the end.
  const auto before = optimize::ALL_MODULES.entries();
  // The shared pointer is built on an empty owner, so it points at the engine without ever
  // deleting it. The engine lives on the stack, so this entry must leave the registry before the
  // test returns.
  optimize::ALL_MODULES.add("gamemode", std::shared_ptr<core::Module>(std::shared_ptr<void>(), &e));
  Application app;
  RouteStrings order;
  module_api::install_routes(app, [&] {
    // Records whether the watcher already ran when the callback was called, which turns the order
    // of the two steps into a text that can be compared.
    order.push_back(e.watching() ? "baseline after start" : "baseline");
    return true;
  });
  const Json modules = body_of(testing::call_route(app, "GET", "/api/modules"));
  EXPECT_EQ(modules["gamemode"],
            (Json{{"name", "Game Mode Engine"},
                  {"description", "Auto-applies performance profile on game launch, reverts on exit"},
                  {"icon", ""}}));
  Response r = testing::call_route(app, "POST", "/api/module/gamemode/apply", "{}");
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", "Game mode watcher started"}}));
  // Exactly one entry: the callback ran once, before the watcher started, and listing the modules
  // did not call it.
  EXPECT_EQ(order, RouteStrings{"baseline"});
  EXPECT_EQ(body_of(testing::call_route(app, "GET", "/api/module/gamemode/status"))["watching"], true);
  r = testing::call_route(app, "POST", "/api/module/gamemode/restore");
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", "Game mode watcher stopped"}}));
  // Drops the entry that points at the local engine, then restores the saved ones. The checks
  // above are EXPECT, not ASSERT, so a failed one does not skip this step.
  optimize::ALL_MODULES.clear_for_testing();
  for (const auto& [key, module] : before) optimize::ALL_MODULES.add(key, module);
}

}  // namespace
}  // namespace tavrin::app
