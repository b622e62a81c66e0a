// Clock and random source: manual time drives timers and sleepers with no
// real waiting, cancelled timers never fire, the host clocks stay monotonic.
#include "tavrin/platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kSec = 1000000000;

class ClockTest : public testing::SimTest {
 protected:
  Clock& clock() { return platform::clock(); }
  sim::ClockControl& control() { return sim::clock_control(); }
};

TEST_F(ClockTest, HostClocksAreMonotonicAndFiletimeMatchesWall) {
  std::int64_t a = clock().monotonic_ns();
  std::int64_t b = clock().monotonic_ns();
  EXPECT_LE(a, b);
  EXPECT_GT(clock().wall_ns(), 1700000000LL * kSec);  // after 2023
  std::uint64_t ft = clock().get_system_time_as_file_time();
  EXPECT_NEAR(static_cast<double>(filetime_to_unix_ns(ft)), static_cast<double>(clock().wall_ns()), 5e9);
  EXPECT_EQ(unix_ns_to_filetime(0), filetime_unix_epoch);
}

TEST_F(ClockTest, ManualClockFiresTimersInDeadlineOrderAtTheirDeadline) {
  control().set_manual(true);
  std::int64_t t0 = clock().monotonic_ns();
  std::int64_t w0 = clock().wall_ns();
  std::vector<std::pair<int, std::int64_t>> seen;  // touched only by the timer thread until advance returns
  auto late = clock().create_timer(3 * kSec, [&] { seen.emplace_back(3, clock().monotonic_ns()); });
  auto early = clock().create_timer(1 * kSec, [&] { seen.emplace_back(1, clock().monotonic_ns()); });
  EXPECT_EQ(control().pending_timers(), 2u);

  control().advance(999ms);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(early.fired());

  control().advance(5s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, t0 + 1 * kSec));
  EXPECT_EQ(seen[1], std::make_pair(3, t0 + 3 * kSec));
  EXPECT_TRUE(early.fired());
  EXPECT_FALSE(early.cancel());  // already fired
  EXPECT_EQ(clock().monotonic_ns(), t0 + 5999 * 1000000LL);
  EXPECT_EQ(clock().wall_ns(), w0 + 5999 * 1000000LL);
}

// A machine sleep moves every clock at once and what fell due runs on
// waking; a restart takes the ticks back to a low count, the wall clock on;
// a wall-clock step leaves the ticks alone.
TEST_F(ClockTest, MachineSleepRestartAndWallStepMoveTheClocksAsWindowsDoes) {
  control().set_manual(true);
  const std::int64_t w0 = clock().wall_ns();
  const std::uint64_t tick0 = clock().get_tick_count64();
  std::vector<std::int64_t> seen;  // touched only by the timer thread until the control returns
  auto timer = clock().create_timer(10 * kSec, [&] { seen.push_back(clock().monotonic_ns()); });
  const std::int64_t m0 = clock().monotonic_ns();

  control().sleep_machine(3600s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], m0 + 3600 * kSec);  // the time of waking, not the timer's deadline
  EXPECT_EQ(clock().get_tick_count64(), tick0 + 3'600'000);
  EXPECT_EQ(clock().wall_ns(), w0 + 3600 * kSec);

  control().step_wall_ns(-5 * kSec);
  EXPECT_EQ(clock().get_tick_count64(), tick0 + 3'600'000);
  EXPECT_EQ(clock().wall_ns(), w0 + 3595 * kSec);

  // A sleeper and a timer waiting across a restart keep the time they had left.
  std::atomic<bool> slept{false};
  std::atomic<int> fired{0};
  auto later = clock().create_timer(2 * kSec, [&] { ++fired; });
  const std::uint64_t ended = control().sleeps_ended();
  std::thread sleeper([&] { slept = clock().sleep_ns(2 * kSec); });
  ASSERT_TRUE(control().wait_for_sleepers(1));
  control().reboot_ns(30 * kSec);
  EXPECT_EQ(clock().get_tick_count64(), 30'000u);
  EXPECT_EQ(clock().wall_ns(), w0 + 3595 * kSec);
  control().advance(1999ms);
  EXPECT_EQ(fired.load(), 0);
  EXPECT_EQ(control().sleeps_ended(), ended);
  control().advance(1ms);
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(clock().get_tick_count64(), 32'000u);
  // Leaving manual time keeps the restarted count (it never jumps to the host's).
  control().set_manual(false);
  EXPECT_LT(clock().get_tick_count64(), 3'600'000u);
  control().reboot_ns(5 * kSec);
  EXPECT_LT(clock().get_tick_count64(), 10'000u);
}

TEST_F(ClockTest, TimerArmedByACallbackFiresWithinTheSameAdvance) {
  control().set_manual(true);
  std::atomic<int> fired{0};
  TimerHandle second;
  auto first = clock().create_timer(kSec, [&] {
    ++fired;
    second = clock().create_timer(kSec, [&] { ++fired; });
  });
  control().advance(2s);
  EXPECT_EQ(fired.load(), 2);
}

TEST_F(ClockTest, CancelledTimerNeverFires) {
  control().set_manual(true);
  std::atomic<bool> fired{false};
  auto t = clock().create_timer(kSec, [&] { fired = true; });
  EXPECT_TRUE(t.cancel());
  EXPECT_FALSE(t.valid());
  {
    auto dropped = clock().create_timer(kSec, [&] { fired = true; });
  }  // dropping the handle deletes the timer
  control().advance(10s);
  EXPECT_FALSE(fired);
  EXPECT_EQ(control().pending_timers(), 0u);
}

TEST_F(ClockTest, ManualClockWakesASleeperOnlyAtItsDeadline) {
  control().set_manual(true);
  std::int64_t t0 = clock().monotonic_ns();
  std::atomic<bool> woke{false};
  std::atomic<std::int64_t> woke_at{0};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock().sleep_ns(60 * kSec));
    woke_at = clock().monotonic_ns();
    woke = true;
  });
  ASSERT_TRUE(control().wait_for_sleepers(1));
  control().advance(59s);
  std::this_thread::sleep_for(5ms);  // give a wrongly woken sleeper the chance to show itself
  EXPECT_FALSE(woke);
  control().advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(woke_at.load(), t0 + 60 * kSec);
}

