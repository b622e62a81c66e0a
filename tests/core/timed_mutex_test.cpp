/*
 * Checks that a timed wait on a lock gives up at its deadline, and gets the lock once it is freed.
 */
#include "core/timed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;

TEST(TimedMutexTest, AWaitForAHeldLockEndsAtItsDeadlineAndAFreedOneIsTaken) {
  TimedMutex mu;
  std::unique_lock held(mu);
  std::atomic<bool> timed_out{false};
  std::thread other([&] {
    std::unique_lock lock(mu, std::defer_lock);
    timed_out = !lock.try_lock_for(20ms);
  });
  other.join();
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(mu.try_lock());

  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    std::unique_lock lock(mu, std::defer_lock);
    // The 30 s are only a ceiling: the unlock below ends the wait, whichever thread gets there
    // first.
    taken = lock.try_lock_for(30s);
  });
  held.unlock();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace tavrin::core
