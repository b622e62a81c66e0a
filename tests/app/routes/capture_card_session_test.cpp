// The games card through a whole play session of a capturable game: the real
// game mode engine on the simulated PC (SkylineRally.exe presents to the
// frame-capture tool's stand-in), its frame-health worker renewing the
// capture permission once a window, and the library route reading what the
// engine holds. A permission proves itself for seconds only; the card reads
// what game mode holds, on the manual clock moved by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/routes/game_library_api.h"
#include "app/server/http.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "support/game_session.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace gl = game::game_library;
namespace gla = game_library_api;
namespace sim = platform::sim;
using game::game_mode::CaptureHold;

constexpr std::uint32_t kSkyline = 8344;
constexpr const char* kSkylinePath =
    "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline Rally\\SkylineRally.exe";

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class CaptureCardSession : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return sim::default_profile; }
  void SetUp() override {
    GameSessionTest::SetUp();
    consent = false;  // observation only: nothing else of the launch runs
    gl::set_store_path(std::nullopt);
    sources.demand = [] { return Json{{"game", nullptr}, {"label", "Idle"}, {"game_key", nullptr}}; };
    sources.situational_enabled = [] { return false; };
    sources.frame_health = [this] { return engine().frame_health(); };
    sources.live_runtime = [] { return Json(); };
    sources.resource_learning_status = [](const std::string& game) {
      return Json{{"game", game}, {"state", "idle"}};
    };
  }
  void TearDown() override {
    gl::set_store_path(std::nullopt);
    GameSessionTest::TearDown();
  }
  // The game's card as the library route answers it.
  Json card() {
    Application app;
    gla::install_routes(app, &engine(), sources);
    Request request;
    request.method = "GET";
    request.path = request.target = "/api/games/library";
    const Response r = app.handle(request);
    EXPECT_EQ(r.status, 200);
    const Json doc = Json::parse(r.body);
    for (const Json& g : doc["games"])
      if (g["key"] == "skylinerally") return g;
    return Json();
  }
  static bool reads_off(const Json& card) {
    const Json limit = card["learning"].value("limit", Json());
    const Json frames = limit.is_object() ? limit.value("frames", Json()) : Json();
    return card["learning"].value("label", std::string()).find("Frame capture is off") != std::string::npos ||
           (frames.is_object() && frames.value("headline", std::string()) == "Frame capture is off");
  }
  gla::Sources sources;
};

TEST_F(CaptureCardSession, TheCardNeverReadsOffThroughAMinuteOfPlay) {
  ASSERT_TRUE(gl::record_launch(std::nullopt, std::string(kSkylinePath)));
  ASSERT_TRUE(engine().add_game("SkylineRally.exe"));
  engine().detection_pass();
  ASSERT_EQ(engine().active_game_pid(), kSkyline);
  ASSERT_TRUE(eventually([&] { return engine().frame_health()["sample"].is_object(); }));
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1, std::chrono::seconds(30)));

  // Every 5 s of a minute, and on past the worker's next window: the
  // permission is long past its own 10 s, and still what game mode holds.
  for (int second = 0; second <= 60; second += 5) {
    SCOPED_TRACE(second);
    EXPECT_EQ(engine().capture_hold().first, CaptureHold::held);
    const Json c = card();
    ASSERT_TRUE(c.is_object());
    EXPECT_FALSE(reads_off(c)) << c.dump();
    const Json limit = c["learning"].value("limit", Json());
    if (limit.is_object() && limit.value("frames", Json()).is_object()) {
      EXPECT_NE(limit["frames"]["code"], "capture_policy_unverified") << c.dump();
    }
    advance(5.0);
  }
  // The permission alone, long past its 10 s, would read off by now.
  gla::Sources own = sources;
  sources.frame_health = [this] {
    Json health = engine().frame_health();
    health.erase("capture_state");
    return health;
  };
  EXPECT_TRUE(reads_off(card()));
  sources = own;

  const Json first = engine().frame_health()["sample"];
  advance_past_windows(240.0);
  ASSERT_TRUE(
      eventually([&] { return engine().frame_health()["sample"]["capture_id"] != first["capture_id"]; }));
  EXPECT_EQ(engine().capture_hold().first, CaptureHold::held);
  EXPECT_FALSE(reads_off(card()));
}

TEST_F(CaptureCardSession, APermissionNobodyRenewsLapsesAndSaysWhy) {
  ASSERT_TRUE(gl::record_launch(std::nullopt, std::string(kSkylinePath)));
  ASSERT_TRUE(engine().add_game("SkylineRally.exe"));
  engine().detection_pass();
  ASSERT_TRUE(eventually([&] { return engine().frame_health()["sample"].is_object(); }));
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1, std::chrono::seconds(30)));
  // The collector's hand-back: renewed every pass, so held for its grace
  // only once the passes stop.
  engine().set_frame_capture_policy(engine().frame_health()["capture_policy"]);
  engine().stop_frame_health();
  ASSERT_TRUE(eventually([&] { return !engine().frame_health_alive(); }));
  EXPECT_EQ(engine().capture_hold().first, CaptureHold::held);
  advance(game::game_mode::FH_RENEWAL_GRACE_S + 1.0);
  const auto [hold, why] = engine().capture_hold();
  EXPECT_EQ(hold, CaptureHold::lapsed);
  EXPECT_EQ(why, "Capture permission was not renewed in time, so frame capture stopped.");
  const Json c = card();
  EXPECT_EQ(c["learning"]["limit"]["frames"]["code"], "capture_policy_unverified") << c.dump();
  EXPECT_EQ(c["learning"]["limit"]["frames"]["cause"], why) << c.dump();
  const Json health = engine().frame_health();
  EXPECT_EQ(health["capture_state"], (Json{{"state", "lapsed"}, {"reason", why}}));
}

}  // namespace
}  // namespace tavrin::app
