#include "capture/telemetry_ladder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/capacity.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::capture::telemetry_ladder {
namespace {

class TelemetryIntervalTest : public testing::SimTest {
 protected:
  void TearDown() override { core::capacity::forget_profile_for_testing(); }
};

TEST_F(TelemetryIntervalTest, TheTierSetsTheIntervalAndTheSystemRing) {
  EXPECT_EQ(base_interval_ms("minimal"), 2000);
  EXPECT_EQ(system_ring_cap(2000), 316u);
  EXPECT_EQ(base_interval_ms("ultra"), 500);
  EXPECT_EQ(system_ring_cap(500), 1216u);
  EXPECT_EQ(base_interval_ms("low"), 1000);
  // No tier: the capacity service's interval, held to the floor of a 6-processor PC.
  platform::sim::set_machine_size(sim().root(), 6, 16'000'000'000ull);
  core::capacity::forget_profile_for_testing();
  EXPECT_EQ(base_interval_ms(std::nullopt), 1500);
  EXPECT_EQ(system_ring_cap(1500), 416u);
}

TEST(TelemetryRings, AFullRingKeepsTheNewestAndCountsTheRest) {
  TimeRing<int> frames(FRAME_RING_MIN_S, FRAME_RING_CAP);
  const int total = 500 * 120;  // 500 frames a second for 120 s
  for (int i = 0; i < total; ++i) frames.add(i, i * 2.0);
  EXPECT_EQ(frames.size(), FRAME_RING_CAP);
  EXPECT_EQ(frames.dropped(), total - FRAME_RING_CAP);
  EXPECT_EQ(frames.window(std::nullopt, std::nullopt).front(), total - static_cast<int>(FRAME_RING_CAP));
  EXPECT_EQ(frames.window(100000.0, 100004.0), (std::vector<int>{50000, 50001, 50002}));
  frames.trim(total * 2.0 + 100000);  // 100 s after the last: only the last 20 s of frames stay
  EXPECT_EQ(frames.size(), 10000u);
}

// Trimming, growing and overflowing in turn keeps the pairs oldest first: a
// ring that wrapped grows without reordering, and a full one pushes out its oldest.
TEST(TelemetryRings, TrimmedRingsGrowAndOverflowInOrder) {
  TimeRing<int> ring(1.0, 150);  // 1 s of items, at most 150
  std::vector<int> expected;
  int next = 0;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      ring.add(next, next * 1.0);
      expected.push_back(next);
    }
  };
  auto trim_to = [&](double now) {
    ring.trim(now);
    std::erase_if(expected, [&](int v) { return v < now - 1000.0; });
  };
  add(100);
  trim_to(1070.0);  // the first 70 leave
  add(40);          // wraps into the places they left
  EXPECT_EQ(ring.window(), expected);
  add(60);  // grows while wrapped
  EXPECT_EQ(ring.window(), expected);
  EXPECT_EQ(ring.dropped(), 0u);
  add(70);  // 200 held would pass the cap: the oldest 50 are pushed out
  expected.erase(expected.begin(), expected.begin() + 50);
  EXPECT_EQ(ring.size(), 150u);
  EXPECT_EQ(ring.dropped(), 50u);
  EXPECT_EQ(ring.window(), expected);
  EXPECT_EQ(ring.window(200.0, 205.0), (std::vector<int>{200, 201, 202, 203, 204, 205}));
  trim_to(next + 5000.0);
  EXPECT_EQ(ring.size(), 0u);
  add(3);
  EXPECT_EQ(ring.window(), expected);
}

// A batch handed over at once lands exactly as its items added one by one
// would: through growing, wrapping and overflowing, each moved item whole.
TEST(TelemetryRings, ABatchLandsAsItsItemsOneByOne) {
  TimeRing<std::string> one(1.0, 150), batched(1.0, 150);
  int next = 0;
  auto add = [&](int n) {
    std::vector<std::string> items;
    std::vector<double> times;
    for (int i = 0; i < n; ++i, ++next) {
      // Long enough to live on the heap, so a lost move would show.
      items.push_back("frame number " + std::to_string(next) + " with room to spare");
      times.push_back(next * 1.0);
      one.add(items.back(), times.back());
    }
    batched.add_all(items, times);
  };
  auto same = [&] {
    EXPECT_EQ(batched.window(), one.window());
    EXPECT_EQ(batched.size(), one.size());
    EXPECT_EQ(batched.dropped(), one.dropped());
  };
  add(100);
  same();
  one.trim(1070.0);
  batched.trim(1070.0);
  add(40);  // wraps
  same();
  add(130);  // grows while wrapped, then overflows within one batch
  same();
  EXPECT_EQ(batched.dropped(), 50u);
  add(0);
  same();
}

