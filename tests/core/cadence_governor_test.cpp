/*
 * Checks a governor that tries to hold the combined CPU duty of periodic loops within a budget by
 * stretching their intervals. A loop's duty is its mean cost divided by its interval, so doubling
 * the interval halves it. Registering, unregistering and reporting each recompute: a total above
 * the cap doubles the costliest loop until the target is met or ceilings stop it, and a low total
 * lets stretched loops halve back towards their base. The budget is given explicitly or taken once
 * from the machine's capacity tier.
 */
#include "core/cadence_governor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "core/capacity.h"
#include "log_capture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::core::cadence_governor {
namespace {

using ::testing::ElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The result points into s. When s is a temporary, use it within the same expression or copy it,
// as the tests here do. A missing name throws, which fails the test instead of reading a wrong
// entry.
const LoopStatus& entry(const GovernorStatus& s, const std::string& name) {
  for (const auto& l : s.loops) {
    if (l.name == name) return l;
  }
  throw std::runtime_error("no loop " + name);
}

// The strong budget (cap 0.02, target 0.01), given explicitly so no capacity is read.
struct Strong : ::testing::Test {
  CadenceGovernor gov{STRONG_CAP, STRONG_TARGET};
};

TEST_F(Strong, RegistrationBoundsTable) {
  struct Case {
    const char* name;
    double base;
    LoopSpec spec;
    double want_base, want_floor, want_ceiling;
  };
  // A base is held between 0.05 s and 86400 s, then raised to a valid floor. The default ceiling
  // is eight times the resulting base, so tiny gets 8 × 0.05 = 0.4. A ceiling below the base is
  // lifted to it, and a negative or NaN bound is treated as not given.
  const Case cases[] = {
      {"tiny", 0.01, {}, 0.05, 0.05, 0.4},
      {"huge", 1e9, {}, 86400, 86400, 8 * 86400},
      {"floored", 2, {.floor_s = 5.0}, 5, 5, 40},
      {"default_ceiling", 3, {}, 3, 3, 24},
      {"low_ceiling", 3, {.ceiling_s = 1.0}, 3, 3, 3},
      {"bad_bounds", 3, {.floor_s = -1.0, .ceiling_s = kNaN}, 3, 3, 24},
      {"game_watcher", 5, {.ceiling_s = 15.0}, 5, 5, 15},
  };
  for (const auto& c : cases) ASSERT_TRUE(gov.register_loop(c.name, c.base, c.spec)) << c.name;
  auto s = gov.status();
  for (const auto& c : cases) {
    const auto& e = entry(s, c.name);
    EXPECT_DOUBLE_EQ(e.base_s, c.want_base) << c.name;
    EXPECT_DOUBLE_EQ(e.floor_s, c.want_floor) << c.name;
    EXPECT_DOUBLE_EQ(e.ceiling_s, c.want_ceiling) << c.name;
    EXPECT_DOUBLE_EQ(e.interval_s, c.want_base) << c.name;
    EXPECT_DOUBLE_EQ(gov.interval(c.name), c.want_base) << c.name;
  }
}

TEST_F(Strong, BadRegistrationsAreRefused) {
  testing::LogCapture log;
  EXPECT_FALSE(gov.register_loop("", 1.0));
  EXPECT_FALSE(gov.register_loop("zero", 0.0));
  EXPECT_FALSE(gov.register_loop("negative", -2.0));
  EXPECT_FALSE(gov.register_loop("nan", kNaN));
  EXPECT_FALSE(gov.register_loop("inf", kInf));
  EXPECT_TRUE(gov.status().loops.empty());
  // Four messages for five refusals: the empty name is turned away without a log line.
  EXPECT_THAT(log.messages(),
              ElementsAre("cadence governor: 'zero' registered a bad base interval 0.0 \u2014 refused",
                          "cadence governor: 'negative' registered a bad base interval -2.0 \u2014 refused",
                          "cadence governor: 'nan' registered a bad base interval nan \u2014 refused",
                          "cadence governor: 'inf' registered a bad base interval inf \u2014 refused"));
}

TEST_F(Strong, UnknownKindIsTreatedAsPoll) {
  testing::LogCapture log;
  ASSERT_TRUE(gov.register_loop("odd", 1.0, {.kind = static_cast<LoopKind>(7)}));
  EXPECT_EQ(entry(gov.status(), "odd").kind, LoopKind::poll);
  EXPECT_THAT(log.messages(),
              ElementsAre("cadence governor: 'odd' registered unknown kind 7 \u2014 treating as poll"));
}

TEST_F(Strong, UnknownNameAnswersSixtySecondsWarnedOnce) {
  testing::LogCapture log;
  // The warning is remembered per name: five calls for ghost log once, and phantom still gets its
  // own line.
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(gov.interval("ghost"), 60.0);
  EXPECT_DOUBLE_EQ(gov.interval("phantom"), 60.0);
  EXPECT_THAT(
      log.messages(),
      ElementsAre(
          "cadence governor: interval('ghost') for an unregistered loop \u2014 answering the 60.0s default",
          "cadence governor: interval('phantom') for an unregistered loop \u2014 answering the 60.0s "
          "default"));
  EXPECT_FALSE(gov.report("ghost", 0.1, 0.1));
  EXPECT_FALSE(gov.unregister("ghost"));
}

TEST_F(Strong, DoublingStopsAtTheTarget) {
  ASSERT_TRUE(gov.register_loop("poller", 1.0));
  // The first value is CPU seconds and alone decides the duty; the second is wall time, which is
  // only shown in the status.
  ASSERT_TRUE(gov.report("poller", 0.05, 0.06));
  // 0.05 -> 0.025 -> 0.0125 -> 0.00625 in one recomputation: 2, 4 and then 8 s.
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 8.0);
  auto s = gov.status();
  EXPECT_DOUBLE_EQ(*s.duty_total, 0.00625);
  EXPECT_FALSE(*s.over_cap);
  EXPECT_TRUE(entry(s, "poller").stretched);
}

