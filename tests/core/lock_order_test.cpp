#include "core/lock_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/changegate.h"
#include "core/module.h"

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

namespace tavrin::core {
namespace {

// One lock of each rank of the table, in the documented order (outermost
// first), as the checker sees them; the module change locks are the real ones.
struct RankedEntry {
  LockRank rank;
  const char* name;
};
const std::vector<RankedEntry>& documented_order() {
  static const std::vector<RankedEntry> order = {
      {LockRank::mode_transition, "mode transition"},
      {LockRank::config_preset, "game preset"},
      {LockRank::changegate, "admission"},
      {LockRank::profile, "profile"},
      {LockRank::feature_operation, "feature operation"},
      {LockRank::game_recovery, "game recovery"},
      {LockRank::probalance, "probalance"},
      {LockRank::suspend, "suspend"},
      {LockRank::stutter, "stutter"},
      {LockRank::publication, "publication"},
      {LockRank::results_upload, "results upload"},
      {LockRank::change_journal, "change journal"},
      {LockRank::driver_session, "driver session"},
      {LockRank::feature_backup, "feature backup"},
      {LockRank::sentinel_restorer, "auto-restorer"},
      {LockRank::situation_runtime, "situation runtime"},
      {LockRank::mode_state, "mode state"},
      {LockRank::learning_model, "learning model"},
      {LockRank::resource_save, "resource save"},
      {LockRank::game_resource, "game resource"},
      {LockRank::situation_save, "situation save"},
      {LockRank::sentinel_engine, "sentinel engine"},
      {LockRank::situation_store, "situation store"},
      {LockRank::smart_optimize, "smart optimize"},
      {LockRank::measure_state, "measure state"},
      {LockRank::learning_save, "learning save"},
      {LockRank::tweak_evidence, "tweak evidence"},
      {LockRank::resource_state, "resource state"},
      {LockRank::game_library, "game library"},
      {LockRank::file_commit, "file commit"},
      {LockRank::leaf, "leaf"},
  };
  return order;
}

// Takes `inner` (a blocking acquisition as a lock would report it) while
// `outer` is held, and lets both go.
void take_pair(const RankedEntry& outer, const RankedEntry& inner) {
  const int a = 0, b = 0;
  lock_order::before_lock(&a, outer.rank, outer.name, false);
  lock_order::acquired(&a, outer.rank, outer.name);
  lock_order::before_lock(&b, inner.rank, inner.name, false);
  lock_order::acquired(&b, inner.rank, inner.name);
  lock_order::released(&b);
  lock_order::released(&a);
}

// Whether the table lets `inner` be taken inside `outer`: a level not below,
// nothing inside a leaf, only the file commit lock (or a leaf) inside levels 9 and 10.
bool allowed_inside(const RankedEntry& outer, const RankedEntry& inner) {
  if (outer.rank == LockRank::leaf) return false;
  if (level_of(outer.rank) == 9 || level_of(outer.rank) == 10)
    return inner.rank == LockRank::file_commit || inner.rank == LockRank::leaf;
  return inner.rank == LockRank::leaf || level_of(inner.rank) >= level_of(outer.rank);
}

TEST(LockOrder, EveryPairInTheDocumentedOrderIsTaken) {
  const std::vector<RankedEntry>& order = documented_order();
  int pairs = 0;
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = i + 1; j < order.size(); ++j)
      if (allowed_inside(order[i], order[j])) {
        take_pair(order[i], order[j]);
        ++pairs;
      }
  EXPECT_GT(pairs, 300);
  // The module change lock: waited for after the two try-only level-1 locks,
  // and every other lock taken inside it; two of them in the order of their keys.
  ModuleChangeLock& cpu = module_change_lock("cpu");
  ModuleChangeLock& input = module_change_lock("input");
  ASSERT_TRUE(OPTIMIZE_LOCK.try_lock());
  {
    TryOnlyLock coordinator("LOCK of recovery_catalog", LockRank::recovery_catalog);
    ASSERT_TRUE(coordinator.try_lock());
    ASSERT_TRUE(cpu.try_lock_for(std::chrono::milliseconds(0)));
    ASSERT_TRUE(input.try_lock_for(std::chrono::milliseconds(0)));
    for (const RankedEntry& e : order) {
      const int one = 0;
      lock_order::before_lock(&one, e.rank, e.name, false);
      lock_order::acquired(&one, e.rank, e.name);
      lock_order::released(&one);
    }
    input.unlock();
    cpu.unlock();
    coordinator.unlock();
  }
  OPTIMIZE_LOCK.unlock();
  EXPECT_EQ(lock_order::held_count(), 0);
}

TEST(ModuleChangeLock, AWaitEndsWhenTheHolderLetsGoOrWhenItsBoundRunsOut) {
  ModuleChangeLock& lock = module_change_lock("storage");
  std::atomic<int> stage{0};
  // Another thread holds the lock until told to let go.
  std::thread holder([&] {
    ASSERT_TRUE(lock.try_lock());
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.unlock();
  });
  while (stage != 1) std::this_thread::yield();
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_for(std::chrono::milliseconds(1)));
  {
    TryLockGuard busy(lock);
    EXPECT_FALSE(busy.owns_lock());
    const ModuleChangeSet set({"storage", "audio"}, std::chrono::milliseconds(1));
    EXPECT_FALSE(set.owns_all());
    EXPECT_EQ(set.busy(), "storage");
    EXPECT_FALSE(module_change_lock("audio").held()) << "none is kept when one stays held";
  }
  stage = 2;
  {
    const ModuleChangeSet set({"storage", "audio"}, std::chrono::hours(1));  // ends when the holder lets go
    EXPECT_TRUE(set.owns_all());
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(module_change_lock("audio").held());
    // Its holder waits for it again at once (a nested step of its own
    // change); a plain try from it still answers busy.
    EXPECT_TRUE(lock.try_lock_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.held());
  }
  holder.join();
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock_order::held_count(), 0);
}

TEST_F(LockOrderDeathTest, AModuleChangeLockIsNeverWaitedForInsideAHigherLevel) {
  EXPECT_DEATH(
      {
        std::lock_guard<RankedRecursiveMutex<LockRank::change_journal>> a(journal_lock);
        (void)module_change_lock("power").try_lock_for(std::chrono::milliseconds(0));
      },
      "module change lock power \\(level 1\\) while holding LOCK of change_journal \\(level 5\\)");
  EXPECT_DEATH(
      {
        ASSERT_TRUE(module_change_lock("power").try_lock_for(std::chrono::milliseconds(0)));
        (void)module_change_lock("cpu").try_lock_for(std::chrono::milliseconds(0));
      },
      "module change locks out of the order of their keys");
  // Tried, it never waits, so it may be tried under anything.
  std::lock_guard<RankedRecursiveMutex<LockRank::change_journal>> a(journal_lock);
  TryLockGuard tried(module_change_lock("power"));
  EXPECT_TRUE(tried.owns_lock());
}

}  // namespace
}  // namespace tavrin::core