TEST(TelemetryRings, OnlyLaterFiniteNonNegativeStampsEnter) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    core::Json row;
    bool admitted;
  } cases[] = {
      {{{"qpc_ms", 101.0}}, true}, {{{"qpc_ms", 100.0}}, false}, {{{"qpc_ms", 99.0}}, false},
      {{{"qpc_ms", -1.0}}, false}, {{{"qpc_ms", inf}}, false},   {{{"qpc_ms", std::nan("")}}, false},
      {{{"qpc_ms", true}}, false}, {{{"qpc_ms", "101"}}, false}, {core::Json::object(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(admissible_stamp(c.row, 100.0).has_value(), c.admitted) << c.row.dump();
  EXPECT_EQ(admissible_stamp({{"qpc_ms", 0}}, std::nullopt), 0.0);
  // A stream row: the same rule over its real-valued stamp; a null one is no stamp.
  FrameRecord row;
  row.set_null(FrameKey::qpc_ms);
  EXPECT_FALSE(admissible_stamp(row, std::nullopt));
  for (double t : {100.0, -1.0, inf}) {
    row.set_real(FrameKey::qpc_ms, t);
    EXPECT_FALSE(admissible_stamp(row, 100.0)) << t;
  }
  row.set_real(FrameKey::qpc_ms, 100.5);
  EXPECT_EQ(admissible_stamp(row, 100.0), 100.5);
}

// Drives a ladder one 10 s window of figures at a time: each window's last
// figure arrives exactly as it closes, the others before.
struct Driver {
  OverheadLadder ladder;
  double open = 0;
  bool started = false;

  std::vector<Step> window(const std::vector<double>& figures) {
    std::vector<Step> steps;
    const auto feed = [&](double f, double t) {
      if (auto s = ladder.feed(f, t)) steps.push_back(*s);
    };
    for (std::size_t i = 0; i + 1 < figures.size(); ++i) feed(figures[i], open + 0.5 * (started ? i + 1 : i));
    started = true;
    feed(figures.back(), open + OVERHEAD_WINDOW_S);
    open += OVERHEAD_WINDOW_S;
    return steps;
  }
  std::vector<Step> windows(int n, double figure) {
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i)
      for (const Step& s : window(std::vector<double>(20, figure))) steps.push_back(s);
    return steps;
  }
};

TEST(OverheadLadder, TwoOverBudgetWindowsStepDownOnceAndASpikeDoesNot) {
  std::vector<double> spiky(19, 0.3);
  spiky.push_back(0.9);
  Driver d;
  EXPECT_TRUE(d.window(spiky).empty());
  EXPECT_EQ(d.ladder.last_statistic(), 0.9);
  EXPECT_EQ(d.ladder.over_windows(), 1);
  const auto steps = d.window(spiky);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].from, "normal");
  EXPECT_EQ(steps[0].to, "reduced");
  EXPECT_EQ(steps[0].reason, "CPU 0.900% over 0.5% budget");
  EXPECT_EQ(d.ladder.multiplier(), 2.0);
  EXPECT_EQ(d.ladder.windows_closed(), 2u);

  // Over, under but above half, over: the middle window resets the count.
  Driver reset;
  EXPECT_TRUE(reset.windows(1, 0.9).empty());
  EXPECT_TRUE(reset.windows(1, 0.4).empty());
  EXPECT_TRUE(reset.windows(1, 0.9).empty());
  EXPECT_EQ(reset.ladder.state(), "normal");
  // A tick without a figure neither counts nor opens a window.
  EXPECT_FALSE(reset.ladder.feed(std::nullopt, 1e9));
}

