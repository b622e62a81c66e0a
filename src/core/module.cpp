/*
 * Supplies the fallback behaviour of a module that overrides nothing, and the locks that keep
 * optimizations and changes of one module from overlapping. A lock is either tried at once or
 * waited for up to a bound, and a guard keeps a pointer to it only when it was taken, so the
 * guard's destructor knows whether to release. Per-module locks come from one table that creates
 * them on first request. Each acquisition and release is also reported to the lock-order checker,
 * the release before the lock becomes free.
 */
#include "core/module.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tavrin::core {

Module::~Module() = default;

std::string Module::name() const { return "Base Module"; }
std::string Module::description() const { return "Override this"; }
std::string Module::icon() const { return ""; }

Json Module::status() { return Json::object(); }
StepReport Module::apply(const Json&) { return {false, "Not implemented"}; }
std::optional<std::vector<std::string>> Module::option_keys() const { return std::nullopt; }
StepReport Module::restore(const Json&) { return {false, "Not implemented"}; }

bool TryOnlyLock::try_lock() noexcept {
  bool expected = false;
  if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
    return false;
  }
  lock_order::acquired(this, rank_, name_);
  return true;
}

void TryOnlyLock::unlock() noexcept {
  // Reported while the lock is still held, so the next holder's acquisition cannot reach the
  // checker ahead of this release.
  lock_order::released(this);
  held_.store(false, std::memory_order_release);
}

bool TryOnlyLock::held() const noexcept { return held_.load(std::memory_order_acquire); }

TryLockGuard::TryLockGuard(TryOnlyLock& lock) noexcept : lock_(lock.try_lock() ? &lock : nullptr) {}

TryLockGuard::TryLockGuard(ModuleChangeLock& lock) noexcept : change_(lock.try_lock() ? &lock : nullptr) {}

TryLockGuard::TryLockGuard(TryLockGuard&& other) noexcept : lock_(other.lock_), change_(other.change_) {
  // Clearing the source leaves one guard responsible, so the lock is released once.
  other.lock_ = nullptr;
  other.change_ = nullptr;
}

TryLockGuard::~TryLockGuard() {
  if (lock_) lock_->unlock();
  if (change_) change_->unlock();
}

TryOnlyLock OPTIMIZE_LOCK{"OPTIMIZE_LOCK"};

// The lock-order checker knows the module change locks by this name's prefix.
ModuleChangeLock::ModuleChangeLock(std::string_view module_key)
    : key_(module_key), name_("module change lock " + std::string(module_key)) {}

bool ModuleChangeLock::try_lock() noexcept {
  {
    std::lock_guard guard(state_);
    // The owner is not compared here: even the holding thread gets false, unlike in try_lock_for.
    if (depth_ > 0) return false;
    owner_ = std::this_thread::get_id();
    depth_ = 1;
  }
  lock_order::acquired(this, LockRank::module_change, name_.c_str());
  return true;
}

bool ModuleChangeLock::try_lock_for(std::chrono::milliseconds bound) {
  lock_order::before_lock(this, LockRank::module_change, name_.c_str(), true);
  {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock guard(state_);
    // The condition is tested before any waiting, so a bound of 0 still takes a free lock. A
    // nested call by the owner passes at once and raises the depth from 1 to 2.
    if (!freed_.wait_for(guard, bound, [&] { return depth_ == 0 || owner_ == me; })) return false;
    owner_ = me;
    ++depth_;
  }
  lock_order::acquired(this, LockRank::module_change, name_.c_str());
  return true;
}

void ModuleChangeLock::unlock() noexcept {
  lock_order::released(this);
  bool freed = false;
  {
    std::lock_guard guard(state_);
    // Only the outermost release frees the lock: from depth 2 the first unlock leaves 1 and wakes
    // nobody, the second reaches 0 and clears the owner.
    if (depth_ > 0 && --depth_ == 0) {
      owner_ = std::thread::id();
      freed = true;
    }
  }
  if (freed) freed_.notify_all();
}

bool ModuleChangeLock::held() const noexcept {
  std::lock_guard guard(state_);
  return depth_ > 0;
}

ModuleChangeLock& module_change_lock(std::string_view module_key) {
  // Guards only the table: nothing is taken or called under it.
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<ModuleChangeLock>, std::less<>> locks;
  std::lock_guard guard(table_lock);
  auto it = locks.find(module_key);
  // Entries are never erased and each lock sits in its own allocation, so the returned reference
  // stays valid after the table lock is dropped.
  if (it == locks.end())
    it = locks.emplace(std::string(module_key), std::make_unique<ModuleChangeLock>(module_key)).first;
  return *it->second;
}

namespace {
std::atomic<std::int64_t> change_wait_ms{30000};
}  // namespace

std::chrono::milliseconds module_change_wait() { return std::chrono::milliseconds(change_wait_ms.load()); }

void set_module_change_wait_for_testing(std::chrono::milliseconds bound) {
  change_wait_ms.store(bound.count());
}

ModuleChangeGuard::ModuleChangeGuard(ModuleChangeLock& lock, std::chrono::milliseconds bound)
    : lock_(lock.try_lock_for(bound) ? &lock : nullptr) {}

ModuleChangeGuard::ModuleChangeGuard(ModuleChangeGuard&& other) noexcept : lock_(other.lock_) {
  other.lock_ = nullptr;
}

ModuleChangeGuard::~ModuleChangeGuard() {
  if (lock_) lock_->unlock();
}

ModuleChangeSet::ModuleChangeSet(std::vector<std::string> keys, std::chrono::milliseconds bound) {
  // One common order keeps two sets from each holding a lock the other waits for: "os", "cpu" and
  // "cpu", "os" both start with "cpu".
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // The bound covers the whole set: with 30000 ms, a first key that takes 20000 leaves about 10000
  // for the rest.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const std::string& key : keys) {
    ModuleChangeLock& lock = module_change_lock(key);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the wait is clamped to 0, which still takes locks that are
    // free.
    if (!lock.try_lock_for(std::max(left, std::chrono::milliseconds(0)))) {
      busy_ = key;
      break;
    }
    held_.push_back(&lock);
  }
  if (busy_) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
    // Emptied so that the destructor does not release these locks a second time.
    held_.clear();
  }
}

ModuleChangeSet::~ModuleChangeSet() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
}

}  // namespace tavrin::core
