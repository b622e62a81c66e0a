#include "app/runtime_shutdown.h"

#include <exception>
#include <stdexcept>

#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/module.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app {

ShutdownGate GATE;

bool is_closing() { return GATE.is_closing(); }

namespace {

constexpr const char* kShutdownLogger = "runtime_shutdown";
constexpr const char* kCompleted = "Shutdown cleanup completed.";

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kShutdownLogger, std::move(message));
}

std::mutex& services_lock() {
  static std::mutex m;
  return m;
}
ShutdownServices& services_record() {
  static ShutdownServices s;
  return s;
}

ShutdownAnswer not_ready(std::string reason) {
  return ShutdownAnswer{false, std::move(reason), std::nullopt};
}

// The game-event workers that write saved game history.
bool game_event_worker_alive() {
  auto threads = platform::processes().process_threads();
  if (!threads.ok()) {
    throw std::runtime_error("the thread list could not be read (error " + std::to_string(threads.error) +
                             ")");
  }
  for (const auto& t : threads.value) {
    if (t.description == "GameConfigPreset" || t.description == "GameLibraryLaunch" ||
        t.description == "GameLibraryEvidence") {
      return true;
    }
  }
  return false;
}

}  // namespace

ShutdownServices loaded_services() {
  std::lock_guard g(services_lock());
  return services_record();
}

bool measurement_run_active() {
  const ShutdownServices loaded = loaded_services();
  for (MeasurementRun* run : {loaded.smart_optimize, loaded.abtest, loaded.learning_phase})
    if (run && run->running()) return true;
  return false;
}

void update_loaded_services(void (*edit)(ShutdownServices&, void*), void* context) {
  std::lock_guard g(services_lock());
  edit(services_record(), context);
}

namespace {

class ChangegateBoundary : public AdmissionBoundary {
 public:
  void invalidate() override { core::changegate::invalidate(); }
};

}  // namespace

void load_admission_boundary() {
  static ChangegateBoundary boundary;
  update_loaded_services([](ShutdownServices& s) { s.admission_boundary = &boundary; });
}

bool ShutdownGate::is_closing() const {
  std::lock_guard g(lock_);
  return closing_;
}

bool ShutdownGate::admit() {
  std::lock_guard g(lock_);
  if (closing_) return false;
  ++admitted_;
  return true;
}

void ShutdownGate::release() {
  std::lock_guard g(lock_);
  if (admitted_ > 0) --admitted_;
}

bool ShutdownGate::admit_recovery() {
  std::lock_guard g(lock_);
  if (ready_ || preparing_) return false;
  ++admitted_;
  return true;
}

void ShutdownGate::begin() {
  std::lock_guard g(lock_);
  closing_ = true;
}

int ShutdownGate::admitted() const { return outstanding(); }

bool ShutdownGate::ready() const {
  std::lock_guard g(lock_);
  return ready_;
}

int ShutdownGate::outstanding() const {
  std::lock_guard g(lock_);
  return admitted_;
}

ShutdownAnswer ShutdownGate::prepare(ShutdownApplication* application, const ShutdownServices& loaded) {
  begin();
  if (loaded.memory_preparation) {
    try {
      loaded.memory_preparation->cancel("Tavrin is stopping.");
    } catch (const std::exception& e) {
      log(core::log_hook::Level::warning,
          std::string("Shutdown: memory preparation cancel failed: ") + e.what());
    } catch (...) {
      log(core::log_hook::Level::warning, "Shutdown: memory preparation cancel failed");
    }
  }
  if (ready()) return ShutdownAnswer{true, kCompleted, std::nullopt};
  if (outstanding() > 0) return not_ready("Finishing the current operation before quitting.");

  std::unique_lock cleanup(cleanup_lock_, std::try_to_lock);
  if (!cleanup.owns_lock()) return not_ready("Shutdown cleanup is already running.");
  {
    std::lock_guard g(lock_);
    preparing_ = true;
  }
  struct EndPreparing {
    ShutdownGate* gate;
    ~EndPreparing() {
      std::lock_guard g(gate->lock_);
      gate->preparing_ = false;
    }
  } end_preparing{this};

  try {
    return prepare_locked(application, loaded);
  } catch (const std::exception& e) {
    log(core::log_hook::Level::warning, std::string("Shutdown cleanup is incomplete: ") + e.what());
    return not_ready(std::string("Shutdown cleanup needs attention: ") + e.what());
  } catch (...) {
    log(core::log_hook::Level::warning, "Shutdown cleanup is incomplete: unknown error");
    return not_ready("Shutdown cleanup needs attention: unknown error");
  }
}