TEST_F(ClockTest, StopTokenEndsASleepEarly) {
  control().set_manual(true);
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token st) { result = clock().sleep_ns(3600 * kSec, st) ? 1 : 0; });
  ASSERT_TRUE(control().wait_for_sleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(ClockTest, RealTimersFireAndCancelWaitsForARunningCallback) {
  std::atomic<bool> started{false}, finished{false};
  auto t = clock().create_timer(0, [&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(t.cancel());
  EXPECT_TRUE(finished);  // cancel returned only after the callback did
}

TEST_F(ClockTest, WallClockStepsWithoutMovingMonotonicTime) {
  control().set_manual(true);
  std::int64_t mono = clock().monotonic_ns();
  std::int64_t wall = clock().wall_ns();
  control().step_wall_ns(-3600 * kSec);
  EXPECT_EQ(clock().wall_ns(), wall - 3600 * kSec);
  EXPECT_EQ(clock().monotonic_ns(), mono);

  control().advance(10s);
  control().set_manual(false);  // back on host time: never earlier than the manual time was
  EXPECT_GE(clock().monotonic_ns(), mono + 10 * kSec);
}

TEST_F(ClockTest, PerformanceCounterFollowsTheClockAndCanFail) {
  control().set_manual(true);
  auto freq = clock().query_performance_frequency();
  ASSERT_TRUE(freq.ok());
  EXPECT_EQ(freq.value, 10000000);
  std::int64_t before = clock().query_performance_counter().value;
  control().advance(2s);
  EXPECT_EQ(clock().query_performance_counter().value - before, 2 * freq.value);
  control().fail_performance_counter(err::invalid_function);
  EXPECT_EQ(clock().query_performance_counter().error, err::invalid_function);
  EXPECT_EQ(clock().query_performance_frequency().error, err::invalid_function);
  EXPECT_EQ(clock().monotonic_ns(), clock().monotonic_ns());  // the clock itself goes on
}

TEST_F(ClockTest, TimeZoneFollowsTheHostUntilSetAndCanFail) {
  EXPECT_TRUE(clock().local_utc_offset_minutes(clock().wall_ns()).ok());
  control().set_utc_offset(-330);
  EXPECT_EQ(clock().local_utc_offset_minutes(0).value, -330);
  control().set_utc_offset(std::nullopt, true);
  EXPECT_FALSE(clock().local_utc_offset_minutes(0).ok());
}

TEST_F(ClockTest, RandomIsFreshDeterministicWhenSeededAndReportsFailure) {
  Random& r = platform::random();
  std::string a = r.hex(16), b = r.hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  sim::random_control().seed(42);
  std::string s1 = r.hex(20);
  sim::random_control().seed(42);
  EXPECT_EQ(r.hex(20), s1);

  sim::random_control().fail_with(err::not_enough_memory);
  std::uint8_t buf[4];
  EXPECT_EQ(r.gen_random(buf, sizeof buf), err::not_enough_memory);
  EXPECT_EQ(r.hex(8), "");
}

}  // namespace
}  // namespace tavrin::platform
