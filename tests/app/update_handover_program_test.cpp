// The one-click update as the program runs it, on the simulated PC with the
// program installed and a packaged run: the update routes behind the local
// admission, the update service with the application's hooks, the protected
// transaction and the quit worker, against a newer release the simulated
// update server offers signed by the test key, whose installer is the setup
// program's stand-in (a real child process). The exit the service calls once
// Setup has the clean-exit receipt records its code instead of ending the
// test, and a sim control stands for the end of this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.h"
#include "app/desktop/launcher.h"
#include "app/routes/no_gate.h"
#include "app/routes/update_api.h"
#include "app/runtime_shutdown.h"
#include "app/server/control_plane.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "game/game_mode.h"
#include "support/installed_program.h"
#include "support/packaged_run.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "support/update_release.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/setup_control.h"
#include "update/update_install.h"
#include "update/updater.h"

namespace tavrin::app {
namespace {

namespace p = platform;
namespace sc = p::sim::setup_control;
namespace pf = core::protected_files;
using namespace std::chrono_literals;

class UpdateHandoverTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    run_.emplace(sim().root());
    app_ = std::make_unique<Application>();
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce", "token"}, no_gate_);
    plane_->install(*app_);
    update_api::install_routes(*app_);
    assembly::install_update_hooks([this](int code) { exit_code_ = code; });
  }
  void TearDown() override {
    (void)wait_for_quit_worker(60s);
    update::updater::SERVICE.reset_for_testing();
    update::updater::SERVICE.set_application_hooks({});
    plane_.reset();
    app_.reset();
    run_.reset();
    SimTest::TearDown();
  }

  core::Json call(const std::string& method, const std::string& path, int* status = nullptr) {
    Response r = testing::dashboard_call(*app_, method, path, method == "POST" ? "{}" : "");
    if (status) *status = r.status;
    return core::Json::parse(r.body, nullptr, false);
  }

  // Polls the progress route (in real time, bounded) until `done` holds for
  // its record; every state it passed through, once each in turn, is kept.
  template <typename F>
  core::Json progress_until(F done) {
    core::Json now;
    for (int i = 0; i < 12000; ++i) {
      now = call("GET", "/api/update/progress");
      const std::string state = now.value("state", std::string());
      if (states_.empty() || states_.back() != state) states_.push_back(state);
      if (state == "downloading") byte_counts_.push_back(now.value("bytes", std::int64_t{0}));
      if (done(now)) return now;
      std::this_thread::sleep_for(10ms);
    }
    return now;
  }

  // The runs of the setup program's stand-in once one has ended (bounded in real time).
  std::vector<sc::Run> setup_ended() {
    for (int i = 0; i < 12000 && sc::runs(sim().root()).empty(); ++i) std::this_thread::sleep_for(10ms);
    return sc::runs(sim().root());
  }

  static std::string read_host(const std::string& windows_path) {
    std::ifstream in(p::sim::files_control::host_path(windows_path), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The one transaction folder of this user.
  static std::string transaction_folder() {
    const std::string user = "C:\\Program Files\\Tavrin Updates\\" + pf::current_sid();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p::sim::files_control::host_path(user), ec))
      return user + "\\" + e.path().filename().string();
    return {};
  }

  // Starts the update through the routes and waits until the hand-over has ended.
  core::Json start_and_hand_over() {
    serve_release();
    int status = 0;
    core::Json start = call("POST", "/api/update/start", &status);
    EXPECT_EQ(status, 200) << start.dump();
    EXPECT_EQ(start["progress"]["state"], "checking");
    return progress_until([&](const core::Json& now) {
      const std::string state = now.value("state", std::string());
      return exit_code_.load() >= 0 || state == "failed" || state == "cancelled";
    });
  }

  void serve_release() {
    // The installer moves over some seconds, so the download is seen growing.
    testing::serve_release(sim().root(),
                           {"9.0.0", true, static_cast<double>(testing::generated::SETUP_SIZE) / 3});
  }

  std::unique_ptr<Application> app_;
  NoGate no_gate_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::atomic<int> exit_code_{-1};
  std::vector<std::string> states_;
  std::vector<std::int64_t> byte_counts_;
  std::optional<testing::PackagedRun> run_;
};

