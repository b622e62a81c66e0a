#include "core/module.h"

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

}  // namespace tavrin::core