TEST_F(Strong, CeilingReachedReportsOverCap) {
  ASSERT_TRUE(gov.register_loop("poller", 1.0));
  ASSERT_TRUE(gov.report("poller", 0.2, 0.3));
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 8.0);
  auto s = gov.status();
  // 0.2 s every 8 s is 0.025, still above the 0.02 cap, but the default ceiling of 8 s allows no
  // further doubling. The ceiling wins and the excess is only reported.
  EXPECT_DOUBLE_EQ(*s.duty_total, 0.025);
  EXPECT_TRUE(*s.over_cap);
}

TEST_F(Strong, ExemptLoopIsNeverStretched) {
  ASSERT_TRUE(gov.register_loop("observer", 0.5, {.kind = LoopKind::exempt}));
  ASSERT_TRUE(gov.register_loop("watcher", 1.0, {.ceiling_s = 4.0}));
  // Alone this is a duty of 0.01, so the watcher stays at 1 s until the observer's report pushes
  // the total over the cap.
  ASSERT_TRUE(gov.report("watcher", 0.01, 0.01));
  ASSERT_TRUE(gov.report("observer", 0.1, 0.1));  // 0.2 duty on its own, ten times the cap
  EXPECT_DOUBLE_EQ(gov.interval("observer"), 0.5);
  EXPECT_DOUBLE_EQ(gov.interval("watcher"), 4.0);
  auto s = gov.status();
  EXPECT_TRUE(*s.over_cap);
  // The exempt loop's cost counts in the total although its interval is fixed, so the watcher pays
  // for it: 1 s goes to 2 s and then to its 4 s ceiling, for 0.2025 in all.
  EXPECT_DOUBLE_EQ(*s.duty_total, 0.2 + 0.01 / 4);
  EXPECT_FALSE(entry(s, "observer").stretched);
  EXPECT_DOUBLE_EQ(entry(s, "observer").interval_s, 0.5);
}