// Whether `seen` runs through `order` in turn (a state may be passed too fast to be seen).
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& order) {
  std::size_t at = 0;
  for (const std::string& s : seen) {
    while (at < order.size() && order[at] != s) ++at;
    if (at == order.size()) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

using UpdateHandoverDeathTest = UpdateHandoverTest;

// The quit closes the process's shutdown gate for good, so the program that
// hands over is a child of its own; what it finds wrong it prints and ends with 1.
TEST_F(UpdateHandoverDeathTest, OneClickInstallsTheVerifiedReleaseOnceTheProgramHasEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::string> wrong;
        auto check = [&](bool ok, const std::string& what) {
          if (!ok) wrong.push_back(what);
        };
        // The quit prepares the running application's shutdown (nothing of it was started here).
        static RunningApplication running;
        set_running_application(&running);
        const core::Json end = start_and_hand_over();
        check(exit_code_.load() == 0, "the exit was not called with 0: " + end.dump());
        check(end.value("state", "") == "installing", "not installing: " + end.dump());
        check(
            in_order(states_, {"checking", "downloading", "verifying", "ready", "verifying", "installing"}) &&
                states_.front() == "checking" && states_.back() == "installing",
            "states: " + joined(states_));
        check(byte_counts_.size() > 1 && byte_counts_.front() < byte_counts_.back(),
              "the download was not seen growing");
        check(end.value("bytes", std::int64_t{0}) ==
                      static_cast<std::int64_t>(testing::generated::SETUP_SIZE) &&
                  end.value("total", std::int64_t{0}) ==
                      static_cast<std::int64_t>(testing::generated::SETUP_SIZE),
              "bytes and total: " + end.dump());
        check(GATE.ready(), "the shutdown gate is not ready");
        const std::string folder = transaction_folder();
        const std::string ready = read_host(folder + "\\parent-ready.txt");
        const std::string identity = ready.substr(ready.find(':') + 1);
        check(ready.rfind("TAVRIN-UPDATE-READY:" + std::to_string(p::processes().current_process_id()) + ":",
                          0) == 0,
              "acknowledgement: " + ready);
        check(read_host(folder + "\\parent-clean.txt") == "TAVRIN-UPDATE-CLEAN:" + identity,
              "clean-exit receipt: " + read_host(folder + "\\parent-clean.txt"));
        // Setup holds its lock and installs nothing while the program runs.
        std::this_thread::sleep_for(200ms);
        check(sc::runs(sim().root()).empty(), "Setup ended before the program");
        check(!update::update_install::wait_for_setup(1), "Setup's lock is not held");
        sc::report_parent_ended(sim().root());
        const std::vector<sc::Run> runs = setup_ended();
        check(runs.size() == 1 && runs[0].outcome == "installed" && runs[0].version == "9.0.0",
              "Setup did not install: " + (runs.empty() ? std::string("no run") : runs[0].outcome));
        check(read_host(testing::kInstalledProgram) == sc::installed_program_bytes("9.0.0"),
              "the installed program was not exchanged");
        check(read_host(folder + "\\installer.log").find("Installed Tavrin 9.0.0.") != std::string::npos,
              "installer.log: " + read_host(folder + "\\installer.log"));
        check(update::update_install::wait_for_setup(5), "Setup's lock outlived it");
        for (const std::string& w : wrong) std::cerr << w << "\n";
        // This child ends here, without its fixture's teardown: its sim root goes with it.
        std::error_code ec;
        std::filesystem::remove_all(sim().root(), ec);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(UpdateHandoverTest, ASetupThatFailsTheHandshakeInstallsNothingAndTheProgramStaysOpen) {
  sc::set_fault(sim().root(), sc::Fault::exit_before_ack);
  const core::Json end = start_and_hand_over();
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["reason"], "installer_handshake");
  ASSERT_TRUE(wait_for_quit_worker(60s));
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_FALSE(GATE.is_closing());
  EXPECT_EQ(read_host(transaction_folder() + "\\cancel.txt"), "CANCEL");
  const std::vector<sc::Run> runs = setup_ended();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].outcome, "exited");
  EXPECT_NE(read_host(testing::kInstalledProgram), sc::installed_program_bytes("9.0.0"));
}

TEST_F(UpdateHandoverTest, ACancelDuringTheHandOverStandsSetupDownAndTheProgramStaysOpen) {
  sc::set_fault(sim().root(), sc::Fault::no_ack);
  serve_release();
  ASSERT_EQ(testing::dashboard_call(*app_, "POST", "/api/update/start", "{}").status, 200);
  // The hand-over is about to start Setup, which will not acknowledge.
  const core::Json waiting = progress_until([&](const core::Json&) {
    return !transaction_folder().empty() &&
           std::filesystem::exists(p::sim::files_control::host_path(transaction_folder() + "\\release.json"));
  });
  EXPECT_EQ(waiting["state"], "verifying");
  int status = 0;
  const core::Json cancel = call("POST", "/api/update/cancel", &status);
  EXPECT_EQ(status, 200) << cancel.dump();
  const core::Json end = progress_until([&](const core::Json&) { return !quit_worker_running(); });
  EXPECT_EQ(end["state"], "cancelled");
  EXPECT_EQ(end["reason"], "cancelled");
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_FALSE(GATE.is_closing());
  const std::vector<sc::Run> runs = setup_ended();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].outcome, "stood_down");
  EXPECT_NE(read_host(testing::kInstalledProgram), sc::installed_program_bytes("9.0.0"));
}

}  // namespace
}  // namespace tavrin::app
