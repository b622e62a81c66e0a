// The artwork routes of the game library family: the download switch (its
// status, the boolean-only body, a failed save, and the whole library queued
// when downloads are switched on) and the artwork files, served inline from
// the cache folder and refused with one plain 404 for everything else.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes/game_library_api.h"
#include "art/art_preferences.h"
#include "art/game_art_names.h"
#include "art/game_art_worker.h"
#include "game/game_library.h"
#include "support/image_fixtures.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace ap = art::art_preferences;
namespace ga = art::game_art;
namespace gl = game::game_library;
namespace wp = platform::winpath;
using testing::call_route;

// Requests go to an application that holds the game library routes, and the tests look for their
// effect in the answer, the artwork worker's queue and the files they planted. Preferences and
// worker are process-wide: SetUp resets them before the application is built, and TearDown does so
// again once it is gone. The routes are installed without a game mode engine.
class GameArtRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    gl::set_store_path(std::nullopt);
    ap::reset_for_testing();
    art::game_art_worker::WORKER.reset_for_testing();
    app = std::make_unique<Application>();
    game_library_api::install_routes(*app, nullptr);
  }
  void TearDown() override {
    app.reset();
    art::game_art_worker::WORKER.reset_for_testing();
    ap::reset_for_testing();
    testing::SimTest::TearDown();
  }
  static Json body_of(const Response& r) { return Json::parse(r.body); }
  // The preference file lies one level above the artwork cache folder, beside it and not among the
  // served files.
  static std::string preference_file() {
    return wp::join(wp::parent(ga::cache_dir()), "art_preferences.json");
  }

  std::unique_ptr<Application> app;
  static std::size_t queued() { return art::game_art_worker::WORKER.queued(); }
};

TEST_F(GameArtRoutes, TheSwitchAnswersItsStatusAndTakesOnlyOneBoolean) {
  const Response status = call_route(*app, "GET", "/api/games/art-settings");
  EXPECT_EQ(status.status, 200);
  // With no preference saved yet, downloads read as on and without an error.
  EXPECT_EQ(body_of(status), Json({{"ok", true}, {"enabled", true}, {"error", nullptr}}));

  // The number 1 and the string "true" are not taken for a boolean, and an extra key spoils an
  // otherwise valid body.
  for (const char* bad : {"", "{}", R"({"enabled": "true"})", R"({"enabled": 1})",
                          R"({"enabled": true, "x": 1})", "[true]", "true", "{bad"}) {
    const Response r = call_route(*app, "POST", "/api/games/art-settings", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body_of(r), Json({{"ok", false}, {"message", "enabled must be true or false"}})) << bad;
  }
  // One of the refused bodies did carry enabled true, so an empty queue shows that it was not half
  // applied.
  EXPECT_EQ(queued(), 0u);

  const Response off = call_route(*app, "POST", "/api/games/art-settings", R"({"enabled": false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(body_of(off), Json({{"ok", true}, {"enabled", false}, {"error", nullptr}}));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(body_of(call_route(*app, "GET", "/api/games/art-settings"))["enabled"], false);
}

TEST_F(GameArtRoutes, SwitchingOnQueuesTheWholeLibraryHiddenGamesIncluded) {
  ASSERT_TRUE(gl::record_launch("Counter-Strike 2", std::string("C:\\Games\\CS2\\cs2.exe")));
  ASSERT_TRUE(gl::record_launch("Old Game", std::string("C:\\Games\\Old\\Old.exe")));
  ASSERT_TRUE(gl::hide("Old Game").done);
  const Response on = call_route(*app, "POST", "/api/games/art-settings", R"({"enabled": true})");
  EXPECT_EQ(on.status, 200);
  // Two entries are the visible Counter-Strike 2 and the hidden Old Game; hiding a game does not
  // keep it from being queued.
  EXPECT_EQ(queued(), 2u);
}

TEST_F(GameArtRoutes, AFailedSaveAnswers400WithTheUnchangedStatus) {
  // The damaged file makes the switch read as off, where a missing file reads as on. The false
  // expected below therefore shows that the requested true did not take hold.
  testing::put(preference_file(), "{damaged");
  platform::sim::files_control::fail_flushes(1);
  const Response r = call_route(*app, "POST", "/api/games/art-settings", R"({"enabled": true})");
  EXPECT_EQ(r.status, 400);
  const Json body = body_of(r);
  EXPECT_EQ(body["ok"], false);
  EXPECT_TRUE(body["message"].is_string());
  EXPECT_EQ(body["enabled"], false);
  EXPECT_TRUE(body["error"].is_string());
  // The library is queued only after a successful save, so a failed one leaves the worker without
  // work.
  EXPECT_EQ(queued(), 0u);
}

TEST_F(GameArtRoutes, CacheFilesAreServedInlineAndEverythingElseIsOnePlain404) {
  const std::string png(testing::image_fixtures::rgba_png());
  const std::string jpg(testing::image_fixtures::solid_jpeg());
  testing::put(wp::join(ga::cache_dir(), "icon_abc.png"), png);
  testing::put(wp::join(ga::cache_dir(), "steam_1_header_abc.jpeg"), jpg);
  const Response served = call_route(*app, "GET", "/api/games/art/icon_abc.png");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  EXPECT_EQ(served.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(served.headers.get("Content-Disposition"), "inline");
  EXPECT_EQ(call_route(*app, "GET", "/api/games/art/steam_1_header_abc.jpeg").headers.get("Content-Type"),
            "image/jpeg");

  // Outside the cache, a link inside it, or names outside the pattern.
  const std::string outside = wp::join(wp::parent(ga::cache_dir()), "secret.png");
  // The file outside the cache is a real PNG, so its 404 cannot come from bad content or a missing
  // file.
  testing::put(outside, png);
  // Planting the link must succeed, or link.png would merely be missing and its 404 would prove
  // nothing about links.
  ASSERT_EQ(
      platform::sim::files_control::plant_symlink(wp::join(ga::cache_dir(), "link.png"), outside, false), 0u);
  // This file exists in the cache with PNG bytes, so it is the name's extension that gets it
  // refused.
  testing::put(wp::join(ga::cache_dir(), "cover.gif"), png);
  // Bodies are compared with the standard 404, so a refused name cannot be told apart from
  // missing.png, which is well formed but has no file.
  const std::string refused_404 = Response::standard(404).body;
  const std::vector<std::string> refused = {
      "../secret.png", "..\\secret.png", "a.b.png",      "cover.gif",        std::string(65, 'a') + ".png",
      "link.png",      "missing.png",    "icon_abc.PNG", "sub/icon_abc.png", "CON.png"};
  for (const std::string& name : refused) {
    const Response r = call_route(*app, "GET", "/api/games/art/" + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, refused_404) << name;
  }
}

}  // namespace
}  // namespace tavrin::app
