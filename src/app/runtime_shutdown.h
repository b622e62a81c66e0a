// The shutdown gate: the one place that decides whether mutating work may
// start, and the bounded preparation that must answer ready before the process
// may end.
//
// While the application is open every mutating request and tracked operation is
// admitted and counted until it ends. Once closing has begun new work is
// refused, but the owned-undo requests that can resolve a blocked quit are still
// let in until a preparation runs or the gate is ready. The preparation stops
// every engine and restores or verifies every temporary change this process
// owns, in a fixed order, and answers ready or the first reason why not yet. It
// never forces an active job: a running optimization, measurement or benchmark
// is waited for.
//
// States: open -> closing (begin) -> preparing (the cleanup lock is held) ->
// closing again when an attempt ends not ready -> ready (terminal). The gate
// never returns to open.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::app {

// ---- What the preparation needs of the services it stops or checks ----------
//
// Each is the least a service offers the preparation; the service's own module
// adapts to it. None of them may throw past the preparation (it catches and
// answers not ready), and each is asked only when the service was loaded.

// A stop answer: (success, message).
struct StopAnswer {
  bool ok = false;
  std::string message;
};

// A worker with a bounded stop: the retired watchdog, the sentinel's
// auto-restorer and the sentinel engine (each with its own default time-out).
class StoppableWorker {
 public:
  virtual ~StoppableWorker() = default;
  virtual StopAnswer stop() = 0;
};

// Requested memory preparation.
class MemoryPreparationShutdown {
 public:
  virtual ~MemoryPreparationShutdown() = default;
  // Sets the stop flag and cancels a running preparation with `reason`; never waits.
  virtual void cancel(const std::string& reason) = 0;
  // Cancels and waits for the worker up to `timeout_s`: true when no start is
  // under way and no worker is alive.
  virtual bool prepare_shutdown(double timeout_s) = 0;
};

// The change admission boundary: advances the admission generation so that
// every automatic change admitted earlier is refused at its write.
class AdmissionBoundary {
 public:
  virtual ~AdmissionBoundary() = default;
  virtual void invalidate() = 0;
};

// Smart Optimize, the A/B test and the learning phase: whether a run is active.
class MeasurementRun {
 public:
  virtual ~MeasurementRun() = default;
  virtual bool running() = 0;
};

// The routing connection controller.
class RoutingShutdown {
 public:
  struct State {
    bool ready = false;                      // not busy, nothing of this process left to clean up
    bool prior_recovery_unverified = false;  // earlier clean-up is not verified
  };
  virtual ~RoutingShutdown() = default;
  // Disconnects this process's routing work, waiting up to `timeout_s`.
  virtual State prepare_shutdown(double timeout_s) = 0;
};

// The CPU temperature service.
class CpuTemperatureShutdown {
 public:
  virtual ~CpuTemperatureShutdown() = default;
  virtual void stop() = 0;
};

// The storage scan's background walk.
class StorageScanShutdown {
 public:
  virtual ~StorageScanShutdown() = default;
  // Stops a running scan and waits for its worker to end.
  virtual void stop_and_join() = 0;
};

// Process control: this process's temporary process settings and the
// benchmark's paused apps.
class ProcessControlShutdown {
 public:
  struct RestoreStatus {
    bool ok = false;
    std::optional<int> remaining;        // this process's rows still pending (absent: unknown)
    std::optional<int> prior_remaining;  // pending rows of earlier processes
  };
  struct ResumeStatus {
    bool ok = false;
    std::optional<int> remaining;  // this process's paused apps still pending (absent: unknown)
  };
  virtual ~ProcessControlShutdown() = default;
  // restore_temporary_settings for every owner, current process only.
  virtual RestoreStatus restore_temporary_settings_current() = 0;
  // resume_paused for every session, current process only.
  virtual ResumeStatus resume_paused_current() = 0;
};

// Frame capture: the owned trace collectors.
class FrameCaptureShutdown {
 public:
  struct Status {
    bool ok = true;                       // false while this process's own clean-up is pending
    bool cleanup_pending = false;         // this process's own clean-up still pending
    bool retained_prior_pending = false;  // records of earlier processes remain
  };
  virtual ~FrameCaptureShutdown() = default;
  // Retries this process's collector clean-up, waiting up to `timeout_s`.
  virtual Status cleanup_pending(double timeout_s) = 0;
};

// Game recovery: owned game settings left pending.
class GameRecoveryShutdown {
 public:
  struct Result {
    bool ok = false;
    std::string message;
    std::optional<bool> blocking;  // absent: it does not say
  };
  virtual ~GameRecoveryShutdown() = default;
  virtual Result recover_pending() = 0;
};

// The game mode engine, as the preparation uses it.
class GameModeShutdown {
 public:
  virtual ~GameModeShutdown() = default;
  virtual StopAnswer stop_watching() = 0;
  virtual bool watcher_alive() = 0;          // the game watcher thread
  virtual bool frame_health_alive() = 0;     // the frame-health worker
  virtual bool has_suspended_apps() = 0;     // background apps suspended for a game
  virtual bool resume_suspended_apps() = 0;  // true when no record remains
  virtual bool has_lowered_priorities() = 0;
  virtual bool restore_lowered_priorities() = 0;  // true when none remains
  // A final forced save of the resource-learning history, waiting up to `timeout_s`.
  virtual bool drain_resource_learning(double timeout_s) = 0;
  virtual bool resource_save_alive() = 0;  // the save worker still runs
};

// The artwork worker.
class ArtWorkerShutdown {
 public:
  virtual ~ArtWorkerShutdown() = default;
  // Sets its stop and cancel flags and waits up to `timeout_s`; true once stopped.
  virtual bool stop(double timeout_s) = 0;
};

