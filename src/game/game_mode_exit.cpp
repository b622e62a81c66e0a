// The exit of a play session and the live-session release. The exit tells
// the listeners, commits the session while the summary can still name what
// was paused during the play, stops the in-game observation, and puts back
// everything the launch and the in-game reactions changed, in a fixed order.
// Putting back what the system owns is never gated: no restore here asks the
// admission boundary. A restore that cannot be verified leaves its owner's
// record in place, to be retried later; nothing here stops the sequence.
#include <exception>

#include "capture/capture_evidence.h"
#include "core/log_hook.h"
#include "core/module.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "game/launch_smoothness.h"
#include "process/process_control_service.h"

namespace tavrin::game::game_mode {

namespace pc = process::process_control;
using core::log_hook::Level;

namespace {

constexpr const char* kExitLogger = "game_mode";

void exit_log(Level level, std::string message) {
  core::log_hook::emit(level, kExitLogger, std::move(message));
}

// The game's priority and affinity from the launch, made by this instance.
pc::SettingsRestore restore_game_settings() {
  try {
    return pc::restore_temporary_settings(std::string(GAME_SETTINGS_OWNER), true);
  } catch (const std::exception& e) {
    exit_log(Level::warning, std::string("Game process settings restore failed: ") + e.what());
    return {};
  }
}

// The exit's timer and MMCSS restores, each under the change lock of the
// module that owns the same values; a lock that stays held leaves the values
// journaled for the next restore.
StepRecord restore_timer_step() {
  const core::ModuleChangeGuard change(core::module_change_lock(kTimerModule));
  if (!change.owns_lock()) return module_busy_step(kGlobalTimerAction, true);
  return set_timer_resolution(kGameTimerRequest, true);
}

StepRecord restore_mmcss_step() {
  const core::ModuleChangeGuard change(core::module_change_lock(kMmcssModule));
  if (!change.owns_lock()) return module_busy_step(kMmcssRestoreAction, true);
  return restore_mmcss_profile();
}

}  // namespace

void GameModeEngine::on_game_exit(const std::string& reason) {
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    advisor_session_identity_.reset();
  }
  exit_log(Level::info, "Game exited: " + reason);
  notify("exit", Json(reason));
  const bool allowed_at_launch = mode_allowed_at_launch().value_or(false);

  if (!release_situational_recall("game ended"))
    exit_log(Level::warning, "The recalled background app could not be resumed at the game's exit.");
  commit_session(reason != kManualStop);

  stop_frame_health();
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    frame_health_sample_.reset();
    frame_capture_policy_.reset();
    frame_capture_keep_ = CaptureKeep{};
  }
  finish_stutter_watch();
  (void)resume_suspended_apps();
  (void)restore_probalance();
  (void)restore_game_settings();
  if (allowed_at_launch) {
    (void)record_privileged(kPrivilegedTimer, Json(restore_timer_step()));
    (void)record_privileged(kPrivilegedMmcss, Json(restore_mmcss_step()));
  } else {
    exit_log(Level::info,
             "mode gate: exit-time timer/MMCSS restores skipped \u2014 launch applied nothing, so there is "
             "nothing to restore");
  }
  try {
    (void)launch_smoothness::revert();
  } catch (const std::exception& e) {
    exit_log(Level::warning, std::string("Launch smoothness revert failed: ") + e.what());
  }
}

bool GameModeEngine::release_live_session(const std::string& reason) {
  exit_log(Level::info, "Releasing live session changes: " + reason);
  const bool allowed_at_launch = mode_allowed_at_launch().value_or(false);
  bool verified = true;

  // No situational recall can be applied; the capture policy is kept.
  stop_frame_health();
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    frame_health_sample_.reset();
  }
  finish_stutter_watch();
  if (!resume_suspended_apps()) verified = false;

  const bool probalance_back = restore_probalance();
  const pc::SettingsRestore settings = restore_game_settings();
  if (!settings.listing.ok || settings.listing.remaining.value_or(1) != 0 || !probalance_back)
    verified = false;

  if (allowed_at_launch) {
    const StepRecord timer = restore_timer_step();
    (void)record_privileged(kPrivilegedTimer, Json(timer));
    const StepRecord mmcss = restore_mmcss_step();
    (void)record_privileged(kPrivilegedMmcss, Json(mmcss));
    if (restore_verified(timer) && restore_verified(mmcss)) {
      std::lock_guard g(state_lock_);
      mode_allowed_at_launch_ = false;
    } else {
      verified = false;
      exit_log(Level::warning,
               "Live session release: the timer or MMCSS restore is not verified; Tavrin keeps ownership and "
               "tries again");
    }
  }

  try {
    const launch_smoothness::RevertResult r = launch_smoothness::revert();
    if (!r.reverted && r.reason != launch_smoothness::Reason::not_active) verified = false;
  } catch (const std::exception& e) {
    exit_log(Level::warning, std::string("Launch smoothness revert failed: ") + e.what());
    verified = false;
  }
  return verified;
}

}  // namespace tavrin::game::game_mode
