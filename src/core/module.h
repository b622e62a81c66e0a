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
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // The keys of the options object apply reads (for the OS module, its tweak
  // keys). The apply route refuses a body with any other key. Absent for a
  // module that does not declare them.
  virtual std::optional<std::vector<std::string>> option_keys() const;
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
class ModuleChangeLock;

class [[nodiscard]] TryLockGuard {
 public:
  explicit TryLockGuard(TryOnlyLock& lock) noexcept;
  // A module's change lock, tried without waiting.
  explicit TryLockGuard(ModuleChangeLock& lock) noexcept;
  TryLockGuard(TryLockGuard&& other) noexcept;
  TryLockGuard(const TryLockGuard&) = delete;
  TryLockGuard& operator=(const TryLockGuard&) = delete;
  TryLockGuard& operator=(TryLockGuard&&) = delete;
  ~TryLockGuard();

  bool owns_lock() const noexcept { return lock_ != nullptr || change_ != nullptr; }

 private:
  TryOnlyLock* lock_ = nullptr;
  ModuleChangeLock* change_ = nullptr;
};

// Held while an optimization is in progress; level 1, the outermost, of the global order.
extern TryOnlyLock OPTIMIZE_LOCK;

// What a job answers when it finds OPTIMIZE_LOCK held.
inline constexpr const char* kOptimizationBusy =
    "Another optimization is already running. Please wait for it to finish.";

// The change lock of one module, by its key in the module table: an apply or a
// restore of that module holds it from its first read of a prior to its last
// write, so two changes of one module never interleave (one would read as its
// "before" what the other had half written). Level 1 of the global order like
// OPTIMIZE_LOCK, and the one lock of that level that may be waited for, only
// with a bound: it is taken after OPTIMIZE_LOCK and the recovery coordinator
// lock and before every lock of a higher level, and several are held at once
// only when taken in the order of their keys (restore everything holds them
// all). The routes only try it and answer that the module is busy; the
// writers that must not give up at once (restore everything, learning's
// trials, a learned profile, game mode's launch and exit) wait for it up to
// module_change_wait(). The lock of a key lives as long as the process.
class ModuleChangeLock {
 public:
  explicit ModuleChangeLock(std::string_view module_key);
  ModuleChangeLock(const ModuleChangeLock&) = delete;
  ModuleChangeLock& operator=(const ModuleChangeLock&) = delete;

  // Never waits; a try from the thread that holds it fails like any other.
  bool try_lock() noexcept;
  // Waits at most `bound` for the lock; false when it stayed held. The thread
  // that holds it takes it again at once (a nested step of its own change,
  // such as restore everything reaching game mode's exit sequence); each
  // acquisition is released once.
  bool try_lock_for(std::chrono::milliseconds bound);
  void unlock() noexcept;
  bool held() const noexcept;
  const std::string& key() const noexcept { return key_; }
  const char* name() const noexcept { return name_.c_str(); }

 private:
  std::string key_;
  std::string name_;
  mutable std::mutex state_;
  std::condition_variable freed_;
  std::thread::id owner_;
  int depth_ = 0;
};

ModuleChangeLock& module_change_lock(std::string_view module_key);

// How long a writer that waits for a module's change lock waits before it
// answers that the module is busy: 30 s unless set (tests shorten it).
std::chrono::milliseconds module_change_wait();
void set_module_change_wait_for_testing(std::chrono::milliseconds bound);

// Waits (up to `bound`) for a module's change lock on construction and
// releases it, when taken, on every path out.
class [[nodiscard]] ModuleChangeGuard {
 public:
  explicit ModuleChangeGuard(ModuleChangeLock& lock, std::chrono::milliseconds bound = module_change_wait());
  ModuleChangeGuard(ModuleChangeGuard&& other) noexcept;
  ModuleChangeGuard(const ModuleChangeGuard&) = delete;
  ModuleChangeGuard& operator=(const ModuleChangeGuard&) = delete;
  ModuleChangeGuard& operator=(ModuleChangeGuard&&) = delete;
  ~ModuleChangeGuard();

  bool owns_lock() const noexcept { return lock_ != nullptr; }

 private:
  ModuleChangeLock* lock_;
};

// Several modules' change locks, waited for in the order of their keys within
// one bound, and released on every path out. When one stays held, none is
// kept and `busy` names it.
class [[nodiscard]] ModuleChangeSet {
 public:
  explicit ModuleChangeSet(std::vector<std::string> keys,
                           std::chrono::milliseconds bound = module_change_wait());
  ModuleChangeSet(const ModuleChangeSet&) = delete;
  ModuleChangeSet& operator=(const ModuleChangeSet&) = delete;
  ~ModuleChangeSet();

  bool owns_all() const noexcept { return !busy_; }
  const std::optional<std::string>& busy() const noexcept { return busy_; }

 private:
  std::vector<ModuleChangeLock*> held_;
  std::optional<std::string> busy_;
};

// What a change answers when it finds its module's change lock held.
inline constexpr const char* kModuleChangeBusy = "Another change of this module is running.";
}  // namespace tavrin::core
