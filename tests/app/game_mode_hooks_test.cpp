// The quit's view of the game mode engine: lowered background priorities are
// the engine's own, so the preparation asks again while one cannot be put back.
#include "app/game_mode_hooks.h"

#include <gtest/gtest.h>

#include "game/game_mode.h"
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

}  // namespace
}  // namespace tavrin::app
