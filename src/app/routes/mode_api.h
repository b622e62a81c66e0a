// The mode routes and the mode transition, and the switches of two retired
// automations (the always-optimized watchdog and the broad automatic launch
// batch), which can only be turned off.
//
//   GET  /api/mode                       the mode manager's status
//   POST /api/mode                       {"mode": "active" | "sentinel" | "competitive"}
//   GET  /api/watchdog/status            the retired watchdog's status (always off)
//   POST /api/watchdog/always-optimized  {"enabled": false}; true answers 409
//   POST /api/watchdog/config            {"interval_s", "ram_threshold", "purge_cooldown_s"}, each optional;
//                                        no body counts as {}, any other body that is no such object, or
//                                        a value that is no number, answers 400 {"ok": false, "message"}
//   POST /api/optimize/auto              {"enabled": false}; true answers 409
//
// The mode transition moves the workers a mode governs: entering "sentinel"
// starts the sentinel engine and then its auto-restorer, leaving it stops the
// auto-restorer and then the engine. It is the mode manager's change listener
// under the name "_apply_mode_transition", so it runs inside the mode
// manager's transition lock and outside the admission lock: two mode changes
// never interleave, and no worker is joined under the admission lock.
//
// The workers belong to the protection subsystem, which installs them through
// set_protection_services; the engine and the auto-restorer are the sentinel's
// own (app/sentinel_hooks.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/runtime_shutdown.h"
#include "app/server/http.h"
#include "core/json_text.h"

namespace tavrin::game {
class WatchdogEngine;
}

namespace tavrin::app::mode_api {

// The name the transition is registered under; its errors are listed as
// "_apply_mode_transition: <error>" in the mode status.
inline constexpr const char* kTransitionName = "_apply_mode_transition";

inline constexpr double kWorkerStopTimeoutS = 2.0;

// ---- What the transition needs of the protection subsystem -------------------
//
// Each start and stop answers (success, message); a worker operation counts as
// done only when it answers success, and an exception counts as a failure
// with its text.

// The sentinel engine.
class SentinelEngineService {
 public:
  virtual ~SentinelEngineService() = default;
  // Starts the watcher, capturing a first baseline when none is loaded.
  virtual StopAnswer start() = 0;
  // Signals the watcher and waits up to `timeout_s` for it.
  virtual StopAnswer stop(double timeout_s) = 0;
  // The engine's status record; the transition reads `baseline_at` (null
  // without a baseline).
  virtual core::Json status() = 0;
};

// The sentinel's auto-restorer.
class AutoRestorerService {
 public:
  virtual ~AutoRestorerService() = default;
  virtual StopAnswer start() = 0;
  // Invalidates the admission generation, clears its queue and waits up to
  // `timeout_s` for its worker (outside the admission lock).
  virtual StopAnswer stop(double timeout_s) = 0;
  // The restorer's status record; the transition reads `enabled` and
  // `writes_allowed` (true when absent).
  virtual core::Json status() = 0;
};

// The restart-setup runtime: `start` schedules the one-shot setup (nothing
// before the runtime was initialised). A failure to schedule throws.
class RestartSetupService {
 public:
  virtual ~RestartSetupService() = default;
  virtual void start() = 0;
};

struct ProtectionServices {
  SentinelEngineService* engine = nullptr;
  AutoRestorerService* restorer = nullptr;
  RestartSetupService* restart_setup = nullptr;
};

// Installs the protection subsystem's workers (each must outlive its use); a
// null member keeps the default for that worker. Answers what was installed
// before. Install before the server serves.
ProtectionServices set_protection_services(ProtectionServices services);
ProtectionServices protection_services();

// ---- The transition -----------------------------------------------------------

// The effect lines of the change from `old_mode` to `new_mode`; throws
// std::runtime_error with every worker's error joined by "; " when one failed.
std::vector<std::string> apply_mode_transition(const std::string& old_mode, const std::string& new_mode);

// Registers apply_mode_transition as the mode manager's change listener
// (runtime start-up). Registering again adds nothing.
void register_mode_transition();

// Runtime start-up in a stored "sentinel" mode: starts the engine, and, only
// when the engine started, the auto-restorer. A refusal is recorded in the
// mode status as the transition's error (as after a POST), so a program
// restarted in "sentinel" never looks as if something were watching; it does
// not fail the start-up. An exception is recorded too and then reaches the
// start-up's guard.
void start_sentinel_engine_at_boot();
void start_auto_restorer_at_boot();

// ---- The routes ---------------------------------------------------------------

struct RetiredAutomation {
  // The retired watchdog (WATCHDOG); required.
  game::WatchdogEngine* watchdog = nullptr;
  // The game mode engine's retired launch batch switch, a policy change (the
  // route advances the admission generation around it). Empty while the
  // build has no game mode engine: there is no launch batch to turn off.
  std::function<void(bool enabled)> set_auto_optimize;
};

void install_routes(Application& app, RetiredAutomation retired);

// The retired watchdog as the quit's preparation stops it.
class WatchdogShutdown : public StoppableWorker {
 public:
  explicit WatchdogShutdown(game::WatchdogEngine& watchdog) : watchdog_(watchdog) {}
  StopAnswer stop() override;

 private:
  game::WatchdogEngine& watchdog_;
};

}  // namespace tavrin::app::mode_api
