// POST /api/learn/start reads the budget before it claims the benchmark slot
// and holds the slot for the pass's length; GET /api/learn/status answers the
// pass's record and POST /api/learn/control steers it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "app/flows/bench_slot.h"
#include "app/routes/learning_api.h"
#include "app/routes/learning_api_body.h"
#include "app/runtime_shutdown.h"
#include "learn/abtest.h"
#include "learn/learning_phase.h"
#include "support/learning_routes_fixture.h"
#include "support/measurement_services.h"
#include "support/route_calls.h"

namespace tavrin::app {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace lp = learn::learning_phase;

// Drives the learning routes against a pass that really runs on another thread but measures
// nothing. The stubbed services answer from atomics the test can flip, and the idle check parks
// the pass until release_ is set, so a test can look at a running pass for as long as it needs. A
// started pass goes through entered_, the wait, and then a thrown InvalidTrial that ends it in
// "error". The benchmark slot is process-wide state, so a test that claims it must give it back,
// and TearDown waits until it is free.
class LearningPhaseRoutes : public testing::LearningRoutesTest {
 protected:
  void SetUp() override {
    LearningRoutesTest::SetUp();
    lp::reset_for_tests();
    install_learning_routes();
    auto s = std::make_shared<lp::Services>();
    // The lambdas read the atomics at call time, so a test may change elevated_ or game_ after
    // SetUp and still affect the next start.
    testing::stub_measurement_services(
        *s, [this] { return game_.load(); }, [] { return false; }, [this] { return elevated_.load(); });
    // The pass waits for the test at its first idle check, then finds a game:
    // it ends in "error" before anything is measured or changed.
    s->require_idle_benchmark = [this] {
      // Set before the wait, so a test that sees entered_ knows the pass is parked here and will
      // not move on by itself.
      entered_ = true;
      while (!release_) std::this_thread::sleep_for(1ms);
      throw capture::InvalidTrial("A game is running");
    };
    s->create_restore_point = [](const std::string&) {
      return core::StepReport::line(core::Outcome::applied, "Restore point created", true);
    };
    lp::set_services(s);
  }
  // The order matters. release_ comes first, or a parked pass would spin until the wait times out.
  // The services are dropped only once the pass is idle, because their lambdas capture this
  // fixture.
  void TearDown() override {
    release_ = true;
    EXPECT_TRUE(lp::wait_until_idle(60s));
    // The slot may be given back a moment after the pass reports idle, so it is polled instead of
    // checked once.
    EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
    lp::set_services(nullptr);
    lp::reset_for_tests();
    LearningRoutesTest::TearDown();
  }

  Response post(const char* path, const std::string& body) {
    return testing::call_route(*app_, "POST", path, body);
  }

