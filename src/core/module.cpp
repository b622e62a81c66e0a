#include "core/module.h"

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
  lock_order::released(this);
  held_.store(false, std::memory_order_release);
}

bool TryOnlyLock::held() const noexcept { return held_.load(std::memory_order_acquire); }

TryLockGuard::TryLockGuard(TryOnlyLock& lock) noexcept : lock_(lock.try_lock() ? &lock : nullptr) {}

TryLockGuard::TryLockGuard(TryLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }

TryLockGuard::~TryLockGuard() {
  if (lock_) lock_->unlock();
}

TryOnlyLock OPTIMIZE_LOCK{"OPTIMIZE_LOCK"};

namespace {

// A module key's lock with the name it reports to the lock-order checker.
struct NamedChangeLock {
  explicit NamedChangeLock(std::string_view key)
      : name("module change lock " + std::string(key)), lock(name.c_str(), LockRank::module_change) {}
  std::string name;
  TryOnlyLock lock;
};

}  // namespace

TryOnlyLock& module_change_lock(std::string_view module_key) {
  // Guards only the table: nothing is taken or called under it.
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<NamedChangeLock>, std::less<>> locks;
  std::lock_guard guard(table_lock);
  auto it = locks.find(module_key);
  if (it == locks.end())
    it = locks.emplace(std::string(module_key), std::make_unique<NamedChangeLock>(module_key)).first;
  return it->second->lock;
}

}  // namespace tavrin::core
