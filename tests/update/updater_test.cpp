// The update service on the simulated PC in a packaged run: a signed manifest
// and an installer served by the simulated update server, the states a
// download moves through, and the replies of start, apply and cancel.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "game/game_mode.h"
#include "support/installed_program.h"
#include "support/release_signing.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "update/release_channel.h"
#include "update/update_release_keys.h"

namespace tavrin::update::updater {
namespace {

namespace pf = core::protected_files;
namespace p = platform;
namespace rs = testing::release_signing;
namespace rk = update_release_keys;
namespace rc = release_channel;

constexpr std::uint64_t kInstallerSize = 300000;

class UpdaterTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::paths::override_frozen_for_testing(true);
    kid_ = update_manifest::key_id(*core::base64url_decode(testing::RELEASE_TEST_PUBLIC_KEY));
    rk::set_public_keys_for_testing(rk::KeyTable{{kid_, std::string(testing::RELEASE_TEST_PUBLIC_KEY)}});
    testing::install_program(sim().root());
    engine_ = std::make_unique<game::game_mode::GameModeEngine>();
    previous_engine_ = game::game_mode::GAME_MODE.exchange(engine_.get());
  }
  void TearDown() override {
    service_.stop();
    game::game_mode::GAME_MODE.store(previous_engine_);
    engine_.reset();
    rk::set_public_keys_for_testing(std::nullopt);
    core::paths::override_frozen_for_testing(std::nullopt);
    SimTest::TearDown();
  }

  // Serves a manifest for `version` naming a generated installer.
  void serve(const std::string& version) {
    const std::int64_t now = p::clock().wall_ns() / 1'000'000'000;
    core::Json c = core::Json::object();
    c["iss"] = "tavrin-release";
    c["aud"] = "tavrin-desktop-update";
    c["product"] = "tavrin";
    c["channel"] = "stable";
    c["version"] = version;
    c["installer_url"] = rc::update_base() + "tavrin-setup-" + version + ".exe";
    c["installer_sha256"] = p::to_hex(p::crypto().sha256(p::sim::generated_body(0, kInstallerSize)).value);
    c["installer_size"] = kInstallerSize;
    c["published_at"] = now - 60;
    c["expires_at"] = now + 86400;
    const std::string header = R"({"alg": "EdDSA", "kid": ")" + kid_ + R"(", "typ": "JWT"})";
    p::sim::SimHttpRoute manifest;
    manifest.path = "/update/stable.json";
    manifest.body = rs::manifest(rs::token(header, c.dump()));
    p::sim::SimHttpRoute installer;
    installer.path = "/update/tavrin-setup-" + version + ".exe";
    installer.generated_size = kInstallerSize;
    p::sim::set_http_host(sim().root(), {"tavrin.gg", {}, {manifest, installer}});
  }

  // The state once the download has ended (bounded in real time).
  UpdateProgress settled() {
    for (int i = 0; i < 6000; ++i) {
      UpdateProgress now = service_.progress();
      if (now.state != "checking" && now.state != "downloading" && now.state != "verifying") return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return service_.progress();
  }

  UpdateService service_;
  std::unique_ptr<game::game_mode::GameModeEngine> engine_;
  game::game_mode::GameModeEngine* previous_engine_ = nullptr;
  std::string kid_;
};

TEST_F(UpdaterTest, CancelWhileIdleIsAcceptedAndApplyNeedsAReadyTransaction) {
  Reply apply = service_.apply();
  EXPECT_FALSE(apply.ok);
  EXPECT_EQ(apply.reason, "not_ready");
  Reply cancel = service_.cancel();
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.progress.state, "cancelled");
  EXPECT_EQ(cancel.progress.reason, "cancelled");
}

TEST_F(UpdaterTest, StartWithAGameRunningLeavesTheState) {
  engine_->set_running_game_count_for_testing(1);
  Reply start = service_.start();
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.reason, "game_running");
  EXPECT_EQ(service_.progress(), UpdateProgress{});
}

TEST_F(UpdaterTest, AReleaseThatIsNotNewerFailsAsAnInvalidManifest) {
  serve(core::TAVRIN_VERSION);
  Reply start = service_.start();
  ASSERT_TRUE(start.ok) << start.reason;
  EXPECT_EQ(start.progress.state, "checking");
  UpdateProgress end = settled();
  EXPECT_EQ(end.state, "failed");
  EXPECT_EQ(end.reason, "manifest_invalid");
}

TEST_F(UpdaterTest, AFinishedDownloadHandsOverAtOnceAndAQuitUnderWayRefuses) {
  serve("9.0.0");
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  service_.set_application_hooks(ApplicationHooks{[&](QuitRequest) {
                                                    asked.set_value();
                                                    answered.wait();
                                                    return false;
                                                  },
                                                  [] { return false; }, [](int) {}});
  Reply start = service_.start();
  ASSERT_TRUE(start.ok) << start.reason;
  // The download asks for the quit by itself; while that hand-over is
  // pending, and while the download runs, a start is refused.
  EXPECT_FALSE(service_.start().ok);
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Reply pending = service_.start();
  EXPECT_FALSE(pending.ok);
  EXPECT_EQ(pending.reason, "busy");
  EXPECT_EQ(pending.progress.state, "verifying");
  answer.set_value();
  UpdateProgress end = settled();
  for (int i = 0; i < 6000 && end.state == "verifying"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    end = service_.progress();
  }
  EXPECT_EQ(end.state, "failed");
  EXPECT_EQ(end.reason, "quit_unavailable");
  EXPECT_EQ(end.version, "9.0.0");
  EXPECT_EQ(end.bytes, static_cast<std::int64_t>(kInstallerSize));
  EXPECT_EQ(end.total, static_cast<std::int64_t>(kInstallerSize));
}

}  // namespace
}  // namespace tavrin::update::updater