// Steps 6 to 27 of one attempt, holding the cleanup lock.
ShutdownAnswer ShutdownGate::prepare_locked(ShutdownApplication* application,
                                            const ShutdownServices& loaded) {
  if (outstanding() > 0) return not_ready("Finishing the recovery review before quitting.");
  if (!application) return ShutdownAnswer{true, "No application runtime was started.", std::nullopt};

  std::vector<std::string> warnings;

  if (loaded.admission_boundary) loaded.admission_boundary->invalidate();

  if (loaded.memory_preparation && !loaded.memory_preparation->prepare_shutdown(1.0)) {
    return not_ready("Finishing the current memory preparation call before quitting.");
  }

  {
    core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
    if (!optimize.owns_lock()) return not_ready("Finishing optimization and restoration before quitting.");
  }

  for (MeasurementRun* run : {loaded.smart_optimize, loaded.abtest, loaded.learning_phase}) {
    if (run && run->running()) return not_ready("Finishing the current measurement before quitting.");
  }

  if (application->benchmark_slot_busy()) return not_ready("Finishing the active benchmark before quitting.");

  if (loaded.routing) {
    RoutingShutdown::State state = loaded.routing->prepare_shutdown(1.0);
    if (state.prior_recovery_unverified) {
      warnings.emplace_back("Prior network recovery is unverified. The protected recovery copy is retained.");
    }
    if (!state.ready) return not_ready("Finishing the owned network tunnel cleanup.");
  }

  if (loaded.cpu_temperature) loaded.cpu_temperature->stop();
  // A scan of a whole drive would otherwise walk on while the platform goes.
  if (loaded.storage_scan) loaded.storage_scan->stop_and_join();

  for (StoppableWorker* worker :
       {application->watchdog(), loaded.sentinel_restorer, loaded.sentinel_engine}) {
    if (!worker) continue;
    StopAnswer stopped = worker->stop();
    if (!stopped.ok) return not_ready(stopped.message);
  }

  if (GameModeShutdown* game = application->game_mode()) {
    StopAnswer stopped = game->stop_watching();
    if (!stopped.ok) warnings.push_back(stopped.message);
    if (game->watcher_alive() || game->frame_health_alive()) {
      return not_ready("Stopping game monitoring and its capture helper.");
    }
    if (game->has_suspended_apps() && !game->resume_suspended_apps()) {
      return not_ready("Restoring paused background apps before quitting.");
    }
    if (game->has_lowered_priorities() && !game->restore_lowered_priorities()) {
      return not_ready("Restoring background app priorities before quitting.");
    }
    if (!game->drain_resource_learning(2.0)) {
      if (game->resource_save_alive()) return not_ready("Saving resource-learning history before quitting.");
      warnings.emplace_back(
          "Recent resource history could not be saved; existing saved history is preserved.");
    }
  }

  if (loaded.process_control) {
    ProcessControlShutdown::RestoreStatus status =
        loaded.process_control->restore_temporary_settings_current();
    if (!status.ok || status.remaining.value_or(1) != 0) {
      return not_ready("Temporary process settings need recovery review before quitting.");
    }
    if (status.prior_remaining.value_or(0) > 0) {
      warnings.emplace_back(
          "Prior process settings need recovery review; their protected records are retained.");
    }
  }

  if (loaded.frame_capture) {
    FrameCaptureShutdown::Status status = loaded.frame_capture->cleanup_pending(1.0);
    if (status.cleanup_pending || !status.ok)
      return not_ready("Owned frame collector cleanup is still pending.");
    if (status.retained_prior_pending) {
      warnings.emplace_back(
          "Prior frame collector recovery is unresolved; protected records are retained for review.");
    }
  }

  if (loaded.game_recovery) {
    GameRecoveryShutdown::Result result = loaded.game_recovery->recover_pending();
    if (!result.ok) {
      if (result.blocking.value_or(true)) {
        return not_ready(result.message.empty() ? "Restoring owned game settings before quitting."
                                                : result.message);
      }
      warnings.push_back(result.message + " Run Tavrin as administrator to review prior recovery records.");
    }
  }

  if (loaded.process_control) {
    ProcessControlShutdown::ResumeStatus status = loaded.process_control->resume_paused_current();
    if (!status.ok || status.remaining.value_or(1) != 0) {
      return not_ready("Restoring paused benchmark apps before quitting.");
    }
  }

  if (ArtWorkerShutdown* art = application->art_worker()) {
    if (!art->stop(1.0)) return not_ready("Finishing game artwork storage before quitting.");
  }

  if (game_event_worker_alive()) return not_ready("Finishing saved game history before quitting.");

  for (const std::string& w : warnings) log(core::log_hook::Level::warning, "Shutdown: " + w);
  {
    std::lock_guard g(lock_);
    ready_ = true;
  }
  return ShutdownAnswer{true, kCompleted, std::move(warnings)};
}

}  // namespace tavrin::app
