// The optimization-module contract and the optimize lock.
//
// Every optimization module (os, cpu, gpu, network, power, ...) is a Module: a display
// name, a description and an icon for the dashboard, its current status, and an apply
// and a restore that report a StepReport. OPTIMIZE_LOCK is held while an optimization
// runs; it is only ever try-acquired, so a job that finds it held does not run.
//
// What modules write with lives beside it: the registry value (core/registry_value),
// the verified registry write (core/registry_write), the elevation checks
// (core/elevation) and the change journal (core/change_journal).
#pragma once

#include <atomic>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/action_results.h"
#include "core/lock_order.h"

namespace tavrin::core {

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module();

  virtual std::string name() const;         // display name
  virtual std::string description() const;  // one line for the dashboard
  virtual std::string icon() const;         // icon reference for the dashboard

  // A JSON record of the module's current state for the dashboard.
  virtual Json status();
  // `settings` is the posted body (as a rule an object of option flags), null when none.
  virtual StepReport apply(const Json& settings);
  // `settings` null undoes all recorded changes; modules that journal their changes
  // accept {"_operation": "<id>"} to undo only that change operation's changes.
  virtual StepReport restore(const Json& settings);
};

// A process-wide lock that can only be tried, never waited for: level 1 of the
// global lock order. Not re-entrant: a second try from the thread that holds it
// fails like any other (a defined "busy", where a std::mutex would be undefined).
// Acquisitions are reported to the lock-order checker.
class TryOnlyLock {
 public:
  explicit constexpr TryOnlyLock(const char* name, LockRank rank = LockRank::optimize)
      : name_(name), rank_(rank) {}
  TryOnlyLock(const TryOnlyLock&) = delete;
  TryOnlyLock& operator=(const TryOnlyLock&) = delete;

  bool try_lock() noexcept;
  void unlock() noexcept;
  bool held() const noexcept;
  const char* name() const noexcept { return name_; }

 private:
  std::atomic<bool> held_{false};
  const char* name_;
  LockRank rank_;
};

// Tries the lock on construction and releases it, when taken, on every path out.
class [[nodiscard]] TryLockGuard {
 public:
  explicit TryLockGuard(TryOnlyLock& lock) noexcept;
  TryLockGuard(TryLockGuard&& other) noexcept;
  TryLockGuard(const TryLockGuard&) = delete;
  TryLockGuard& operator=(const TryLockGuard&) = delete;
  TryLockGuard& operator=(TryLockGuard&&) = delete;
  ~TryLockGuard();

  bool owns_lock() const noexcept { return lock_ != nullptr; }

 private:
  TryOnlyLock* lock_;
};

// Held while an optimization is in progress; level 1, the outermost, of the global order.
extern TryOnlyLock OPTIMIZE_LOCK;

// What a job answers when it finds OPTIMIZE_LOCK held.
inline constexpr const char* kOptimizationBusy =
    "Another optimization is already running. Please wait for it to finish.";

// The change lock of one module, by its key in the module table: an apply or a
// restore of that module holds it from its first read of a prior to its last
// write, so two changes of one module never interleave (one would read as its
// "before" what the other had half written). Try-only like OPTIMIZE_LOCK, which
// keeps its own meaning for the long jobs; the lock of a key lives as long as
// the process.
TryOnlyLock& module_change_lock(std::string_view module_key);

// What a change answers when it finds its module's change lock held.
inline constexpr const char* kModuleChangeBusy = "Another change of this module is running.";
}  // namespace tavrin::core
