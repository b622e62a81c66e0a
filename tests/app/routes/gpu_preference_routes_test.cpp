// The display-path and GPU-preference routes over the simulated hybrid
// laptop: the display path answered 200, the check observing the game mode
// engine's active game (never a pid from the request), the apply's lenient
// body and exact confirmation, the restore, and the landed admission in front
// of the POSTs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/routes/gpu_api.h"
#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "core/feature_journal.h"
#include "game/game_mode.h"
#include "gpu/gpu_path.h"
#include "gpu/gpu_preference.h"
#include "process/process_control.h"
#include "support/game_mode_fixture.h"
#include "support/route_calls.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::app {
namespace {

namespace gp = gpu::gpu_preference;
namespace preg = platform::reg;
using core::Json;
using game::game_mode::GameModeEngine;

// Sends display-path and GPU-preference requests through an application with the control plane
// installed, on a simulated laptop with two GPUs. The game comes from a game mode engine that the
// fixture places in the process-wide GAME_MODE pointer, and game_is_active() gives that engine a
// session for this pid. The calls depend on their order: check returns an observation_id, apply
// must send it back with a confirmation and then writes the registry value, and restore takes that
// change back.
constexpr std::uint32_t kGamePid = 8344;

class GpuPreferenceRoutes : public testing::GameModeSimTest {
 protected:
  std::string profile() const override { return "hybrid-laptop"; }
  void SetUp() override {
    GameModeSimTest::SetUp();
    gp::reset_for_testing();
    gp::register_feature_owner();
    app_ = std::make_unique<Application>();
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce", "token"}, gate_);
    plane_->install(*app_);
    gpu_api::install_routes(*app_);
    engine_ = std::make_unique<GameModeEngine>();
    // exchange returns the engine that was there before, which TearDown needs to put back.
    previous_ = game::game_mode::GAME_MODE.exchange(engine_.get());
  }
  void TearDown() override {
    // The pointer must be switched back before engine_ is reset, or GAME_MODE would point to a
    // destroyed engine.
    game::game_mode::GAME_MODE.store(previous_);
    engine_.reset();
    gp::reset_for_testing();
    core::feature_journal::unregister_owner(gp::OWNER);
    GameModeSimTest::TearDown();
  }
  // Takes the creation time from the same identify call that process control offers, so the
  // session names this very process and not merely a pid, which the system can reuse.
  void game_is_active() {
    const Json id = process::process_control::operations().identify(Json(kGamePid));
    engine_->set_session_for_testing(kGamePid, "skylinerally.exe", std::string(32, 'a'));
    engine_->set_session_process_for_testing(kGamePid, id["create_time"].get<double>(), std::nullopt);
  }
  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                bool admitted = true) {
    return testing::dashboard_call(*app_, method, path, body, admitted);
  }
  // With exceptions turned off, a body that is not JSON parses to a discarded value instead of
  // throwing, after the status check has already had its chance to print the raw body.
  Json ok_json(const std::string& method, const std::string& path, const std::string& body = "") {
    const Response r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  NoGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::unique_ptr<GameModeEngine> engine_;
  // Not owned: it belongs to whoever set it before this fixture.
  GameModeEngine* previous_ = nullptr;
};

TEST_F(GpuPreferenceRoutes, DisplayPathAnswersTheVerdict) {
  const Json j = ok_json("GET", "/api/gpu/display-path");
  // The expected text is looked up from the verdict, so the wording can change without touching
  // this test.
  EXPECT_EQ(j["message"],
            std::string(gpu::gpu_path::message(gpu::gpu_path::Verdict::integrated_beside_discrete)));
  EXPECT_EQ(j["automatic_action"], false);
  EXPECT_EQ(j["available"], true);
}

TEST_F(GpuPreferenceRoutes, CheckApplyAndRestoreTheActiveGame) {
  // No active game: the laptop sentence, whatever the body names.
  Json j = ok_json("POST", "/api/gpu/preference/check", R"({"pid": 8344})");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["message"], std::string(gp::message(gp::Why::laptop_required)));

  game_is_active();
  // Sent without a body, yet it succeeds, since the game is read from the engine's session.
  const Json seen = ok_json("POST", "/api/gpu/preference/check");
  ASSERT_EQ(seen["ok"], true) << seen.dump();
  const std::string id = seen["observation_id"].get<std::string>();
  const std::string confirm_first(gp::message(gp::Why::confirm_first));
  // Each body falls short of a confirmation: empty, not JSON, "true" as a string, 1 as a number,
  // and an array. All get 200 with the same message, and none uses up the observation, since the
  // same id still works in the apply below.
  for (const std::string& body :
       {std::string(), std::string("not json"), R"({"confirm": "true", "observation_id": ")" + id + "\"}",
        R"({"confirm": 1, "observation_id": ")" + id + "\"}", std::string("[true]")})
    EXPECT_EQ(ok_json("POST", "/api/gpu/preference/apply", body)["message"], confirm_first) << body;
  j = ok_json("POST", "/api/gpu/preference/apply", R"({"confirm": true, "observation_id": ")" + id + "\"}");
  EXPECT_EQ(j, (Json{{"ok", true}, {"message", std::string(gp::message(gp::Why::saved))}}));
  // The preference is stored under the current user, with the game's full image path as the value
  // name. A wrong path would therefore show up here as a missing value.
  auto v =
      preg::read_value(platform::registry(), platform::RootKey::current_user, gp::PREFERENCES_KEY,
                       "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline Rally\\SkylineRally.exe");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(preg::decode_sz(v.value.data), "GpuPreference=2;");
  j = ok_json("POST", "/api/gpu/preference/restore");
  EXPECT_EQ(j, (Json{{"ok", true}, {"message", std::string(gp::message(gp::Why::restored))}}));
}

TEST_F(GpuPreferenceRoutes, ThePostsNeedTheSessionOriginAndCsrfHeader) {
  // The routes themselves answered 200 even to unusable bodies above, so the 403 shows that the
  // request was stopped in front of them.
  for (const char* path :
       {"/api/gpu/preference/check", "/api/gpu/preference/apply", "/api/gpu/preference/restore"})
    EXPECT_EQ(call("POST", path, "{}", false).status, 403) << path;
}

}  // namespace
}  // namespace tavrin::app