// What the preparation reads of the running HTTP application.
class ShutdownApplication {
 public:
  virtual ~ShutdownApplication() = default;
  virtual StoppableWorker* watchdog() = 0;      // null when absent
  virtual GameModeShutdown* game_mode() = 0;    // null when absent
  virtual ArtWorkerShutdown* art_worker() = 0;  // null when absent
  virtual bool benchmark_slot_busy() = 0;       // the single benchmark slot is held
};

// The services loaded in this process; a null member was never loaded.
struct ShutdownServices {
  MemoryPreparationShutdown* memory_preparation = nullptr;
  AdmissionBoundary* admission_boundary = nullptr;
  MeasurementRun* smart_optimize = nullptr;
  MeasurementRun* abtest = nullptr;
  MeasurementRun* learning_phase = nullptr;
  RoutingShutdown* routing = nullptr;
  CpuTemperatureShutdown* cpu_temperature = nullptr;
  StorageScanShutdown* storage_scan = nullptr;
  StoppableWorker* sentinel_restorer = nullptr;
  StoppableWorker* sentinel_engine = nullptr;
  ProcessControlShutdown* process_control = nullptr;
  FrameCaptureShutdown* frame_capture = nullptr;
  GameRecoveryShutdown* game_recovery = nullptr;
};

// The services of this process: a service's module records itself here the
// first time it is used (a service counts as loaded from then on). The returned
// value is a copy taken under a lock.
ShutdownServices loaded_services();
// Whether a measurement run that changes settings to measure them (Smart
// Optimize, the A/B test, the learning phase) is running now; a run whose
// module was never used is not running.
bool measurement_run_active();
// Changes the record of loaded services; `edit` runs under the registry's lock.
void update_loaded_services(void (*edit)(ShutdownServices&, void*), void* context);
template <class F>
void update_loaded_services(F&& edit) {
  update_loaded_services(
      [](ShutdownServices& s, void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(s); }, &edit);
}

// Records the change admission library as the loaded admission boundary, so
// the preparation advances its generation before it waits for anything: a
// change admitted before the quit began is refused at its write.
void load_admission_boundary();

// ---- The gate ------------------------------------------------------------------

// The preparation's answer. `warnings` is present only in the answer of a
// completed preparation.
struct ShutdownAnswer {
  bool ready = false;
  std::string reason;
  std::optional<std::vector<std::string>> warnings;
};

// What the request frame asks of the gate: a mutating request is admitted
// (recovery paths through their own admission) and released exactly once.
class ShutdownAdmission {
 public:
  virtual ~ShutdownAdmission() = default;
  virtual bool admit() = 0;
  virtual bool admit_recovery() = 0;
  virtual void release() = 0;
};

class ShutdownGate final : public ShutdownAdmission {
 public:
  ShutdownGate() = default;
  ShutdownGate(const ShutdownGate&) = delete;
  ShutdownGate& operator=(const ShutdownGate&) = delete;

  // Whether closing has begun.
  bool is_closing() const;
  // False once closing; otherwise counts one admission.
  bool admit() override;
  // Counts one admission off (never below 0).
  void release() override;
  // False once ready or while a preparation runs; otherwise counts one
  // admission, also while closing.
  bool admit_recovery() override;
  // Starts closing.
  void begin();
  // One bounded attempt of the shutdown preparation; never throws.
  // `application` is the running HTTP application, null when none was loaded.
  ShutdownAnswer prepare(ShutdownApplication* application, const ShutdownServices& loaded);
  ShutdownAnswer prepare(ShutdownApplication* application) { return prepare(application, loaded_services()); }

  // Wraps `fn` so that it runs only when admit() succeeds and is released when
  // it ends, also by an exception. The wrapped call answers false without
  // running when refused; otherwise fn's boolean answer (true for a void fn).
  template <class F>
  auto operation(F fn) {
    return [this, fn = std::move(fn)](auto&&... args) mutable -> bool {
      if (!admit()) return false;
      struct Release {
        ShutdownGate* gate;
        ~Release() { gate->release(); }
      } release{this};
      if constexpr (std::is_void_v<decltype(fn(std::forward<decltype(args)>(args)...))>) {
        fn(std::forward<decltype(args)>(args)...);
        return true;
      } else {
        return static_cast<bool>(fn(std::forward<decltype(args)>(args)...));
      }
    };
  }

  // For tests and the quit notices: the admissions outstanding, and whether the
  // gate is ready.
  int admitted() const;
  bool ready() const;

 private:
  ShutdownAnswer prepare_locked(ShutdownApplication* application, const ShutdownServices& loaded);
  int outstanding() const;

  // Guards the fields below; held only for their reads and writes, never while
  // a step runs. Outside the global lock order.
  mutable std::recursive_mutex lock_;
  bool closing_ = false;
  int admitted_ = 0;
  bool ready_ = false;
  bool preparing_ = false;  // the cleanup lock is held
  // One preparation at a time; only ever tried, never waited for.
  std::mutex cleanup_lock_;
};

// The one gate of the process.
extern ShutdownGate GATE;

// GATE.is_closing(), in the form the change admission library asks for.
bool is_closing();

// The answer to work refused because closing has begun (the control plane's
// admission and the benchmark slot's busy answer give the same one): status
// 503 with {"ok": false, "error": ..., "message": ...}.
inline constexpr int SHUTTING_DOWN_STATUS = 503;
inline constexpr std::string_view SHUTTING_DOWN_ERROR = "shutting_down";
inline constexpr std::string_view SHUTTING_DOWN_MESSAGE = "Tavrin is finishing current work before quitting.";

}  // namespace tavrin::app
