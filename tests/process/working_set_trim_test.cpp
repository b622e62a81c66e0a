// The working-set trim on the simulated PC: admitted background processes are
// trimmed through held handles, protected ones and the excluded pid are not,
// and nothing is trimmed while the rule store is not trusted.
#include "process/working_set_trim.h"

#include <gtest/gtest.h>

#include <string>

#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/fake_game_mode.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::process::working_set_trim {
namespace {

namespace sim = platform::sim;
using process_control::Json;

class WorkingSetTrim : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    process_control::invalidate_protection_cache();
    testing::put_exclusion_rules(Json::object());
  }
  void TearDown() override {
    process_control::invalidate_protection_cache();
    SimTest::TearDown();
  }
  std::uint32_t spawn(const std::string& name) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Program Files\\Background\\" + name;
    return sim::add_process(sim().root(), p);
  }
  std::uint32_t trims(std::uint32_t pid) { return sim::process_state(sim().root(), pid)->working_set_trims; }
  // How many processes of the machine were trimmed once.
  std::uint32_t trimmed_processes() {
    std::uint32_t n = 0;
    for (const auto& p : platform::processes().snapshot_processes().value) {
      auto state = sim::process_state(sim().root(), p.pid);
      if (state && state->working_set_trims > 0) ++n;
    }
    return n;
  }
};

TEST_F(WorkingSetTrim, TrimsAdmittedProcessesAndSkipsProtectedOnesAndTheExcludedPid) {
  const std::uint32_t updater = spawn("Updater.exe");
  const std::uint32_t capture = spawn("obs64.exe");
  const std::uint32_t game = spawn("Game.exe");
  const int count = trim_working_sets(game);
  EXPECT_EQ(trims(updater), 1u);
  EXPECT_EQ(trims(capture), 0u);
  EXPECT_EQ(trims(game), 0u);
  // Windows' own processes are never reached, the program itself neither.
  EXPECT_EQ(trims(968), 0u);   // lsass.exe
  EXPECT_EQ(trims(4520), 0u);  // explorer.exe
  EXPECT_EQ(static_cast<std::uint32_t>(count), trimmed_processes());
}

TEST_F(WorkingSetTrim, TheActiveGameIsExcludedByDefaultAndAProtectingRuleHolds) {
  const std::uint32_t game = spawn("Game.exe");
  const std::uint32_t chat = spawn("Chat.exe");
  testing::put_exclusion_rules(Json{{"chat.exe", testing::stored_exclusion_rule("Chat.exe", true)}});
  testing::InstalledGameMode engine;
  engine->active_pid = game;
  EXPECT_GT(trim_working_sets(), 0);
  EXPECT_EQ(trims(game), 0u);
  EXPECT_EQ(trims(chat), 0u);
  engine->active_pid.reset();
  trim_working_sets();
  EXPECT_EQ(trims(game), 1u);
}

TEST_F(WorkingSetTrim, NothingIsTrimmedWhileTheRuleStoreIsNotTrusted) {
  const std::uint32_t updater = spawn("Updater.exe");
  testing::put_exclusion_file("{not json");
  EXPECT_EQ(trim_working_sets(), 0);
  EXPECT_EQ(trimmed_processes(), 0u);
  EXPECT_EQ(trims(updater), 0u);
}

}  // namespace
}  // namespace tavrin::process::working_set_trim
