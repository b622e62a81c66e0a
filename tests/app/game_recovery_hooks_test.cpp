// Game-setting recovery as start-up and the quit call it: a record left by a
// crashed run is put back by start-up's step, a failure is logged, and the
// quit waits while a blocking recovery fails and only warns otherwise.
#include "app/game_recovery_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/requirement.h"
#include "game/game_recovery.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace gr = game::game_recovery;
namespace reg = platform::reg;
namespace sim = platform::sim;

const std::string kGames(core::requirement::MMCSS_GAMES);

class GameRecoveryHooks : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    gr::reset_for_testing();
  }
  void TearDown() override {
    gr::reset_for_testing();
    testing::SimTest::TearDown();
  }
  sim::RegistryControl regs() { return sim::RegistryControl(sim().root()); }
};

TEST_F(GameRecoveryHooks, StartUpPutsBackWhatACrashedRunLeftJournaled) {
  testing::in_other_process([] { return gr::apply_mmcss().ok; });  // the crashed run
  EXPECT_EQ(regs().peek(reg::hklm, kGames, "Priority"), reg::dword_value(6));
  RuntimeHooks hooks;
  hooks.acquire_runtime_lease = [] { return true; };
  hooks.recover_pending_game_settings = recover_pending_game_settings;
  RuntimeStartup startup(std::move(hooks));
  testing::LogCapture logs;
  EXPECT_TRUE(startup.start_runtime());
  EXPECT_EQ(regs().peek(reg::hklm, kGames, "Priority"), reg::dword_value(2));
  EXPECT_EQ(gr::status()["pending"], false);
  for (const std::string& m : logs.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("needs attention")));
}

TEST_F(GameRecoveryHooks, AFailedRecoveryIsLoggedAtStartUpAndHoldsTheQuitWhenBlocking) {
  ASSERT_TRUE(gr::apply_mmcss().ok);
  regs().poke(reg::hklm, kGames, "Priority", reg::dword_value(3));  // changed by another program
  RuntimeHooks hooks;
  hooks.acquire_runtime_lease = [] { return true; };
  hooks.recover_pending_game_settings = recover_pending_game_settings;
  RuntimeStartup startup(std::move(hooks));
  testing::LogCapture logs;
  EXPECT_TRUE(startup.start_runtime());
  bool logged = false;
  for (const std::string& m : logs.messages())
    logged = logged || m.rfind("Game setting recovery needs attention: ", 0) == 0;
  EXPECT_TRUE(logged);

  load_game_recovery();
  GameRecoveryShutdown* quit = loaded_services().game_recovery;
  ASSERT_NE(quit, nullptr);
  GameRecoveryShutdown::Result r = quit->recover_pending();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.blocking, true);  // this run owned the values
  EXPECT_FALSE(r.message.empty());

  // A standard user who owned nothing in this run is only warned.
  gr::reset_for_testing();
  regs().set_elevated(false);
  r = quit->recover_pending();
  EXPECT_EQ(r.blocking, false);

  regs().set_elevated(true);
  regs().poke(reg::hklm, kGames, "Priority", reg::dword_value(6));
  r = quit->recover_pending();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.blocking, false);
}

}  // namespace
}  // namespace tavrin::app
