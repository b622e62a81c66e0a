#include "core/module.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace tavrin::core {
namespace {

// The optimize lock offers no way to wait.
template <class L>
concept Waitable = requires(L& l) {
  l.lock();
};
static_assert(!Waitable<TryOnlyLock>);
static_assert(!std::is_copy_constructible_v<TryLockGuard>);

TEST(Module, DefaultsOfTheBase) {
  Module m;
  EXPECT_EQ(m.name(), "Base Module");
  EXPECT_EQ(m.description(), "Override this");
  EXPECT_EQ(m.icon(), "");
  EXPECT_EQ(m.status(), Json::object());
  const auto a = m.apply(Json{{"hags", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message, "Not implemented");
  const auto r = m.restore(nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Not implemented");
}

TEST(OptimizeLock, TryOnlyAndReleasedOnEveryPath) {
  ASSERT_FALSE(OPTIMIZE_LOCK.held());
  const int held_before = lock_order::held_count();  // the lock-order checker sees the holder
  {
    TryLockGuard job(OPTIMIZE_LOCK);
    ASSERT_TRUE(job.owns_lock());
    EXPECT_TRUE(OPTIMIZE_LOCK.held());
#ifdef TAVRIN_LOCK_RANK_CHECK
    EXPECT_EQ(lock_order::held_count(), held_before + 1);
#endif
    // Not re-entrant: the holder's own second try fails, as does another thread's.
    TryLockGuard again(OPTIMIZE_LOCK);
    EXPECT_FALSE(again.owns_lock());
    bool other = true;
    std::thread([&] { other = TryLockGuard(OPTIMIZE_LOCK).owns_lock(); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(OPTIMIZE_LOCK.held());
  EXPECT_EQ(lock_order::held_count(), held_before);

  // A job that throws still releases it.
  EXPECT_THROW(
      {
        TryLockGuard job(OPTIMIZE_LOCK);
        ASSERT_TRUE(job.owns_lock());
        throw std::runtime_error("job failed");
      },
      std::runtime_error);
  EXPECT_FALSE(OPTIMIZE_LOCK.held());

  // A guard moved out of a scope keeps the lock until the new owner ends.
  auto take = [] { return TryLockGuard(OPTIMIZE_LOCK); };
  {
    TryLockGuard moved = take();
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_TRUE(OPTIMIZE_LOCK.held());
  }
  EXPECT_FALSE(OPTIMIZE_LOCK.held());
}

}  // namespace
}  // namespace tavrin::core
