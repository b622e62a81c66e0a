// A session report from a real play session: a sim game launched and ended
// under game mode in the competitive mode leaves one stored report of that
// session, with its launch time and its actions block.
#include <gtest/gtest.h>

#include <string>

#include "core/mode_manager.h"
#include "support/game_session.h"
#include "tavrin/platform/sim/processes_control.h"
#include "update/session_report.h"

namespace tavrin::update::session_report {
namespace {

namespace psim = platform::sim;

class SessionReportGame : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return "updaters-running"; }
  void SetUp() override {
    GameSessionTest::SetUp();
    core::mode_manager::reset_for_testing();
    reset_launch_slot_for_testing();
    engine().on_game_event(handle_game_event);
  }
  void TearDown() override {
    wait_for_builders_for_testing();
    core::mode_manager::reset_for_testing();
    GameSessionTest::TearDown();
  }
};

TEST_F(SessionReportGame, ACompetitiveSessionLeavesItsReport) {
  ASSERT_TRUE(core::mode_manager::set_mode("competitive").ok);
  const std::uint32_t pid = spawn("cs2.exe", "C:\\Games\\cs2");
  engine().detection_pass();
  const std::string sid = engine().session_id().value_or("");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(psim::end_process(sim().root(), pid));
  engine().detection_pass();
  wait_for_builders_for_testing();

  const auto [report, problem] = get_report(sid);
  ASSERT_TRUE(report.is_object()) << problem;
  EXPECT_EQ(report["game"], "cs2.exe");
  EXPECT_EQ(report["mode"], "competitive");
  EXPECT_TRUE(report["started_at"].is_number());
  EXPECT_TRUE(report["actions"].is_object());
  EXPECT_EQ(report["seen"], false);
  EXPECT_EQ(list_reports()["unseen"], 1);
}

}  // namespace
}  // namespace tavrin::update::session_report
