// POST /api/learning/ab-test holds the one benchmark slot for the run's
// length, GET /api/learning/ab-test/status answers the run's record, and POST
// /api/benchmark/recapture-original is refused while the slot is held.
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
#include "support/learning_routes_fixture.h"
#include "support/measurement_services.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Fixture that keeps an A/B run in flight for as long as a test needs. A reading sets entered_,
// then loops until release_ is set and throws, so the test decides when the run ends. The flags
// are atomic because the run reads and writes them on another thread while the test thread carries
// on after the POST has answered.
class AbTestRoutes : public testing::LearningRoutesTest {
 protected:
  void SetUp() override {
    LearningRoutesTest::SetUp();
    install_learning_routes();
    auto s = std::make_shared<learn::abtest::Services>();
    // elevated_ is read when the callback runs, not when it is installed, so a test can drop the
    // rights after SetUp.
    testing::stub_measurement_services(
        *s, [] { return false; }, [] { return false; }, [this] { return elevated_.load(); });
    s->resolve = [this] {
      capture::fps_scorer::Choice c;
      c.metric = "responsiveness";
      // Every reading waits for the test, then fails: the run ends at its A/A block.
      c.score.call = [this]() -> double {
        entered_ = true;
        while (!release_) std::this_thread::sleep_for(1ms);
        throw std::invalid_argument("no reading");
      };
      return c;
    };
    learn::abtest::set_services(s);
  }
  void TearDown() override {
    // The release comes first: a reading still in its loop would keep the run alive until the 60 s
    // wait failed. The services capture this, so the run must be over before the fixture goes.
    release_ = true;
    EXPECT_TRUE(learn::abtest::wait_until_idle(60s));
    EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
    learn::abtest::set_services(nullptr);
    LearningRoutesTest::TearDown();
  }

  std::atomic<bool> elevated_{true}, entered_{false}, release_{false};
};

TEST_F(AbTestRoutes, ARefusedStartFreesTheSlotAtOnce) {
  elevated_ = false;
  const Response r = call("POST", "/api/learning/ab-test");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", learn::abtest::kNeedsAdmin}}));
  // Polled rather than read once, since the slot may come free a moment after the 403 is answered.
  EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
}

TEST_F(AbTestRoutes, ARunHoldsTheSlotUntilItEndsAndTheQuitWaitsForIt) {
  const Response r = call("POST", "/api/learning/ab-test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"message", learn::abtest::kStarted}}));
  // Once a reading has begun, the run cannot end before release_ is set, so the checks below
  // cannot race with its end.
  ASSERT_TRUE(testing::eventually([this] { return entered_.load(); }));

  EXPECT_TRUE(bench_slot::slot_active());
  const Json status = Json::parse(call("GET", "/api/learning/ab-test/status").body);
  EXPECT_TRUE(status["running"].get<bool>());
  EXPECT_EQ(status["current"], "A/A");
  ASSERT_NE(loaded_services().abtest, nullptr);
  EXPECT_TRUE(loaded_services().abtest->running());

  for (const char* path : {"/api/learning/ab-test", "/api/benchmark/recapture-original"}) {
    const Response busy = call("POST", path);
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_EQ(Json::parse(busy.body)["error"], "benchmark_active") << path;
  }

  release_ = true;
  ASSERT_TRUE(learn::abtest::wait_until_idle(60s));
  EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
  const Json done = Json::parse(call("GET", "/api/learning/ab-test/status").body);
  EXPECT_FALSE(done["running"].get<bool>());
  // The text of the exception thrown by the reading ends up behind the fixed prefix in the run's
  // message.
  EXPECT_EQ(done["message"], std::string(learn::abtest::kNoUsableAaPair) + "no reading");
  EXPECT_FALSE(loaded_services().abtest->running());
}

TEST_F(AbTestRoutes, AnotherFlowHoldingTheSlotRefusesBoth) {
  // The slot is claimed directly, with no run behind it, so running() staying false below shows
  // that the refused POST started none.
  const bench_slot::Claim other = bench_slot::claim_benchmark_slot_exclusive("smart_optimize");
  ASSERT_TRUE(other.claimed);
  for (const char* path : {"/api/learning/ab-test", "/api/benchmark/recapture-original"}) {
    const Response busy = call("POST", path);
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_EQ(Json::parse(busy.body)["error"], "benchmark_active");
  }
  EXPECT_FALSE(learn::abtest::running());
  bench_slot::release_benchmark_slot(other.token);
}

}  // namespace
}  // namespace tavrin::app
