// The update service on the simulated PC in a packaged run: a signed manifest
// and an installer served by the simulated update server, the states a
// download moves through, and the replies of start, apply and cancel.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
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
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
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
    if (quit_.joinable()) quit_.join();
    if (p::sim::clock_control().manual()) p::sim::clock_control().set_manual(false);
    service_.stop();
    game::game_mode::GAME_MODE.store(previous_engine_);
    engine_.reset();
    rk::set_public_keys_for_testing(std::nullopt);
    core::paths::override_frozen_for_testing(std::nullopt);
    SimTest::TearDown();
  }

  // Serves a manifest for `version` naming a generated installer, or the
  // setup program's stand-in `script`, moving at `rate` bytes a second of the
  // platform clock (0: at once) and expiring `expires_in` seconds from now.
  void serve(const std::string& version, const std::string& script = {}, double rate = 0,
             std::int64_t expires_in = 86400) {
    const std::int64_t now = p::clock().wall_ns() / 1'000'000'000;
    core::Json c = core::Json::object();
    c["iss"] = "tavrin-release";
    c["aud"] = "tavrin-desktop-update";
    c["product"] = "tavrin";
    c["channel"] = "stable";
    c["version"] = version;
    c["installer_url"] = rc::update_base() + "tavrin-setup-" + version + ".exe";
    const std::string bytes = script.empty() ? p::sim::generated_body(0, kInstallerSize) : script;
    c["installer_sha256"] = p::to_hex(p::crypto().sha256(bytes).value);
    c["installer_size"] = bytes.size();
    c["published_at"] = now - 60;
    c["expires_at"] = now + expires_in;
    const std::string header = R"({"alg": "EdDSA", "kid": ")" + kid_ + R"(", "typ": "JWT"})";
    p::sim::SimHttpRoute manifest;
    manifest.path = "/update/stable.json";
    manifest.body = rs::manifest(rs::token(header, c.dump()));
    p::sim::SimHttpRoute installer;
    installer.path = "/update/tavrin-setup-" + version + ".exe";
    if (script.empty()) {
      installer.generated_size = kInstallerSize;
    } else {
      installer.body = script;
    }
    installer.rate_bytes_per_s = rate;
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

  // The host folder of this user's update transactions.
  static std::filesystem::path updates_host() {
    return p::sim::files_control::host_path("C:\\Program Files\\Tavrin Updates\\" + pf::current_sid());
  }

  // The staged installers on the simulated PC.
  static std::vector<std::filesystem::path> staged() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(updates_host(), ec))
      if (e.path().filename().string().rfind("TavrinUpdate-", 0) == 0) out.push_back(e.path());
    return out;
  }

  static std::string read_host(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Waits (in real time, bounded) until `done` holds, moving the manual
  // platform clock on 0.1 s at a time meanwhile.
  template <typename F>
  bool until(F done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      if (p::sim::clock_control().manual()) p::sim::clock_control().advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  // A download that ends while a game runs: the service waits with
  // "game_running" and the staged installer of `script` kept.
  void reach_waiting(const std::string& script, std::int64_t expires_in = 86400) {
    p::sim::clock_control().set_manual(true);
    serve("9.0.0", script, 64, expires_in);
    Reply start = service_.start();
    ASSERT_TRUE(start.ok) << start.reason;
    ASSERT_TRUE(until([&] { return service_.progress().state == "downloading"; }));
    engine_->set_running_game_count_for_testing(1);
    ASSERT_TRUE(until([&] { return service_.progress().state == "waiting"; })) << service_.progress().state;
    EXPECT_EQ(service_.progress().reason, "game_running");
    ASSERT_EQ(staged().size(), 1U);
    engine_->set_running_game_count_for_testing(0);
    p::sim::clock_control().set_manual(false);
  }

  // The quit worker as the application runs it: before_shutdown, then the
  // ready (or, with `abort`, a failed shutdown). The staged stand-in is made
  // runnable on the host first.
  void hand_quit_to_a_worker(bool abort) {
    service_.set_application_hooks(
        ApplicationHooks{[this, abort](QuitRequest quit) {
                           quit_ = std::thread([this, abort, quit = std::move(quit)] {
                             for (const auto& path : staged()) ::chmod(path.c_str(), 0755);
                             const bool go = quit.before_shutdown();
                             state_after_handover_ = service_.progress().state;
                             if (go) cancel_while_installing_ = service_.cancel();
                             if (go) abort ? quit.on_abort() : quit.on_ready();
                             handover_result_ = go ? 1 : 0;
                           });
                           return true;
                         },
                         [] { return false; }, [this](int code) { exit_code_ = code; }});
  }

  // Acknowledges exactly, then waits for the clean-exit text or cancel.txt.
  static constexpr const char* kSetup =
      "#!/bin/sh\n"
      "for a in \"$@\"; do case \"$a\" in /TAVRINUPDATEPID=*) pid=\"${a#*=}\";; "
      "/TAVRINUPDATECREATED=*) ticks=\"${a#*=}\";; esac; done\n"
      "printf 'TAVRIN-UPDATE-READY:%s:%s' \"$pid\" \"$ticks\" > parent-ready.txt\n"
      "i=0; while [ ! -e cancel.txt ] && [ ! -e parent-clean.txt ] && [ $i -lt 1200 ]; do sleep 0.05; "
      "i=$((i+1)); done\n";

  UpdateService service_;
  std::thread quit_;
  std::atomic<int> handover_result_{-1};
  std::string state_after_handover_;
  Reply cancel_while_installing_;
  std::atomic<int> exit_code_{-1};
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

TEST_F(UpdaterTest, ACancelDuringTheDownloadEndsCancelledAndLeavesNoStagedFile) {
  p::sim::clock_control().set_manual(true);
  serve("9.0.0", {}, 1000);
  Reply start = service_.start();
  ASSERT_TRUE(start.ok) << start.reason;
  ASSERT_TRUE(until([&] { return service_.progress().state == "downloading" && !staged().empty(); }));
  Reply cancel = service_.cancel();
  EXPECT_TRUE(cancel.ok) << cancel.reason;
  EXPECT_EQ(cancel.progress.state, "cancelled");
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    service_.stop();
    stopped = true;
  });
  EXPECT_TRUE(until([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_EQ(service_.progress().state, "cancelled");
  EXPECT_EQ(service_.progress().reason, "cancelled");
  EXPECT_TRUE(staged().empty());
}

TEST_F(UpdaterTest, WaitingForAGameThenApplyHandsOverAndExitsOnceSetupHasTheCleanText) {
  reach_waiting(kSetup);
  hand_quit_to_a_worker(false);
  Reply apply = service_.apply();
  EXPECT_TRUE(apply.ok) << apply.reason;
  ASSERT_TRUE(until([&] { return handover_result_.load() >= 0; }));
  EXPECT_EQ(handover_result_.load(), 1) << service_.progress().reason;
  EXPECT_EQ(state_after_handover_, "installing");
  // Installing: a cancel can no longer stop it.
  EXPECT_FALSE(cancel_while_installing_.ok);
  EXPECT_EQ(cancel_while_installing_.reason, "closing");
  EXPECT_EQ(exit_code_.load(), 0);
  const std::filesystem::path folder = staged().at(0).parent_path();
  const std::string ready = read_host(folder / "parent-ready.txt");
  EXPECT_EQ(read_host(folder / "parent-clean.txt"),
            "TAVRIN-UPDATE-CLEAN:" + ready.substr(ready.find(':') + 1));
  EXPECT_FALSE(std::filesystem::exists(folder / "cancel.txt"));
}

TEST_F(UpdaterTest, AShutdownThatFailsAfterTheAcknowledgementStandsSetupDown) {
  reach_waiting(kSetup);
  hand_quit_to_a_worker(true);
  ASSERT_TRUE(service_.apply().ok);
  ASSERT_TRUE(until([&] { return handover_result_.load() >= 0; }));
  EXPECT_EQ(handover_result_.load(), 1);
  EXPECT_EQ(service_.progress().state, "failed");
  EXPECT_EQ(service_.progress().reason, "shutdown_failed");
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_EQ(read_host(staged().at(0).parent_path() / "cancel.txt"), "CANCEL");
}

TEST_F(UpdaterTest, AManifestThatExpiresBeforeTheHandOverFailsWithoutStartingSetup) {
  reach_waiting(kSetup, 600);
  p::sim::clock_control().step_wall_ns(std::int64_t{3600} * 1'000'000'000);
  hand_quit_to_a_worker(false);
  ASSERT_TRUE(service_.apply().ok);
  ASSERT_TRUE(until([&] { return handover_result_.load() >= 0; }));
  EXPECT_EQ(handover_result_.load(), 0);
  EXPECT_EQ(service_.progress().state, "failed");
  EXPECT_EQ(service_.progress().reason, "manifest_invalid");
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_FALSE(std::filesystem::exists(staged().at(0).parent_path() / "parent-ready.txt"));
}

}  // namespace
}  // namespace tavrin::update::updater