TEST_F(Strong, WorstOffenderIsDoubledFirst) {
  ASSERT_TRUE(gov.register_loop("a", 1.0));
  ASSERT_TRUE(gov.register_loop("b", 1.0));
  ASSERT_TRUE(gov.report("a", 0.002, 0));
  ASSERT_TRUE(gov.report("b", 0.008, 0));  // total 0.010 -> at the target, nothing moves
  EXPECT_DOUBLE_EQ(gov.interval("b"), 1.0);
  ASSERT_TRUE(gov.report("b", 0.03, 0));  // b's mean 0.019: total 0.021 > cap
  // b is doubled to 2 s (total 0.0115), then b again to 4 s (0.00675), below the target.
  EXPECT_DOUBLE_EQ(gov.interval("a"), 1.0);
  // At 2 s b still has a duty of 0.0095 against 0.002 for a, which is why the second doubling also
  // falls on b.
  EXPECT_DOUBLE_EQ(gov.interval("b"), 4.0);
}

// Stretching needs a total above the cap, and halving must end at or below the target. A duty
// between the two therefore moves nothing, and an interval does not swing back and forth on small
// cost changes.
TEST_F(Strong, BetweenTargetAndCapNothingChanges) {
  ASSERT_TRUE(gov.register_loop("poller", 1.0));
  ASSERT_TRUE(gov.report("poller", 0.05, 0));  // stretched to 8 s
  ASSERT_EQ(gov.interval("poller"), 8.0);
  // Mean cost 0.1 at 8 s = 0.0125 duty: inside the band, so no change.
  ASSERT_TRUE(gov.report("poller", 0.15, 0));
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 8.0);
  EXPECT_DOUBLE_EQ(*gov.status().duty_total, 0.0125);
  EXPECT_FALSE(*gov.status().over_cap);
}

TEST_F(Strong, RecoveryHalvesOneStepPerRecomputation) {
  ASSERT_TRUE(gov.register_loop("poller", 1.0));
  ASSERT_TRUE(gov.report("poller", 0.05, 0));
  ASSERT_EQ(gov.interval("poller"), 8.0);
  // Cheap ticks push the window's mean down; each recomputation halves at most once,
  // and only while the halved duty stays at or below the target.
  const double after_each[] = {4.0, 2.0, 2.0, 1.0};  // halving to 1 s waits until the mean is 0.01
  // The means after each report are 0.025, 0.0167, 0.0125 and 0.01. Halving 8 s gives 0.025 / 4 =
  // 0.00625 and then 0.0167 / 2 = 0.0083, both allowed. The third would give 0.0125 at 1 s, above
  // the target, so it waits; the fourth gives exactly 0.01, which is enough.
  for (double want : after_each) {
    ASSERT_TRUE(gov.report("poller", 0.0, 0));
    EXPECT_DOUBLE_EQ(gov.interval("poller"), want);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gov.report("poller", 0.0, 0));
  ASSERT_TRUE(gov.report("poller", 0.0, 0));      // the 0.05 tick leaves the window: cost 0
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 1.0);  // never below the base
}

TEST_F(Strong, RecoveryWaitsWhenHalvingWouldPassTheTarget) {
  ASSERT_TRUE(gov.register_loop("poller", 1.0));
  ASSERT_TRUE(gov.report("poller", 0.05, 0));
  ASSERT_EQ(gov.interval("poller"), 8.0);       // duty 0.00625; at 4 s it would be 0.0125
  ASSERT_TRUE(gov.register_loop("idle", 1.0));  // a recomputation with nothing new
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 8.0);
}

