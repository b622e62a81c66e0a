// The restart setup inside the application: the one coordinator over the
// Windows adapter, its record `restart_setup_state.json` in the recovery
// store, the one-shot start-up pass that begins or verifies the setup once the
// player allows it, the presentable status the dashboard reads and receives
// as the `restart_setup` push, the Windows restart request, the restore of the
// setup's originals and its stand-down before restore everything.
//
// At each game launch it also asks Windows for the high-performance GPU for
// that game on a hybrid laptop (the per-game GPU preference), once the game
// was seen rendering on the integrated GPU alone.
//
// Nothing runs at load and nothing polls: the start-up pass runs on a daemon
// thread "RestartSetup" (at most one at a time) started by `start`, and each
// game launch's GPU worker on a daemon thread "SetupGameGpu", both through the
// shutdown gate's admitted operation, so none starts once the application is
// closing and the quit waits for one under way. A dashboard read never probes:
// `status` copies the cached status under a leaf lock.
//
// Locks, outermost first: OPTIMIZE_LOCK (taken without waiting by the pass,
// set_enabled, choose_restart, restore, the shared restart choice and the GPU
// worker; disable_for_restore and note_external_restore rely on their
// caller's), the coordinator's lock, the admission lock (the adapter's writes,
// the restart request, the GPU worker's write), the change journal's lock.
// The run lock is only tried; the view lock is a leaf and the publish callback
// runs after it is released.
//
// No operation raises: every answer is a JSON record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tavrin::protect::restart_setup_runtime {

using core::Json;

inline constexpr const char* STORE_NAME = "restart_setup_state.json";
inline constexpr std::size_t kMaxStoreBytes = 65536;

inline constexpr const char* kInitialReason = "Choose automatic setup under What Tavrin does on its own.";
inline constexpr const char* kNeedsAdmin = "Automatic setup needs Tavrin to run as administrator.";
inline constexpr const char* kLaunchSmoothnessFirst =
    "Restore or review earlier launch-time settings before automatic setup.";
inline constexpr const char* kChecking = "Checking eligible setup settings.";
inline constexpr const char* kWaiting =
    "Automatic setup waits until you allow it under What Tavrin does on its own and no game is running.";
inline constexpr const char* kNoClaim =
    "No performance improvement is claimed without comparable before/after evidence.";
inline constexpr const char* kOriginalSaved = "Original saved; activation will be checked after a restart.";
inline constexpr const char* kBadEnabled = "enabled must be true or false.";
inline constexpr const char* kAdminAndIdle = "Administrator rights and an idle optimization are required.";
inline constexpr const char* kChoiceNotSaved = "The setup choice could not be saved.";
inline constexpr const char* kNothingToVerify = "No activation check is pending.";
inline constexpr const char* kVerifying = "Checking active Windows settings in the background.";
inline constexpr const char* kFinishOptimization = "Finish the current optimization before restarting.";
inline constexpr const char* kRestartChoiceNotSaved = "The restart choice could not be saved.";
inline constexpr const char* kCloseGame = "Close the game before restoring setup settings.";
inline constexpr const char* kSomeNotRestored =
    "Some settings could not be restored. Their original records remain in Recovery.";
inline constexpr const char* kRestoreFailed = "Setup originals could not be restored: ";
inline constexpr const char* kOptOutNotSaved = "The setup opt-out could not be saved: ";
inline constexpr const char* kNotDisabled = "Automatic setup could not be disabled.";
inline constexpr const char* kCannotRestart = "Tavrin cannot request a restart right now.";
inline constexpr const char* kNotIdle =
    "Finish the game and pending restoration or measurement before restarting.";
inline constexpr const char* kProcessSettingsPending =
    "Temporary process settings need recovery before restarting.";
inline constexpr const char* kStateChanged = "The game or recovery state changed. Restart after it finishes.";
inline constexpr const char* kShutdownMessage = "Tavrin setup: save your work before Windows restarts.";
inline constexpr std::uint32_t kShutdownNoticeS = 30;
inline constexpr const char* kRestartRequested =
    "Windows restart requested; applications may delay it to protect unsaved work.";
inline constexpr const char* kRestartRefused = "Windows did not accept the restart request: ";
inline constexpr const char* kTooLarge = "Setup record exceeds its size limit.";

// What the application hands in (src/protect never depends on src/app). An
// empty member answers as the safe side does: closing, busy, not allowed, not
// ready, a game running.
struct Application {
  // Runs `body` as one admitted operation of the shutdown gate; false
  // without running it once the application is closing.
  std::function<bool(const std::function<void()>& body)> run_admitted;
  std::function<bool()> is_closing;
  // The automation consent of one part ("startup_defaults", "launch_changes").
  std::function<bool(const std::string& part)> consent_allowed;
  // The benchmark slot's busy answer; exactly false means free.
  std::function<std::optional<bool>()> benchmark_slot_busy;
  // The game mode engine: the watcher's first full scan is done, a game is
  // active, and the engine still holds suspended processes or lowered
  // priorities.
  std::function<bool()> detection_ready;
  std::function<bool()> is_game_active;
  std::function<bool()> holds_process_changes;
  // The game mode engine's active game: its process id, and the creation time
  // (seconds since 1970) its play session recorded for that process (absent
  // when the session's process is not the active game).
  std::function<std::optional<std::uint32_t>()> active_game_pid;
  std::function<std::optional<double>()> active_game_created_s;
};

// Receives a copy of every new status (the `restart_setup` push).
using Publish = std::function<void(const Json& status)>;

// Remembers both (publish may be empty) and starts a pass.
void initialize(Application application, Publish publish);
// Drops the publish callback (the pushes it reaches end with the program).
void stop_publishing();
// Starts the one-shot pass on its own thread through the shutdown gate's
// admitted operation; nothing before initialize or once closing.
void start();

// The combined status: the cached SetupStatus with Smart Optimize's pending
// restart added.
Json status();
Json set_enabled(const Json& enabled);
Json choose_restart(const Json& choice);
Json verify();
Json restore();
// Restore everything's opt-out before its replay: {ok, message}.
Json disable_for_restore();
// After restore everything's replay: marks the setup restored once the
// feature journal holds no record of the setup.
void note_external_restore();
// Game-event listener, on the watcher's thread, which it only schedules: an
// exit starts a pass; a launch, once initialized, starts the GPU worker for
// the active game's process (its id and its session's creation time); other
// kinds are ignored.
void handle_game_event(const std::string& event_type, const Json& data);

// Whether a start-up pass holds the run lock now (the memory-preparation
// busy probe).
bool running();

// ---- Shared with the restart choice -------------------------------------------------

// The presentable SetupStatus of a coordinator view's data.
Json present(const Json& view);
// The cached SetupStatus (a deep copy), uncombined.
Json cached_status();
// The watcher's first scan is done, no game is active and the benchmark slot
// is free (each answer on its safe side when missing or failing).
bool session_idle(const Application& application);
// The application given to initialize, or null before.
const Application* application();
// The setup's own restart choice (step 3 of choose_restart), for a caller
// that holds OPTIMIZE_LOCK.
Json setup_choice_locked(const Json& choice);
// The Windows restart request: {ok, message}.
Json request_restart();

// ---- Tests ----------------------------------------------------------------------------

// Waits until no pass of this process runs (true) or `timeout_s` passed.
bool wait_idle_for_testing(double timeout_s = 60.0);
// The workers of this process that have not ended.
int workers_for_testing();
// Forgets the application, the callback, the coordinator and the cached status.
void reset_for_testing();

}  // namespace tavrin::protect::restart_setup_runtime