  std::atomic<bool> elevated_{true}, game_{false}, entered_{false}, release_{false};
};

TEST(LearningBudget, ReadsAWholeNumberOrRefuses) {
  struct Case {
    Json body;
    std::optional<int> budget;
  };
  // Numbers are cut toward zero, so 45.9 gives 45 and -3.5 gives -3, and too large a value stops
  // at the int maximum. Text must be a whole number, with spaces and a plus sign allowed: " +7 "
  // gives 7 but "4.5" is refused. A missing key means 120, while an explicit null is refused.
  const Case cases[] = {
      {Json::object(), 120},
      {Json{{"budget_s", 45}}, 45},
      {Json{{"budget_s", 45.9}}, 45},
      {Json{{"budget_s", -3.5}}, -3},
      {Json{{"budget_s", "60"}}, 60},
      {Json{{"budget_s", " +7 "}}, 7},
      {Json{{"budget_s", 1e12}}, std::numeric_limits<int>::max()},
      {Json{{"budget_s", "99999999999999999999"}}, std::numeric_limits<int>::max()},
      {Json{{"budget_s", "abc"}}, std::nullopt},
      {Json{{"budget_s", "4.5"}}, std::nullopt},
      {Json{{"budget_s", ""}}, std::nullopt},
      {Json{{"budget_s", nullptr}}, std::nullopt},
      {Json{{"budget_s", true}}, std::nullopt},
      {Json{{"budget_s", Json::array({60})}}, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.budget) {
      EXPECT_EQ(learning_api::learning_budget(c.body), *c.budget) << c.body.dump();
    } else {
      EXPECT_THROW(learning_api::learning_budget(c.body), std::invalid_argument) << c.body.dump();
    }
  }
}

// Covers a bad value, a body that is not an object, one that is not JSON and an unknown key beside
// a valid budget. After each one neither the slot nor the pass may be active, so the refusal
// leaves nothing to undo.
TEST_F(LearningPhaseRoutes, AMalformedBudgetFailsBeforeTheSlotIsClaimed) {
  for (const char* body : {R"({"budget_s": "abc"})", R"({"budget_s": true})", "[1, 2]", "not json",
                           R"({"budget_s": 60, "zzz": 1})"}) {
    const Response r = post("/api/learn/start", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(Json::parse(r.body)["message"].get<std::string>().empty()) << body;
    EXPECT_FALSE(bench_slot::slot_active()) << body;
    EXPECT_FALSE(lp::running()) << body;
  }
  // The slot is free: the next benchmark request is not refused.
  const bench_slot::Claim claim = bench_slot::claim_benchmark_slot_exclusive("recapture_original");
  // The claim would fail if one of the refused starts had kept the slot. It is released by its
  // token so the next test starts with a free slot.
  EXPECT_TRUE(claim.claimed);
  bench_slot::release_benchmark_slot(claim.token);
}

// The body here is empty, which is accepted as no options given, so the refusal comes from the
// missing elevation and not from the body.
TEST_F(LearningPhaseRoutes, ARefusedStartFreesTheSlotAtOnce) {
  elevated_ = false;
  const Response r = post("/api/learn/start", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", lp::kNeedsAdmin}}));
  EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
  EXPECT_FALSE(lp::running());
}

// The same start with elevation but a game running answers 409, where missing elevation answers
// 403, so a client can tell "try later" from "not permitted".
TEST_F(LearningPhaseRoutes, AGameRunningIsAConflictNotARefusal) {
  game_ = true;
  const Response r = post("/api/learn/start", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", lp::kGameRunning}}));
  EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
  EXPECT_FALSE(lp::running());
}

TEST_F(LearningPhaseRoutes, APassHoldsTheSlotAndIsSteeredThroughControl) {
  const Response r = post("/api/learn/start", R"({"budget_s": 10})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"ok", true}, {"message", "Learning phase started — tuning this machine for ~30s."}}));
  // From here the pass is parked in its idle check, so the status, busy and control checks below
  // cannot race with its end.
  ASSERT_TRUE(testing::eventually([this] { return entered_.load(); }));

  const Json st = Json::parse(call("GET", "/api/learn/status").body);
  EXPECT_TRUE(st["running"].get<bool>());
  EXPECT_EQ(st["phase"], "baseline");
  // The request asked for 10 seconds and the pass runs with 30, the same figure the start message
  // gives.
  EXPECT_EQ(st["budget_s"], 30);
  ASSERT_NE(loaded_services().learning_phase, nullptr);
  EXPECT_TRUE(loaded_services().learning_phase->running());
  EXPECT_TRUE(measurement_run_active());

  // A second learning start, the A/B test and the recapture all need the same slot, so each is
  // refused while the pass holds it.
  for (const char* path :
       {"/api/learn/start", "/api/learning/ab-test", "/api/benchmark/recapture-original"}) {
    const Response busy = post(path, "");
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_EQ(Json::parse(busy.body)["error"], "benchmark_active") << path;
  }

  const Json unchanged = {{"ok", true}, {"paused", false}, {"cancelling", false}};
  // An action the pass does not know is refused, never answered as done.
  for (const char* body : {R"({"action": "stop"})", R"({"action": 1})", "{}", "not json", "[]",
                           R"({"action": "pause", "zzz": 1})"}) {
    const Response r = post("/api/learn/control", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(Json::parse(r.body)["message"].get<std::string>().empty()) << body;
  }
  EXPECT_EQ(Json::parse(post("/api/learn/control", R"({"action": "stop"})").body)["message"],
            lp::kActionRefused);
  // None of the refused bodies may have had an effect, not even the one that holds a valid "pause"
  // beside an unknown key.
  EXPECT_EQ(lp::status()["paused"], false);
  EXPECT_EQ(Json::parse(post("/api/learn/control", R"({"action": "pause"})").body),
            (Json{{"ok", true}, {"paused", true}, {"cancelling", false}}));
  EXPECT_EQ(Json::parse(post("/api/learn/control", R"({"action": "resume"})").body), unchanged);

  // Lets the parked idle check throw. The exception's text becomes the message of the final
  // record, which stays readable after the pass has ended.
  release_ = true;
  ASSERT_TRUE(lp::wait_until_idle(60s));
  EXPECT_TRUE(testing::eventually([] { return !bench_slot::slot_active(); }));
  const Json done = Json::parse(call("GET", "/api/learn/status").body);
  EXPECT_FALSE(done["running"].get<bool>());
  EXPECT_EQ(done["phase"], "error");
  EXPECT_EQ(done["message"], "A game is running");
  EXPECT_EQ(done["elapsed_s"], 0);
  EXPECT_FALSE(loaded_services().learning_phase->running());
}

// The slot is held here by a claim of another name, with no learning pass involved. The start must
// be refused all the same and must not leave a pass running.
TEST_F(LearningPhaseRoutes, AnotherFlowHoldingTheSlotRefusesTheStart) {
  const bench_slot::Claim other = bench_slot::claim_benchmark_slot_exclusive("smart_optimize");
  ASSERT_TRUE(other.claimed);
  const Response busy = post("/api/learn/start", "");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Json::parse(busy.body)["error"], "benchmark_active");
  EXPECT_FALSE(lp::running());
  bench_slot::release_benchmark_slot(other.token);
}

}  // namespace
}  // namespace tavrin::app