// A loop without a known cost has duty 0, so doubling it would save nothing. It is left alone even
// though busy, stuck at its 2 s ceiling, keeps the total at 0.25.
TEST_F(Strong, UnmeasuredLoopIsNeverStretched) {
  ASSERT_TRUE(gov.register_loop("quiet", 1.0));
  ASSERT_TRUE(gov.register_loop("busy", 1.0, {.ceiling_s = 2.0}));
  ASSERT_TRUE(gov.report("busy", 0.5, 0));
  auto s = gov.status();
  const auto& quiet = entry(s, "quiet");
  EXPECT_EQ(quiet.cost_source, "unmeasured");
  EXPECT_FALSE(quiet.avg_cpu_s.has_value());
  EXPECT_DOUBLE_EQ(quiet.duty, 0.0);
  EXPECT_DOUBLE_EQ(quiet.interval_s, 1.0);
  EXPECT_TRUE(*s.over_cap);
}

TEST_F(Strong, DeclaredCostIsShownDeclaredAndIgnoresReports) {
  ASSERT_TRUE(gov.register_loop("frame_health", 2.0, {.kind = LoopKind::declared, .est_cost_s = 0.01}));
  ASSERT_TRUE(gov.register_loop("no_estimate", 2.0, {.kind = LoopKind::declared}));
  ASSERT_TRUE(gov.register_loop("poll_estimate", 2.0, {.est_cost_s = 0.001}));
  for (int i = 0; i < 3; ++i) {
    // Had these reports been used as the cost, the duty would be 1.0 / 2 = 0.5 and the loop would
    // be stretched. A declared loop counts its reports but keeps its estimate, or stays unmeasured
    // without one.
    ASSERT_TRUE(gov.report("frame_health", 1.0, 1.0));
    ASSERT_TRUE(gov.report("no_estimate", 1.0, 1.0));
  }
  auto s = gov.status();
  const auto& fh = entry(s, "frame_health");
  EXPECT_EQ(fh.cost_source, "declared");
  EXPECT_DOUBLE_EQ(*fh.avg_cpu_s, 0.01);
  EXPECT_EQ(fh.reports, 3);
  EXPECT_DOUBLE_EQ(fh.interval_s, 2.0);  // 0.005 duty: under the target
  EXPECT_EQ(entry(s, "no_estimate").cost_source, "unmeasured");
  EXPECT_DOUBLE_EQ(entry(s, "no_estimate").duty, 0.0);
  // A poll loop shows its estimate as declared until it has measured costs.
  EXPECT_EQ(entry(s, "poll_estimate").cost_source, "declared");
  // The first report replaces the estimate outright; the two are not averaged.
  ASSERT_TRUE(gov.report("poll_estimate", 0.002, 0));
  EXPECT_EQ(entry(gov.status(), "poll_estimate").cost_source, "measured");
}

TEST_F(Strong, CostIsTheMeanOfTheLastEightReports) {
  // The long base keeps the duty near 0.00016, so no stretching interferes with the averages.
  ASSERT_TRUE(gov.register_loop("poller", 100.0));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(gov.report("poller", 0.0156, 0));  // Windows' quantum
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gov.report("poller", 0.0, 0));
  // The window now holds four reports of 0.0156 and four of 0: 0.0624 / 8 = 0.0078. The report
  // count below covers all twelve, not just the window.
  EXPECT_DOUBLE_EQ(*entry(gov.status(), "poller").avg_cpu_s, 0.0078);
  EXPECT_EQ(entry(gov.status(), "poller").reports, 12);
}

TEST_F(Strong, ReportValuesAreSanitised) {
  ASSERT_TRUE(gov.register_loop("poller", 100.0));
  // A CPU value that is not finite is refused whole: its valid wall time is dropped too and the
  // report is not counted. One such value in the window would spoil the mean.
  EXPECT_FALSE(gov.report("poller", kNaN, 1.0));
  EXPECT_FALSE(gov.report("poller", kInf, 1.0));
  EXPECT_EQ(entry(gov.status(), "poller").reports, 0);
  EXPECT_TRUE(gov.report("poller", -3.0, -1.0));  // negative CPU counts as 0, a bad wall as none
  auto e = entry(gov.status(), "poller");
  EXPECT_DOUBLE_EQ(*e.avg_cpu_s, 0.0);
  EXPECT_FALSE(e.last_wall_s.has_value());
  EXPECT_TRUE(gov.report("poller", 0.001, 0.25));
  EXPECT_DOUBLE_EQ(*entry(gov.status(), "poller").last_wall_s, 0.25);
}

