// The update service on the simulated PC in a packaged run: a signed manifest
// and an installer served by the simulated update server, the states a
// download moves through, and the replies of start, apply and cancel.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "game/game_mode.h"
#include "support/installed_program.h"
#include "support/packaged_run.h"
#include "support/sim_fixture.h"
#include "support/update_release.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/setup_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "update/release_channel.h"
#include "update/update_release_keys.h"

namespace tavrin::update::updater {
namespace {

namespace pf = core::protected_files;
namespace p = platform;
namespace rs = testing::release_signing;
namespace sc = p::sim::setup_control;

class UpdaterTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    run_.emplace(sim().root());
    engine_ = &run_->engine();
  }
  void TearDown() override {
    if (quit_.joinable()) quit_.join();
    if (p::sim::clock_control().manual()) p::sim::clock_control().set_manual(false);
    service_.stop();
    run_.reset();
    SimTest::TearDown();
  }

  // Serves a manifest for `version` naming a generated installer, or the
  // setup program's stand-in, moving at `rate` bytes a second of the platform
  // clock (0: at once) and expiring `expires_in` seconds from now.
  void serve(const std::string& version, bool setup = false, double rate = 0,
             std::int64_t expires_in = 86400) {
    testing::serve_release(sim().root(), {version, setup, rate, expires_in});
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

  // A download of the setup program's stand-in that ends while a game runs:
  // the service waits with "game_running" and the staged installer kept.
  void reach_waiting(std::int64_t expires_in = 86400) {
    p::sim::clock_control().set_manual(true);
    serve("9.0.0", true, static_cast<double>(testing::generated::SETUP_SIZE) / 2, expires_in);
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

  // The runs of the setup program's stand-in once one has ended (bounded in real time).
  std::vector<p::sim::setup_control::Run> setup_ended() {
    for (int i = 0; i < 6000 && p::sim::setup_control::runs(sim().root()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p::sim::setup_control::runs(sim().root());
  }

  // The quit worker as the application runs it: before_shutdown, then the
  // ready (or, with `abort`, a failed shutdown).
  void hand_quit_to_a_worker(bool abort) {
    service_.set_application_hooks(
        ApplicationHooks{[this, abort](QuitRequest quit) {
                           quit_ = std::thread([this, abort, quit = std::move(quit)] {
                             const bool go = quit.before_shutdown();
                             state_after_handover_ = service_.progress().state;
                             // Acknowledged: Setup holds its lock, which the start-up wait counts.
                             if (go) setup_lock_seen_ = !update_install::wait_for_setup(1);
                             if (go) cancel_while_installing_ = service_.cancel();
                             if (go) abort ? quit.on_abort() : quit.on_ready();
                             handover_result_ = go ? 1 : 0;
                           });
                           return true;
                         },
                         [] { return false; }, [this](int code) { exit_code_ = code; }});
  }

  UpdateService service_;
  std::thread quit_;
  std::atomic<int> handover_result_{-1};
  std::string state_after_handover_;
  bool setup_lock_seen_ = false;
  Reply cancel_while_installing_;
  std::atomic<int> exit_code_{-1};
  std::optional<testing::PackagedRun> run_;
  game::game_mode::GameModeEngine* engine_ = nullptr;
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
  EXPECT_EQ(end.bytes, static_cast<std::int64_t>(testing::kGeneratedInstallerSize));
  EXPECT_EQ(end.total, static_cast<std::int64_t>(testing::kGeneratedInstallerSize));
}

TEST_F(UpdaterTest, ACancelDuringTheDownloadEndsCancelledAndLeavesNoStagedFile) {
  p::sim::clock_control().set_manual(true);
  serve("9.0.0", false, 1000);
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
  reach_waiting();
  hand_quit_to_a_worker(false);
  Reply apply = service_.apply();
  EXPECT_TRUE(apply.ok) << apply.reason;
  ASSERT_TRUE(until([&] { return handover_result_.load() >= 0; }));
  EXPECT_EQ(handover_result_.load(), 1) << service_.progress().reason;
  EXPECT_EQ(state_after_handover_, "installing");
  EXPECT_TRUE(setup_lock_seen_);
  // Installing: a cancel can no longer stop it.
  EXPECT_FALSE(cancel_while_installing_.ok);
  EXPECT_EQ(cancel_while_installing_.reason, "closing");
  EXPECT_EQ(exit_code_.load(), 0);
  const std::filesystem::path folder = staged().at(0).parent_path();
  const std::string ready = read_host(folder / "parent-ready.txt");
  EXPECT_EQ(read_host(folder / "parent-clean.txt"),
            "TAVRIN-UPDATE-CLEAN:" + ready.substr(ready.find(':') + 1));
  EXPECT_FALSE(std::filesystem::exists(folder / "cancel.txt"));
  // Setup installs only once the program has ended.
  EXPECT_TRUE(sc::runs(sim().root()).empty());
  sc::report_parent_ended(sim().root());
  const std::vector<sc::Run> runs = setup_ended();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].outcome, "installed");
  EXPECT_EQ(runs[0].version, "9.0.0");
  EXPECT_EQ(runs[0].installer_sha256, testing::generated::SETUP_SHA256);
  EXPECT_EQ(read_host(p::sim::files_control::host_path(testing::kInstalledProgram)),
            sc::installed_program_bytes("9.0.0"));
}

TEST_F(UpdaterTest, AShutdownThatFailsAfterTheAcknowledgementStandsSetupDown) {
  reach_waiting();
  // Setup's lock made with the elevated creator's default descriptor.
  sc::set_lock_descriptor(sim().root(), sc::LockDescriptor::creator_default);
  hand_quit_to_a_worker(true);
  ASSERT_TRUE(service_.apply().ok);
  ASSERT_TRUE(until([&] { return handover_result_.load() >= 0; }));
  EXPECT_EQ(handover_result_.load(), 1);
  EXPECT_TRUE(setup_lock_seen_);
  EXPECT_EQ(service_.progress().state, "failed");
  EXPECT_EQ(service_.progress().reason, "shutdown_failed");
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_EQ(read_host(staged().at(0).parent_path() / "cancel.txt"), "CANCEL");
  const std::vector<sc::Run> runs = setup_ended();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].outcome, "stood_down");
}

TEST_F(UpdaterTest, ASetupThatNeverAcknowledgesFailsTheHandOverAndTheProgramStaysOpen) {
  reach_waiting();
  sc::set_fault(sim().root(), sc::Fault::no_ack);
  hand_quit_to_a_worker(false);
  p::sim::clock_control().set_manual(true);
  const std::int64_t began = p::clock().monotonic_ns();
  ASSERT_TRUE(service_.apply().ok);
  ASSERT_TRUE(until([&] { return handover_result_.load() >= 0; }));
  EXPECT_EQ(handover_result_.load(), 0);
  EXPECT_GE(p::clock().monotonic_ns() - began,
            std::int64_t{update_install::HANDSHAKE_TIMEOUT_S} * 1'000'000'000);
  EXPECT_EQ(service_.progress().state, "failed");
  EXPECT_EQ(service_.progress().reason, "installer_handshake");
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_EQ(read_host(staged().at(0).parent_path() / "cancel.txt"), "CANCEL");
  const std::vector<sc::Run> runs = setup_ended();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].outcome, "stood_down");
}

TEST_F(UpdaterTest, AManifestThatExpiresBeforeTheHandOverFailsWithoutStartingSetup) {
  reach_waiting(600);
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
