#include "core/lock_order.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/changegate.h"

namespace tavrin::core {
namespace {

#ifdef TAVRIN_LOCK_RANK_CHECK
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

class LockOrderDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kChecked) GTEST_SKIP() << "lock ranks are checked only in development and sanitizer builds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

RankedRecursiveMutex<LockRank::change_journal> journal_lock{"LOCK of change_journal"};
RankedRecursiveMutex<LockRank::file_commit> commit_lock{"LOCK of file_commit"};
RankedRecursiveMutex<LockRank::mode_transition> transition_lock{"_TRANSITION_LOCK of mode_manager"};
RankedMutex<LockRank::optimize> optimize_lock{"OPTIMIZE_LOCK"};
RankedMutex<LockRank::mode_state> mode_lock{"_LOCK of mode_manager"};
RankedMutex<LockRank::measure_state> measure_lock{"_LOCK of measure_state"};
RankedRecursiveMutex<LockRank::sentinel_engine> engine_lock{"_lock of SentinelEngine"};
RankedMutex<LockRank::leaf> stalled_lock{"_STALLED_LOCK of gpu_telemetry"};

TEST(LockOrder, LocksTakenInOrderOrAgainByTheirHolder) {
  {
    std::lock_guard<RankedRecursiveMutex<LockRank::mode_transition>> a(transition_lock);
    std::lock_guard<RankedRecursiveMutex<LockRank::change_journal>> b(journal_lock);
    std::lock_guard<RankedRecursiveMutex<LockRank::change_journal>> again(journal_lock);
    std::lock_guard<RankedMutex<LockRank::mode_state>> c(mode_lock);
    std::lock_guard<RankedRecursiveMutex<LockRank::file_commit>> d(commit_lock);
    std::lock_guard<RankedMutex<LockRank::leaf>> e(stalled_lock);
    // A try-only level-1 lock never waits, so it may be tried under anything.
    ASSERT_TRUE(optimize_lock.try_lock());
    optimize_lock.unlock();
  }
  // Released out of order, then taken again from the outside in.
  transition_lock.lock();
  journal_lock.lock();
  transition_lock.unlock();
  journal_lock.unlock();
  EXPECT_EQ(lock_order::held_count(), 0);
  std::lock_guard<RankedRecursiveMutex<LockRank::sentinel_engine>> f(engine_lock);
  std::lock_guard<RankedRecursiveMutex<LockRank::file_commit>> g(commit_lock);
}

TEST_F(LockOrderDeathTest, ALowerLevelUnderAHigherOneAborts) {
  EXPECT_DEATH(
      {
        std::lock_guard<RankedRecursiveMutex<LockRank::change_journal>> a(journal_lock);
        std::lock_guard<RankedRecursiveMutex<LockRank::mode_transition>> b(transition_lock);
      },
      "lock order violation.*_TRANSITION_LOCK of mode_manager \\(level 2\\) while holding LOCK of "
      "change_journal \\(level 5\\)");
}

TEST_F(LockOrderDeathTest, TheAdmissionLockIsLevelThree) {
  // Holding the journal lock, a restore never takes the admission lock.
  EXPECT_DEATH(
      {
        std::lock_guard<RankedRecursiveMutex<LockRank::change_journal>> a(journal_lock);
        changegate::generation();
      },
      "LOCK of changegate \\(level 3\\) while holding LOCK of change_journal");
  // Inside an admitted action only higher levels may be taken.
  EXPECT_DEATH(
      {
        changegate::execute(
            changegate::generation(), [] { return true; },
            [] { std::lock_guard<RankedRecursiveMutex<LockRank::mode_transition>> b(transition_lock); });
      },
      "_TRANSITION_LOCK of mode_manager \\(level 2\\) while holding LOCK of changegate");
}

TEST_F(LockOrderDeathTest, LeavesTakeNothingInside) {
  EXPECT_DEATH(
      {
        std::lock_guard<RankedMutex<LockRank::leaf>> a(stalled_lock);
        std::lock_guard<RankedRecursiveMutex<LockRank::file_commit>> b(commit_lock);
      },
      "nothing is taken inside a leaf lock");
  EXPECT_DEATH(
      {
        std::lock_guard<RankedRecursiveMutex<LockRank::sentinel_engine>> a(engine_lock);
        std::lock_guard<RankedMutex<LockRank::measure_state>> b(measure_lock);
      },
      "only the file commit lock is taken inside this lock");
}

TEST_F(LockOrderDeathTest, APlainLockTakenAgainByItsHolderAborts) {
  EXPECT_DEATH(
      {
        std::lock_guard<RankedMutex<LockRank::mode_state>> a(mode_lock);
        mode_lock.lock();
      },
      "a plain lock taken again by the thread that holds it");
}

// Level-1 locks cannot be waited for: they have no blocking lock().
template <class M>
concept Lockable = requires(M& m) {
  m.lock();
};
static_assert(!Lockable<RankedMutex<LockRank::optimize>>);
static_assert(Lockable<RankedMutex<LockRank::mode_state>>);

}  // namespace
}  // namespace tavrin::core