TEST_F(Strong, ReRegistrationKeepsPlaceCostsAndClampsInterval) {
  ASSERT_TRUE(gov.register_loop("first", 1.0));
  ASSERT_TRUE(gov.register_loop("second", 1.0));
  ASSERT_TRUE(gov.report("first", 0.05, 0.1));
  ASSERT_EQ(gov.interval("first"), 8.0);
  // The new ceiling applies at once and cuts the stretched 8 s to 3 s, while the cost history and
  // the place in the list are kept.
  ASSERT_TRUE(gov.register_loop("first", 1.0, {.ceiling_s = 3.0}));
  auto s = gov.status();
  ASSERT_EQ(s.loops.size(), 2u);
  EXPECT_EQ(s.loops[0].name, "first");
  EXPECT_DOUBLE_EQ(s.loops[0].interval_s, 3.0);
  EXPECT_EQ(s.loops[0].reports, 1);
  EXPECT_DOUBLE_EQ(*s.loops[0].avg_cpu_s, 0.05);
  EXPECT_DOUBLE_EQ(*s.loops[0].last_wall_s, 0.1);
  EXPECT_DOUBLE_EQ(*s.duty_total, 0.05 / 3);  // inside the band: left as it is
  EXPECT_FALSE(*s.over_cap);

  // Dropped and registered again, a loop goes to the end with a fresh record.
  ASSERT_TRUE(gov.unregister("first"));
  ASSERT_TRUE(gov.register_loop("first", 1.0));
  s = gov.status();
  EXPECT_EQ(s.loops[1].name, "first");
  // Unregistering discards the history, unlike registering over a live entry, so the old 0.05 s
  // cost no longer counts.
  EXPECT_EQ(s.loops[1].reports, 0);
  EXPECT_FALSE(*s.over_cap);
}

TEST_F(Strong, UnregisterRemovesTheLoopFromTheProjection) {
  ASSERT_TRUE(gov.register_loop("observer", 1.0, {.kind = LoopKind::exempt}));
  ASSERT_TRUE(gov.register_loop("poller", 1.0));
  ASSERT_TRUE(gov.report("observer", 0.03, 0));
  ASSERT_TRUE(gov.report("poller", 0.001, 0));
  ASSERT_EQ(gov.interval("poller"), 8.0);  // stretched to its ceiling by the exempt loop's cost
  ASSERT_TRUE(gov.unregister("observer"));
  // Without the observer the poller's duty is 0.001 / 8, far below the target, yet one
  // recomputation gives back only one halving.
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 4.0);  // recovery begins with that recomputation
  EXPECT_FALSE(gov.unregister("observer"));
}

TEST(CadenceGovernorBudget, ExplicitBudgetIsSanitised) {
  // A target above the cap is lowered to the cap. With an explicit budget no tier is read, so none
  // is shown.
  CadenceGovernor target_too_high(0.02, 0.5);
  EXPECT_DOUBLE_EQ(*target_too_high.status().target_duty, 0.02);
  EXPECT_FALSE(target_too_high.status().tier.has_value());
}

// The capacity profile is remembered outside the fixture. It is forgotten after the simulated
// machine is up, so the test reads that machine, and again before the machine goes away, so later
// tests do not inherit it.
class CadenceGovernorCapacity : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    capacity::forget_profile_for_testing();
  }
  void TearDown() override {
    capacity::forget_profile_for_testing();
    SimTest::TearDown();
  }
};