TEST(OverheadLadder, TheLastStepStopsTheStreamAndAStepUpNeedsSixtySecondsUnderHalf) {
  Driver d;
  std::vector<Step> steps = d.windows(7, 2.0);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_FALSE(steps[1].stops_stream);
  EXPECT_TRUE(steps[2].stops_stream);
  EXPECT_EQ(d.ladder.state(), "periodic_presentmon_fallback");
  EXPECT_TRUE(d.windows(4, 2.0).empty());

  // The first window under half starts the timer; six closes later (60 s) one step up.
  EXPECT_TRUE(d.windows(6, 0.1).empty());
  steps = d.windows(1, 0.1);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].to, "minimal");
  EXPECT_FALSE(steps[0].stops_stream);
  EXPECT_EQ(steps[0].reason, "CPU 0.100% sustained under half budget");
}

// The loop's waits on a 500 ms observer grid whose sample of t = 100 s the
// tick just harvested (1 ms after it, the tick itself 0.3 ms long).
struct GridCase {
  const char* what;
  double interval_s;
  double plain_wait_s;
  double now_s;
  double expected_s;
};

TEST(ObserverGrid, WaitsEndJustAfterTheObserversSampleOfTheSameMoment) {
  const double lag = GRID_LAG_MIN_S;
  const GridCase cases[] = {
      {"on the grid: just after the next sample", 0.5, 0.4997, 100.0013, 100.5 + lag - 100.0013},
      {"a phase far off moves at most half a step", 0.5, 0.4997, 100.3013, 101.0 + lag - 100.3013},
      {"a doubled interval ends after the second next sample", 1.0, 0.9997, 100.0013, 101.0 + lag - 100.0013},
      {"an interval of no whole number of steps waits as it is", 0.75, 0.7497, 100.0013, 0.7497},
      {"a stamp from the future waits as it is", 0.5, 0.4997, 99.9, 0.4997},
      {"a sample older than two steps waits as it is", 0.5, 0.4997, 101.2, 0.4997},
      {"an overrun tick more than half a step before the grid waits as it is", 0.5, 0.0, 100.2, 0.0},
  };
  for (const GridCase& c : cases) {
    ObserverGrid grid(0.5);
    grid.harvested(100.0);
    EXPECT_NEAR(grid.wait_s(c.plain_wait_s, c.interval_s, c.now_s, 7.0), c.expected_s, 1e-9) << c.what;
  }
  ObserverGrid none(0.5);
  none.harvested(std::nullopt);
  EXPECT_DOUBLE_EQ(none.wait_s(0.4997, 0.5, 100.0013, 7.0), 0.4997) << "no sample yet";
}

TEST(ObserverGrid, AMissedSampleLengthensTheLagAndClocksApartLeaveThePlainWait) {
  ObserverGrid grid(0.5);
  grid.harvested(100.0);
  const double first = grid.wait_s(0.4997, 0.5, 100.0013, 7.0);
  EXPECT_NEAR(first, 100.5 + GRID_LAG_MIN_S - 100.0013, 1e-9);
  // Woken after 100.5 the tick still found the sample of 100.0: the lag doubles, up to its cap.
  grid.harvested(100.0);
  EXPECT_DOUBLE_EQ(grid.lag_s(), 2 * GRID_LAG_MIN_S);
  for (int i = 0; i < 10; ++i) {
    (void)grid.wait_s(0.4997, 0.5, 100.5 + grid.lag_s(), 7.0 + 0.5 + grid.lag_s() - 0.0013);
    grid.harvested(100.0);
  }
  EXPECT_DOUBLE_EQ(grid.lag_s(), GRID_LAG_MAX_S);
  // A found sample lets it ease back, never under the least lag.
  for (int i = 0; i < 100; ++i) {
    (void)grid.wait_s(0.4997, 0.5, 100.0013, 7.0);
    grid.harvested(100.5);
    grid.harvested(100.0);
  }
  EXPECT_DOUBLE_EQ(grid.lag_s(), GRID_LAG_MIN_S);

  // The observer's clock stood still while the loop's ran half a second on.
  ObserverGrid apart(0.5);
  apart.harvested(100.0);
  (void)apart.wait_s(0.4997, 0.5, 100.0013, 7.0);
  apart.harvested(100.0);
  EXPECT_DOUBLE_EQ(apart.wait_s(0.4997, 0.5, 100.0013, 7.5), 0.4997);
}

}  // namespace
}  // namespace tavrin::capture::telemetry_ladder
