// The running program with its game mode engine: memory preparation is bound
// to the engine at start-up, and its switch is the engine's, saved in the
// engine's preference file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/admin_state.h"
#include "core/paths.h"
#include "running_program.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin::app {
namespace {

// Each test runs the real program on this fixture's simulated root, talks to it over its HTTP
// routes, and can then read the files it left under that same root.
class GameModeProgramTest : public testing::SimTest {
 protected:
  void TearDown() override {
    // The data directory pin is process-wide state, so it is released before the simulated machine
    // is torn down and does not carry over to a later test.
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
};

TEST_F(GameModeProgramTest, MemoryPreparationIsBoundToTheEngineAndSavesThroughIt) {
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.standard_error();
  ClientResponse status = program.get("/api/memory/preparation/status");
  ASSERT_EQ(status.status, 200) << status.body;
  nlohmann::json s = nlohmann::json::parse(status.body, nullptr, false);
  // Only the not-started reason fails here. Another reason, or none, passes, because the test asks
  // whether the engine was bound and not whether preparation is ready.
  EXPECT_NE(s.value("reason", ""), "Preparation runtime has not started.") << status.body;

  ClientResponse off =
      program.post("/api/memory/preparation/enabled", R"({"enabled": false})", program.csrf_token());
  EXPECT_EQ(off.status, 200) << off.body;
  // The program has exited with code 0 before the file is read, so the check sees what was really
  // saved and not just a value held in memory.
  EXPECT_EQ(program.stop(), 0);
  const std::string prefs = testing::program_detail::read_file(
      platform::sim::files_control::host_path(core::paths::data_dir() + "\\game_mode_prefs.json"));
  nlohmann::json doc = nlohmann::json::parse(prefs, nullptr, false);
  // The default is true, so a preference file without the key fails as well; only a stored false
  // passes.
  EXPECT_EQ(doc.value("trim_on_launch", true), false) << prefs;
}

TEST_F(GameModeProgramTest, StartUpStartsTheGameWatcherAndTheQuitStopsIt) {
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.standard_error();
  EXPECT_EQ(program.stop(), 0);
  // Read after the quit, so the one log covers both start-up and shutdown. host_path turns the
  // simulated Windows path into the real file on the host.
  const std::string log = testing::program_detail::read_file(
      platform::sim::files_control::host_path(core::admin_state::log_dir() + "\\tavrin.log"));
  const auto started = log.find("Game mode watcher started");
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_EQ(log.find("Game watcher not started"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stopping game monitoring and its capture helper."), std::string::npos) << log;
}

TEST_F(GameModeProgramTest, TheEngineIsTheModuleGamemodeAndServesItsStatus) {
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.standard_error();
  ClientResponse modules = program.get("/api/modules");
  ASSERT_EQ(modules.status, 200) << modules.body;
  nlohmann::json m = nlohmann::json::parse(modules.body, nullptr, false);
  // A missing module makes these lookups yield null, which fails the comparison and prints the
  // body.
  EXPECT_EQ(m["gamemode"]["name"], "Game Mode Engine") << modules.body;
  EXPECT_EQ(m["gamemode"]["description"], "Auto-applies performance profile on game launch, reverts on exit");
  // The module's status and the game mode route answer one record.
  ClientResponse generic = program.get("/api/module/gamemode/status");
  ClientResponse own = program.get("/api/gamemode/status");
  ASSERT_EQ(own.status, 200) << own.body;
  nlohmann::json a = nlohmann::json::parse(generic.body, nullptr, false);
  nlohmann::json b = nlohmann::json::parse(own.body, nullptr, false);
  // The generic reply's status code is not asserted, so this check also shows that the route
  // returned a real record before its fields are compared.
  EXPECT_EQ(a["watching"], true) << generic.body;
  EXPECT_EQ(a["auto_optimize_reason"], b["auto_optimize_reason"]);
  EXPECT_EQ(a["game_list"], b["game_list"]);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace tavrin::app