TEST_F(CadenceGovernorCapacity, BudgetComesFromTheTierOnFirstUse) {
  platform::sim::set_machine_size(sim().root(), 2, 16'000'000'000);  // "low"
  // Without a cap the given target is ignored, and both values come from the tier.
  CadenceGovernor gov(std::nullopt, 0.001);                          // a lone target is not a budget
  auto s = gov.status();
  EXPECT_DOUBLE_EQ(*s.cap_duty, WEAK_CAP);
  EXPECT_DOUBLE_EQ(*s.target_duty, WEAK_TARGET);
  EXPECT_EQ(s.tier, "low");

  // Fixed from then on, whatever the capacity profile answers later.
  platform::sim::set_machine_size(sim().root(), 16, 32'000'000'000);
  // Forgetting the profile makes the next reader see the larger machine. The old governor still
  // answers low, so it must have stored its budget rather than asked again, while the fresh one
  // below reads high.
  capacity::forget_profile_for_testing();
  EXPECT_EQ(gov.status().tier, "low");
  EXPECT_DOUBLE_EQ(*gov.status().cap_duty, WEAK_CAP);

  CadenceGovernor fresh;
  EXPECT_EQ(fresh.status().tier, "high");
  EXPECT_DOUBLE_EQ(*fresh.status().cap_duty, STRONG_CAP);
}

TEST_F(CadenceGovernorCapacity, WeakBudgetLeavesMoreRoom) {
  platform::sim::set_machine_size(sim().root(), 1, 16'000'000'000);  // "minimal": cap 0.05, target 0.03
  CadenceGovernor gov;
  ASSERT_TRUE(gov.register_loop("poller", 1.0));
  ASSERT_TRUE(gov.report("poller", 0.05, 0.05));  // 0.05 is not above the weak cap
  // Under the strong budget the same report stretched a loop to 8 s at once.
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 1.0);
  ASSERT_TRUE(gov.report("poller", 0.06, 0.06));  // mean 0.055: doubled once, to 0.0275
  EXPECT_DOUBLE_EQ(gov.interval("poller"), 2.0);
}

TEST_F(CadenceGovernorCapacity, ModuleLevelOperationsForwardToTheProcessWideGovernor) {
  ASSERT_TRUE(register_loop("module_level_test", 0.5, {.kind = LoopKind::exempt}));
  EXPECT_TRUE(report("module_level_test", 0.0, 0.0));
  EXPECT_DOUBLE_EQ(interval("module_level_test"), 0.5);
  EXPECT_EQ(entry(status(), "module_level_test").kind, LoopKind::exempt);
  // The process-wide governor outlives this test, so the loop has to be removed or it would stay
  // in that shared state.
  EXPECT_TRUE(unregister("module_level_test"));
}

TEST(CadenceGovernorStatus, JsonShape) {
  CadenceGovernor gov(STRONG_CAP, STRONG_TARGET);
  ASSERT_TRUE(gov.register_loop("results_poller", 300.0, {.ceiling_s = 1800.0}));
  ASSERT_TRUE(gov.register_loop("bench", 0.5, {.kind = LoopKind::exempt}));
  ASSERT_TRUE(gov.report("bench", 0.001, 0.002));
  nlohmann::ordered_json j = gov.status();
  // Loops become an object keyed by name in registration order, and missing values are written as
  // null rather than left out. The bench duty is 0.001 / 0.5 = 0.002.
  EXPECT_EQ(
      j.dump(),
      R"({"cap_duty":0.02,"target_duty":0.01,"tier":null,"duty_total":0.002,"over_cap":false,)"
      R"("loops":{"results_poller":{"kind":"poll","base_s":300.0,"interval_s":300.0,"floor_s":300.0,)"
      R"("ceiling_s":1800.0,"reports":0,"cost_source":"unmeasured","avg_cpu_s":null,"last_wall_s":null,)"
      R"("duty":0.0,"stretched":false},"bench":{"kind":"exempt","base_s":0.5,"interval_s":0.5,)"
      R"("floor_s":0.5,"ceiling_s":4.0,"reports":1,"cost_source":"measured","avg_cpu_s":0.001,)"
      R"("last_wall_s":0.002,"duty":0.002,"stretched":false}}})");

  // A failed status nulls the budget and totals and leaves the loops empty. The error key appears
  // only when an error is set; the dump above has none.
  GovernorStatus failed;
  failed.error = "boom";
  nlohmann::ordered_json f = failed;
  EXPECT_EQ(f.dump(),
            R"({"cap_duty":null,"target_duty":null,"tier":null,"duty_total":null,"over_cap":null,"loops":{},)"
            R"("error":"boom"})");
}

TEST(CadenceGovernorLoop, GovernedLoopRegistersForItsLifetime) {
  CadenceGovernor gov(STRONG_CAP, STRONG_TARGET);
  {
    // The inner scope matters: leaving it destroys the loop, and the destructor must unregister
    // it. The governor is declared outside because the loop works on it until then.
    GovernedLoop loop("monitor_push", 1.0, {.ceiling_s = 10.0}, gov);
    EXPECT_TRUE(loop.registered());
    EXPECT_DOUBLE_EQ(loop.interval(), 1.0);
    EXPECT_DOUBLE_EQ(loop.tick(0.05, 0.05), 8.0);
    EXPECT_EQ(gov.status().loops.size(), 1u);
  }
  EXPECT_TRUE(gov.status().loops.empty());

  // A refused registration keeps the loop on its own interval.
  GovernedLoop refused("", 2.5, {}, gov);
  EXPECT_FALSE(refused.registered());
  // The governor knows nothing of this loop, so even a full CPU second per tick leaves the
  // interval at the caller's 2.5 s.
  EXPECT_DOUBLE_EQ(refused.tick(1.0, 1.0), 2.5);
}

class GovernedLoopSleep : public testing::SimTest {};

TEST_F(GovernedLoopSleep, SleepsTheGovernedIntervalOnThePlatformClock) {
  auto& clock = platform::sim::clock_control();
  // Time moves only through advance from here on, so the test neither waits eight real seconds nor
  // depends on scheduling.
  clock.set_manual(true);
  CadenceGovernor gov(STRONG_CAP, STRONG_TARGET);
  GovernedLoop loop("sentinel", 1.0, {}, gov);
  ASSERT_DOUBLE_EQ(loop.tick(0.05, 0.05), 8.0);

  // -1 means still asleep, 1 that the full interval passed and 0 that a stop ended the sleep
  // early.
  std::atomic<int> woke{-1};
  std::jthread sleeper([&] { woke = loop.sleep() ? 1 : 0; });
  // The sleeper must be waiting before the clock moves. An advance made earlier would not count
  // towards its 8 s, and the join below would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(7900));
  EXPECT_EQ(woke.load(), -1);
  // 7900 + 100 ms completes exactly the 8 s that tick answered.
  clock.advance(std::chrono::milliseconds(100));
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);

  std::stop_source stop;
  std::jthread stopped([&] { woke = loop.sleep(stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The clock is not advanced this time, so only the stop request can end the sleep.
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(woke.load(), 0);
}

TEST(CadenceGovernorLoop, ConcurrentLoopsKeepConsistentState) {
  CadenceGovernor gov(STRONG_CAP, STRONG_TARGET);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&gov, t] {
      GovernedLoop loop("loop" + std::to_string(t), 1.0, {}, gov);
      for (int i = 0; i < 500; ++i) {
        // The four costs add up to 0.006 s per second at the base interval, below the target, but
        // loops come and go during the run. The checks therefore only demand a value between the
        // base and the default ceiling of eight times it.
        double next = loop.tick(0.001 * t, 0.001);
        ASSERT_GE(next, 1.0);
        ASSERT_LE(next, 8.0);
        (void)gov.status();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each loop unregisters itself when its thread's function ends, so after the joins an entry left
  // here would mean a lost update.
  EXPECT_TRUE(gov.status().loops.empty());
}

}  // namespace
}  // namespace tavrin::core::cadence_governor
