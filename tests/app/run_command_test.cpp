// What the README's run command gives a person on a fresh machine: the
// program started on a sim root it has never seen installs the simulated
// PC's stand-in system tools itself, from what its own build made, and the
// readings that come from those tools (power values from powercfg, TRIM from
// fsutil, boot options from bcdedit, the GPU's BAR1 from nvidia-smi) answer
// from them, never with "the file was not found". (That building the program
// alone builds the tools is checked by the build graph test beside it,
// run_command_inputs.cmake.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "core/json_text.h"
#include "running_program.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::app {
namespace {

using core::Json;

// The program runs on an empty folder, as a first run finds its sim root (it
// seeds the machine there itself); the test process keeps a simulated PC of
// its own, whose clock its clients read.
class RunCommandTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    fresh_root_ = testing::make_temp_dir("tavrin-fresh-root-");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(fresh_root_, ignored);
    SimTest::TearDown();
  }
  std::string fresh_root_;
};

// The hardware advisor's card `id` (an empty object when it has none).
Json advisor_card(const Json& advice, const char* id) {
  for (const Json& c : advice.value("cards", Json::array()))
    if (c.is_object() && c.value("id", "") == id) return c;
  return Json::object();
}

TEST_F(RunCommandTest, AFreshSimRootAnswersItsToolReadingsFromTheStandInTools) {
  // The program's environment keeps no TAVRIN_ variable but the sim root, so
  // nothing points it at a tool program: it installs what its build made.
  testing::RunningProgram program(TAVRIN_PROGRAM, fresh_root_);
  ASSERT_TRUE(program.open_session()) << program.diagnostics();

  struct Reading {
    const char* route;
    const char* tool;
    Json (*value)(const Json& body);  // a value only the tool's answer gives
  };
  const Reading readings[] = {
      {"/api/module/power/status", "powercfg",
       [](const Json& b) { return b.value(Json::json_pointer("/sub_values/cpu_min_100/current"), Json()); }},
      {"/api/module/storage/status", "fsutil",
       [](const Json& b) { return b.value(Json::json_pointer("/trim_by_filesystem/NTFS"), Json()); }},
      {"/api/module/os/status", "bcdedit",
       [](const Json& b) {
         return b.value(Json::json_pointer("/detail/bcdedit_tweaks/checks/0/observed"), Json());
       }},
      {"/api/hardware/advise", "nvidia-smi",
       [](const Json& b) {
         return advisor_card(b, "rebar").value(Json::json_pointer("/measured/value"), Json());
       }},
  };
  for (const Reading& r : readings) {
    SCOPED_TRACE(r.route);
    ClientResponse answer = program.get(r.route);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body.find("[WinError 2]"), std::string::npos) << answer.body;
    Json body = Json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_FALSE(r.value(body).is_null()) << answer.body;
  }

  std::set<std::string> ran;
  for (const auto& call : platform::sim::tool_calls(fresh_root_)) ran.insert(call.tool);
  for (const Reading& r : readings) EXPECT_TRUE(ran.count(r.tool)) << r.tool << " never ran";
  EXPECT_EQ(program.stop(), 0) << program.standard_error();
}

}  // namespace
}  // namespace tavrin::app
