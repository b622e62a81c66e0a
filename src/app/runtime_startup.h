// The one explicit step that turns the loaded HTTP application into a running
// system: take the recovery-store lease, run the start-up recovery sweeps, wire
// the listeners that connect the engines and start the long-lived workers.
// Loading the application does none of this, so it can be loaded without
// touching the PC.
//
// Each operation is a hook of the subsystem that owns it; a subsystem that is
// not part of this build leaves its hooks empty and its steps are skipped. A
// "guarded" step that fails is logged and start-up goes on, so one broken
// subsystem never keeps the dashboard from starting; any other failure ends
// the start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"

namespace tavrin::app {

inline constexpr const char* kRecoveryStoreBusy = "Another Tavrin session is using the recovery store.";

struct FrameCaptureSweep {
  bool ran = false;
  std::vector<std::string> reclaimed;  // trace sessions taken back
  std::string reason;                  // why it did not run
};

struct GameSettingRecovery {
  bool ok = true;
  std::string message;
};

struct RuntimeHooks {
  // Runs `body` as one admitted operation of the shutdown gate; false without
  // running it when the gate is closing. Empty: runs it directly.
  std::function<bool(const std::function<void()>& body)> run_admitted;

  // Takes the runtime lease without waiting; true when held (also when this
  // process holds it already). Required.
  std::function<bool()> acquire_runtime_lease;

  std::function<void()> sweep_report_archives;
  std::function<void()> start_monitor_push_loop;
  std::function<core::paths::MigrationRecord()> migrate_legacy_dev_data;
  std::function<void()> seed_default_protections;
  std::function<void()> set_ui_active_probe;
  std::function<void()> register_game_event_callback;
  std::function<void()> configure_memory_preparation;
  std::function<void()> register_session_reports_listener;
  // Game-event listener, drift feed to the auto-restorer, rebaseline signal.
  std::function<void()> register_sentinel_hooks;
  std::function<void()> register_mode_transition;
  // The stored mode ("active" or "sentinel").
  std::function<std::string()> stored_mode;
  std::function<void()> start_sentinel_engine;
  std::function<void()> start_auto_restorer;
  std::function<void()> resume_orphaned_suspensions;
  std::function<FrameCaptureSweep()> frame_capture_startup_sweep;
  // Starts the sweep of benchmark sessions a crash left running, on a worker
  // of its own: a long history is not read before the dashboard is served.
  std::function<void()> start_benchmark_session_sweep;
  std::function<GameSettingRecovery()> recover_pending_game_settings;
  std::function<void()> add_manual_games;
  std::function<void()> initialize_restart_setup;
  std::function<void()> register_restart_setup_listener;
  std::function<void()> start_game_watcher;
  std::function<void()> start_art_worker;
  std::function<void()> start_steam_status_prime;
  std::function<void()> start_learned_profile_reapply;
  std::function<void()> start_remote_config_refresh;
  std::function<void()> start_results_poller;
};

class RuntimeStartup {
 public:
  explicit RuntimeStartup(RuntimeHooks hooks) : hooks_(std::move(hooks)) {}

  // True when this call performed the start-up; false when it did nothing
  // (already started, or the shutdown gate is closing). Throws
  // std::runtime_error(kRecoveryStoreBusy) when another process holds the
  // lease, and whatever an unguarded step throws. Called from the server
  // thread only, before it serves.
  bool start_runtime();

  bool started() const { return started_; }

 private:
  void run_steps();

  RuntimeHooks hooks_;
  bool started_ = false;  // set once the lease is held; never cleared
  bool performed_ = false;
};

}  // namespace tavrin::app
