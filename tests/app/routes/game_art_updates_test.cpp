// The artwork-updated push (at most one every 2 s, a publication inside the
// gap rides on one delayed push) and the Steam status refresh after a
// publication, on the simulated PC's manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "app/routes/game_art_updates.h"
#include "app/routes/game_library_api.h"
#include "art/game_art_worker.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

namespace gau = game_art_updates;
namespace sim = platform::sim;

class GameArtUpdates : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    sim::clock_control().set_manual(true);
    gau::reset_for_testing();
    game_library_api::reset_steam_status_for_testing();
    art::game_art_worker::WORKER.reset_for_testing();
    gau::set_push([this](double at) {
      std::lock_guard g(m);
      pushes.push_back(at);
    });
  }
  void TearDown() override {
    gau::wait_for_delayed_push();  // its thread still uses the simulated PC
    gau::set_push({});
    art::game_art_worker::WORKER.reset_for_testing();
    testing::SimTest::TearDown();
  }
  std::size_t pushed() {
    std::lock_guard g(m);
    return pushes.size();
  }
  std::mutex m;
  std::vector<double> pushes;
};

TEST_F(GameArtUpdates, PushesAtMostOnceEveryTwoSeconds) {
  gau::notify_art_updated();
  EXPECT_EQ(pushed(), 1u);  // after a quiet period: at once
  sim::clock_control().advance(std::chrono::milliseconds(500));
  gau::notify_art_updated();
  EXPECT_EQ(pushed(), 1u);
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  for (int i = 0; i < 10; ++i) gau::notify_art_updated();  // ride on the pending push
  ASSERT_TRUE(testing::advance_past_sleep(std::chrono::milliseconds(1500)));
  for (int i = 0; i < 1000 && pushed() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pushed(), 2u);
  EXPECT_EQ(sim::clock_control().sleepers(), 0u);
}

TEST_F(GameArtUpdates, APublicationRefreshesTheSteamStatusOnlyWhileIdleAndOnceAMinute) {
  namespace aw = art::game_art_worker;
  bool ready = false;
  aw::WORKER.configure({{"ready_probe", aw::Probe([&] { return ready; })}});
  gau::on_art_updated();  // the gate is closed: no scan
  EXPECT_TRUE(game_library_api::steam_status_cached()["checked_at"].is_null());
  EXPECT_EQ(pushed(), 1u);
  ready = true;
  sim::clock_control().advance(std::chrono::seconds(2));  // each push below goes at once
  gau::on_art_updated();
  const core::Json first = game_library_api::steam_status_cached()["checked_at"];
  EXPECT_TRUE(first.is_number());
  sim::clock_control().advance(std::chrono::seconds(30));
  gau::on_art_updated();
  EXPECT_EQ(game_library_api::steam_status_cached()["checked_at"], first);
  sim::clock_control().advance(std::chrono::seconds(30));
  gau::on_art_updated();
  EXPECT_NE(game_library_api::steam_status_cached()["checked_at"], first);
  EXPECT_EQ(pushed(), 4u);
}

}  // namespace
}  // namespace tavrin::app
