// Clock and random source: the same expectations on every backend.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "support/platform_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin {
namespace {

class ClockConformance : public testing::PlatformTest {};

TEST_F(ClockConformance, MonotonicAndWallClocksAdvance) {
  auto& c = platform::clock();
  std::int64_t a = c.monotonic_ns();
  EXPECT_TRUE(c.sleep_ns(2'000'000));
  EXPECT_GE(c.monotonic_ns() - a, 2'000'000);
  // 2020-01-01 as a sanity floor of the wall clock; FILETIME agrees with it.
  EXPECT_GT(c.wall_ns(), 1577836800LL * 1000000000LL);
  EXPECT_NEAR(static_cast<double>(platform::filetime_to_unix_ns(c.get_system_time_as_file_time())),
              static_cast<double>(c.wall_ns()), 1e9);
}

TEST_F(ClockConformance, StopRequestEndsASleep) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(platform::clock().sleep_ns(60'000'000'000LL, stop.get_token()));
}

TEST_F(ClockConformance, TimerFiresOnceAndACancelledOneNever) {
  std::atomic<int> fired{0}, never{0};
  auto t = platform::clock().create_timer(1'000'000, [&] { ++fired; });
  auto c = platform::clock().create_timer(60'000'000'000LL, [&] { ++never; });
  EXPECT_TRUE(c.cancel());
  for (int i = 0; i < 500 && fired == 0; ++i) platform::clock().sleep_ns(2'000'000);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(t.fired());
  EXPECT_EQ(never, 0);
}

TEST_F(ClockConformance, AWaitableTimerSignalsOnceAtItsDueTimeAndKeepsASignalUntilAWaitTakesIt) {
  auto& c = platform::clock();
  auto made = c.create_waitable_timer();
  ASSERT_EQ(made.error, platform::err::success);
  platform::WaitableTimer& timer = *made.value;
  // Never set: a wait times out.
  EXPECT_FALSE(timer.wait(1'000'000));
  // Set: it signals once, no sooner than its due time, and the wait takes the signal.
  std::int64_t a = c.monotonic_ns();
  ASSERT_EQ(timer.set(5'000'000), platform::err::success);
  EXPECT_TRUE(timer.wait(10'000'000'000LL));
  EXPECT_GE(c.monotonic_ns() - a, 4'000'000);  // the tick of a coarse system clock aside
  EXPECT_FALSE(timer.wait(0));
  // Setting it again before it is due moves the expiry; cancelling stops it.
  ASSERT_EQ(timer.set(200'000'000), platform::err::success);
  ASSERT_EQ(timer.set(60'000'000'000LL), platform::err::success);
  EXPECT_FALSE(timer.wait(300'000'000));
  ASSERT_EQ(timer.cancel(), platform::err::success);
  EXPECT_FALSE(timer.wait(0));
  // A signal already given stays through a cancel until a wait takes it.
  // (Whether a new due time clears it differs between Windows and Wine, so
  // nothing here relies on either.)
  ASSERT_EQ(timer.set(0), platform::err::success);
  c.sleep_ns(20'000'000);  // past due
  ASSERT_EQ(timer.cancel(), platform::err::success);
  EXPECT_TRUE(timer.wait(0));
  EXPECT_FALSE(timer.wait(0));
  // A thread waiting for ever wakes at the expiry set from another thread.
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = timer.wait(-1); });
  ASSERT_EQ(timer.set(1'000'000), platform::err::success);
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST_F(ClockConformance, AWaitOnAnAddressEndsAtAWakeAChangedWordOrItsTimeout) {
  auto& c = platform::clock();
  std::atomic<std::uint32_t> word{0};
  // The word no longer holds the value waited out: no wait at all.
  EXPECT_EQ(c.wait_on_address(word, 1, 60'000'000'000LL), platform::err::success);
  // Nobody wakes it: the wait ends with its time, no sooner.
  std::int64_t a = c.monotonic_ns();
  EXPECT_EQ(c.wait_on_address(word, 0, 20'000'000), platform::err::timeout);
  EXPECT_GE(c.monotonic_ns() - a, 15'000'000);  // the tick of a coarse system clock aside
  // A thread waiting for ever wakes when another changes the word and wakes it;
  // a wake without a change may come first, so it looks at the word again.
  std::atomic<bool> saw{false};
  std::thread waiter([&] {
    while (word.load() == 0)
      if (c.wait_on_address(word, 0, -1) != platform::err::success) return;
    saw = true;
  });
  c.sleep_ns(20'000'000);
  word.store(1);
  c.wake_by_address_all(word);
  waiter.join();
  EXPECT_TRUE(saw);
}

TEST_F(ClockConformance, HighResolutionSleepLastsAtLeastItsTime) {
  auto& c = platform::clock();
  const std::int64_t a = c.monotonic_ns();
  const platform::WinError e = c.high_resolution_sleep_ns(3'000'000);
  if (e == platform::err::invalid_parameter)
    GTEST_SKIP() << "the system refuses the high-resolution timer flag";
  ASSERT_EQ(e, platform::err::success);
  EXPECT_GE(c.monotonic_ns() - a, 3'000'000);
}

TEST_F(ClockConformance, RandomBytesDiffer) {
  auto& r = platform::random();
  std::string a = r.hex(16), b = r.hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavrin
