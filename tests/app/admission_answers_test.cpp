// The program's answers to the change admission library: the shutdown gate,
// the mode manager and the remote configuration's service switch, wired in by
// the entry. In process against the real modules, and on the running program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/crash_trace.h"
#include "app/entry.h"
#include "app/runtime_shutdown.h"
#include "core/admin_state.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/logging.h"
#include "core/mode_manager.h"
#include "running_program.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "update/remote_config.h"

namespace tavrin::app {
namespace {

namespace cg = core::changegate;
namespace mm = core::mode_manager;

class AdmissionAnswersTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    mm::reset_for_testing();
    entry::register_admission_answers();
  }
  void TearDown() override {
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::auto_mutations_allowed, cg::Answer::service_active})
      cg::register_answer(which, nullptr);
    mm::reset_for_testing();
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  // One automatic change, admitted at the generation current now.
  static bool admitted() {
    return cg::automatic(cg::generation(), [] { return true; }).has_value();
  }
};

TEST_F(AdmissionAnswersTest, AutomaticAnswersByModeWithoutLoggingAnError) {
  testing::LogCapture log;
  EXPECT_TRUE(update::remote_config::service_active());
  EXPECT_TRUE(cg::new_mutations_allowed());
  EXPECT_TRUE(admitted());
  EXPECT_TRUE(mm::status().auto_mutations_allowed);
  ASSERT_TRUE(mm::set_mode("sentinel").ok);
  EXPECT_FALSE(admitted());
  EXPECT_FALSE(mm::status().auto_mutations_allowed);
  ASSERT_TRUE(mm::set_mode("competitive").ok);
  EXPECT_TRUE(admitted());
  for (const auto& r : log.records()) EXPECT_LT(r.level, core::log_hook::Level::warning) << r.message;
}

using AdmissionAnswersDeathTest = AdmissionAnswersTest;

TEST_F(AdmissionAnswersDeathTest, NothingIsAdmittedOnceTheApplicationCloses) {
  // The gate only ever closes, so the closing process is a child of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        entry::register_admission_answers();
        bool before = admitted();
        GATE.begin();
        std::_Exit(before && !admitted() && !cg::automatic(std::nullopt, [] { return true; }) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- The running program ----------------------------------------------------------

class AdmissionProgramTest : public testing::SimTest {
 protected:
  void TearDown() override {
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  // The mode status the running program serves.
  nlohmann::json served_mode() {
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    EXPECT_TRUE(program.open_session()) << program.diagnostics();
    ClientResponse r = program.get("/api/mode");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(program.stop(), 0);
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  std::string program_log() {
    std::string path = core::admin_state::log_dir() + "\\tavrin.log";
    return testing::program_detail::read_file(platform::sim::files_control::host_path(path));
  }
};

TEST_F(AdmissionProgramTest, TheRunningProgramAdmitsInActiveModeAndWatchesInSentinel) {
  nlohmann::json fresh = served_mode();
  EXPECT_EQ(fresh["mode"], "active");
  EXPECT_EQ(fresh["auto_mutations_allowed"], true) << fresh.dump();

  core::admin_state::write_json(mm::STORE_NAME, {{"mode", "sentinel"}, {"schema", 1}});
  nlohmann::json sentinel = served_mode();
  EXPECT_EQ(sentinel["mode"], "sentinel");
  EXPECT_EQ(sentinel["auto_mutations_allowed"], false) << sentinel.dump();
  // The sentinel watches: its start left no transition error.
  EXPECT_EQ(sentinel["transition_errors"], nlohmann::json::array()) << sentinel.dump();
  EXPECT_EQ(fresh["transition_errors"], nlohmann::json::array()) << fresh.dump();

  std::string log = program_log();
  EXPECT_NE(log.find("Tavrin starting on"), std::string::npos) << log;
  EXPECT_EQ(log.find("not registered"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(AdmissionProgramTest, TheProductSitesSwitchRefusesNewChangesInTheRunningProgram) {
  platform::sim::SimHttpRoute paused;
  paused.path = "/app-config.json";
  paused.body = R"({"service_active": false, "notice": "", "latest_version": "1.4.3"})";
  platform::sim::set_http_host(sim().root(), {"tavrin.gg", platform::sim::SimHttpFault::none, {paused}});
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  // The start-up's refresh fetches once at once; the log says when it applied.
  const std::string applied = "remote config applied: service_active=false, latest_version=1.4.3";
  for (int i = 0; i < 600 && program_log().find(applied) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(program_log().find(applied), std::string::npos) << program_log();
  ClientResponse refused =
      program.post("/api/device-apps/turn-off", R"({"confirm": true})", program.csrf_token());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false)["reason"], "not_admitted") << refused.body;
  EXPECT_EQ(program.stop(), 0);
  const auto requests = platform::sim::http_requests(sim().root());
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].url.rfind("https://tavrin.gg/app-config.json?t=", 0), 0u) << requests[0].url;
  EXPECT_EQ(program_log().find("[ERROR]"), std::string::npos) << program_log();
}

}  // namespace
}  // namespace tavrin::app
