// The quit's view of the game mode engine: lowered background priorities are
// the engine's own, so the preparation asks again while one cannot be put back.
// And start-up's hand-over of the games the user added by hand.
#include "app/game_mode_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "game/game_library.h"
#include "game/game_mode.h"
#include "support/exclusion_files.h"
#include "support/game_library_fixture.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

class GameModeStopTest : public testing::SimTest {};

TEST_F(GameModeStopTest, LoweredPrioritiesAreTheEnginesAndStayUntilRestored) {
  game::game_mode::GameModeEngine engine;
  GameModeStop stop(engine);
  EXPECT_FALSE(stop.has_lowered_priorities());
  EXPECT_TRUE(stop.restore_lowered_priorities());
  // An entry without a receipt can never be restored by the engine: it
  // stays until process control's recovery completes it.
  engine.hold_for_testing({}, {{4321, nlohmann::ordered_json{{"pid", 4321}}}});
  EXPECT_TRUE(stop.has_lowered_priorities());
  EXPECT_FALSE(stop.restore_lowered_priorities());
  EXPECT_TRUE(stop.has_lowered_priorities());
  engine.hold_for_testing({}, {});
  EXPECT_FALSE(stop.has_lowered_priorities());
}

class ManualGamesTest : public testing::GameLibrarySimTest {};

TEST_F(ManualGamesTest, StartUpWatchesEveryHandAddedGameThatIsStillAdmissible) {
  namespace gl = game::game_library;
  ASSERT_EQ(gl::add_selected_game("D:\\Games\\Hades\\Hades.exe").status, 200);
  ASSERT_EQ(gl::add_selected_game("D:\\Games\\Celeste\\Celeste.exe").status, 200);
  // Since added, the user's rules protect one of them.
  testing::put_exclusion_rules(
      nlohmann::ordered_json{{"celeste.exe", testing::stored_exclusion_rule("Celeste.exe", true)}});

  game::game_mode::GameModeEngine engine;
  game::game_mode::GameModeEngine* previous = game::game_mode::GAME_MODE.exchange(&engine);
  add_manual_games();
  game::game_mode::GAME_MODE.store(previous);
  const std::vector<std::string> watched = engine.game_exe_list();
  EXPECT_NE(std::find(watched.begin(), watched.end(), "Hades.exe"), watched.end());
  EXPECT_EQ(std::find(watched.begin(), watched.end(), "Celeste.exe"), watched.end());
}

}  // namespace
}  // namespace tavrin::app
