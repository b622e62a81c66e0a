// The processor module's timer request and game mode's game-time request share
// the one request Windows keeps per process: the finest live wish is in force,
// each owner's record keeps its own, and a release puts back the other's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/timer_request.h"
#include "game/game_mode.h"
#include "optimize/timer_resolution.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/timer_control.h"
#include "tavrin/platform/timer.h"

namespace tavrin::game {
namespace {

namespace gm = game_mode;
namespace pf = platform;
namespace sim = platform::sim;
namespace tr = optimize::timer_resolution;
using Wish = std::optional<std::uint32_t>;

class TimerSharing : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    tr::reset_for_testing();
    gm::reset_timer_for_testing();
    sim::set_timer_limits(sim().root(), 156250, 5000, 156250);
  }
  void TearDown() override {
    tr::reset_for_testing();
    gm::reset_timer_for_testing();
    testing::SimTest::TearDown();
  }
  Wish windows() { return sim::timer_request(sim().root()); }
  // Windows, the processor module's record and game mode's record.
  void expect(Wish in_force, Wish module, Wish game, const char* when) {
    EXPECT_EQ(windows(), in_force) << when;
    EXPECT_EQ(core::timer_request::held(), in_force) << when;
    EXPECT_EQ(tr::timer_requested(), module) << when;
    EXPECT_EQ(gm::game_timer_requested(), game) << when;
  }
};

TEST_F(TimerSharing, AGameSessionOnTopOfTheModulesRequestPutsItBackAtExit) {
  ASSERT_EQ(to_string(tr::set_timer_resolution(10000).process_timer), "can_run");  // 1 ms
  expect(10000, 10000, std::nullopt, "module applied");
  const core::Json launch = gm::set_timer_resolution(6000);  // the launch's timer step
  EXPECT_NE(launch["state"], "unknown") << launch.dump();
  expect(6000, 10000, 6000, "during the game");
  const core::Json exit = gm::set_timer_resolution(6000, true);  // the exit's
  EXPECT_EQ(exit.value("reason", std::string()).find("Game timer"), std::string::npos) << exit.dump();
  expect(10000, 10000, std::nullopt, "after the game");
  EXPECT_TRUE(tr::clear_timer_resolution());
  expect(std::nullopt, std::nullopt, std::nullopt, "module restored");
}

TEST_F(TimerSharing, TheModulesCoarserRequestWaitsUnderTheGamesAndItsReleaseLeavesTheGameAlone) {
  ASSERT_TRUE(gm::game_process_timer(6000));
  const std::uint64_t calls = sim::timer_set_calls(sim().root());
  ASSERT_EQ(to_string(tr::set_timer_resolution(10000).process_timer), "can_run");
  EXPECT_EQ(sim::timer_set_calls(sim().root()), calls);  // the finer game request stays in force
  expect(6000, 10000, 6000, "both");
  EXPECT_TRUE(tr::clear_timer_resolution());
  expect(6000, std::nullopt, 6000, "module restored");
  // A finer module request replaces the game's in Windows, not in its record.
  ASSERT_EQ(to_string(tr::set_timer_resolution(5000).process_timer), "can_run");
  expect(5000, 5000, 6000, "module finer");
  ASSERT_TRUE(gm::game_process_timer(std::nullopt));
  expect(5000, 5000, std::nullopt, "game exited");
}

TEST_F(TimerSharing, FailedCallsKeepBothRecordsAsWindowsHoldsThem) {
  ASSERT_EQ(to_string(tr::set_timer_resolution(10000).process_timer), "can_run");
  ASSERT_TRUE(gm::game_process_timer(6000));
  // The game's release is refused: nothing changes, and the next exit retries.
  sim::inject_timer_status(sim().root(), sim::TimerCall::release, pf::ntstatus::access_denied, 1);
  EXPECT_THROW(gm::game_process_timer(std::nullopt), gm::TimerRequestError);
  expect(6000, 10000, 6000, "release refused");
  // The module's own request cannot be put back after the game's release:
  // the game's goes back in force, and the module keeps its record.
  sim::inject_timer_status(sim().root(), sim::TimerCall::set, pf::ntstatus::invalid_parameter, 1);
  EXPECT_THROW(gm::game_process_timer(std::nullopt), gm::TimerRequestError);
  expect(6000, 10000, 6000, "module's request refused");
  ASSERT_TRUE(gm::game_process_timer(std::nullopt));
  expect(10000, 10000, std::nullopt, "retried");
  // Both the new request and the previous one refused: nothing is in force,
  // and no owner keeps a record Windows does not hold.
  sim::inject_timer_status(sim().root(), sim::TimerCall::set, pf::ntstatus::invalid_parameter, 2);
  EXPECT_THROW(gm::game_process_timer(6000), gm::TimerRequestError);
  expect(std::nullopt, std::nullopt, std::nullopt, "everything refused");
}

}  // namespace
}  // namespace tavrin::game
