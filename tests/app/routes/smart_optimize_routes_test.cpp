// POST /api/optimize/smart holds the one benchmark slot for the run's length,
// in both directions with the A/B test; POST /api/optimize/smart/stop and GET
// /api/optimize/smart/status answer the run's own records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/flows/bench_slot.h"
#include "app/routes/learning_api.h"
#include "app/runtime_shutdown.h"
#include "learn/abtest.h"
#include "learn/learning.h"
#include "learn/smart_optimize.h"
#include "support/learning_routes_fixture.h"
#include "support/measurement_services.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Fixture that runs the A/B test and Smart Optimize as real background jobs whose readings wait on
// release_. The entered flags tell a test that a job has reached its reading, so it can send
// requests while that job surely holds the benchmark slot, then set release_ to let the job end.
class SmartOptimizeRoutes : public testing::LearningRoutesTest {
 protected:
  void SetUp() override {
    LearningRoutesTest::SetUp();
    // The run's records outlive a single test, so they are cleared both here and in TearDown().
    learn::smart_optimize::reset_for_tests();
    install_learning_routes();
    // Every reading of either job waits for the test; the A/B test's then
    // fails, so that run ends before it changes anything, and Smart
    // Optimize's is a level the stop then ends the run after.
    auto blocking = [this](std::atomic<bool>& entered) {
      capture::fps_scorer::Choice c;
      c.metric = "responsiveness";
      // The flag is captured by reference and is always a member of the fixture, so it outlives
      // this call. Its address also tells the reading which of the two jobs it serves.
      c.score.call = [this, &entered]() -> double {
        entered = true;
        while (!release_) std::this_thread::sleep_for(1ms);
        if (&entered == &ab_entered_) throw std::invalid_argument("no reading");
        return 100.0;
      };
      return c;
    };
    auto ab = std::make_shared<learn::abtest::Services>();
    testing::stub_measurement_services(
        *ab, [] { return false; }, [] { return false; }, [] { return true; });
    ab->resolve = [this, blocking] { return blocking(ab_entered_); };
    learn::abtest::set_services(ab);
    auto smart = std::make_shared<learn::smart_optimize::Services>();
    // The last callback reads elevated_ each time it is asked, so a test can take the
    // administrator rights away after SetUp().
    testing::stub_measurement_services(
        *smart, [] { return false; }, [] { return false; }, [this] { return elevated_.load(); });
    // The noise answer is fixed and does not call the score function it is handed.
    smart->noise = [](const capture::fps_scorer::ScoreFn&, const std::string&) {
      return Json{{"threshold", 2.0}};
    };
    smart->create_restore_point = [](const std::string&) {
      return core::StepReport::line(core::Outcome::applied, "Restore point created", true);
    };
    smart->resolve = [this, blocking] { return blocking(smart_entered_); };
    learn::smart_optimize::set_services(smart);
  }
  void TearDown() override {
    // The gate opens before the waits: a job still inside a blocked reading could not end, and the
    // waits below would run out their 60 seconds.
    release_ = true;
    EXPECT_TRUE(learn::abtest::wait_until_idle(60s));
    EXPECT_TRUE(learn::smart_optimize::wait_until_idle(60s));
    // The slot may be given back slightly after a job reports idle, so it is polled for
    // separately.
    EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
    // The services go only once both jobs are idle, because their callbacks use members of this
    // fixture.
    learn::abtest::set_services(nullptr);
    learn::smart_optimize::set_services(nullptr);
    learn::smart_optimize::reset_for_tests();
    LearningRoutesTest::TearDown();
  }

  // The job threads and the test thread share these flags, so they are atomic.
  std::atomic<bool> elevated_{true}, ab_entered_{false}, smart_entered_{false}, release_{false};
};

TEST_F(SmartOptimizeRoutes, ARefusedStartFreesTheSlotAtOnce) {
  elevated_ = false;
  const Response r = call("POST", "/api/optimize/smart");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", learn::smart_optimize::kNeedsAdmin}}));
  EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
  // Stopping when nothing runs is no error: ok stays true and stopping is false.
  const Response stop = call("POST", "/api/optimize/smart/stop");
  EXPECT_EQ(Json::parse(stop.body),
            (Json{{"ok", true}, {"stopping", false}, {"message", learn::smart_optimize::kNotActive}}));
  // The refused start left no list behind, and the field is an empty array, not null.
  EXPECT_EQ(Json::parse(call("GET", "/api/optimize/smart/status").body)["measured_only_in_game"],
            Json::array());
}

TEST_F(SmartOptimizeRoutes, WaitsForTheAbTestsSlotThenRunsHoldingItAndStops) {
  ASSERT_EQ(call("POST", "/api/learning/ab-test").status, 200);
  // Waiting for the reading makes sure that the A/B test is under way and cannot finish before the
  // next request.
  ASSERT_TRUE(testing::eventually([this] { return ab_entered_.load(); }));
  const Response busy = call("POST", "/api/optimize/smart");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Json::parse(busy.body)["error"], "benchmark_active");
  // The 409 came without starting a run.
  EXPECT_FALSE(learn::smart_optimize::running());

  release_ = true;
  ASSERT_TRUE(learn::abtest::wait_until_idle(60s));
  // The next start needs a free slot; asking straight after the job went idle could still meet the
  // old claim and get a 409.
  ASSERT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
  // The gate has to be closed again before Smart Optimize starts, or its reading would pass at
  // once and the checks on a running job would race with its end.
  release_ = false;

  const Response r = call("POST", "/api/optimize/smart");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"message", learn::smart_optimize::kStarted}}));
  ASSERT_TRUE(testing::eventually([this] { return smart_entered_.load(); }));
  EXPECT_TRUE(bench_slot::slot_active());
  // The other direction: now the A/B test is the one refused.
  EXPECT_EQ(call("POST", "/api/learning/ab-test").status, 409);
  // The services record has to follow the run: running here, and no longer running after the stop.
  ASSERT_NE(loaded_services().smart_optimize, nullptr);
  EXPECT_TRUE(loaded_services().smart_optimize->running());

  const Json running = Json::parse(call("GET", "/api/optimize/smart/status").body);
  EXPECT_TRUE(running["running"].get<bool>());
  EXPECT_EQ(running["current"], "measuring noise floor");
  EXPECT_EQ(running["measured_only_in_game"], (Json::array({"gpu_tweaks", "input_lag", "network_tweaks"})));

  // Stopping is only a request. The reading is still blocked, so the answer is stopping true while
  // the run goes on until release_ is set below.
  const Json stop = Json::parse(call("POST", "/api/optimize/smart/stop").body);
  EXPECT_EQ(stop, (Json{{"ok", true}, {"stopping", true}, {"message", learn::smart_optimize::kStopping}}));
  release_ = true;
  ASSERT_TRUE(learn::smart_optimize::wait_until_idle(60s));
  EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
  const Json done = Json::parse(call("GET", "/api/optimize/smart/status").body);
  EXPECT_FALSE(done["running"].get<bool>());
  // A run ended by the stop is marked cancelled and does not look like a finished one.
  EXPECT_TRUE(done["cancelled"].get<bool>()) << done.dump();
  EXPECT_EQ(done["message"], "Optimize stopped at your request. No trial remains applied.");
  EXPECT_FALSE(loaded_services().smart_optimize->running());
}

}  // namespace
}  // namespace tavrin::app
