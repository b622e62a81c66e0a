/*
 * Brings the runtime up by calling a fixed sequence of hooks. start_runtime passes run_steps
 * through the admission hook when there is one, and run_steps takes the lease before it touches
 * the other hooks. Steps run through guarded turn a std::exception into a warning, while those run
 * through when let it escape and cut the sequence short. started_ records that the lease was
 * obtained, and performed_ tells the caller whether its own call reached the end.
 */
#include "app/runtime_startup.h"

#include <stdexcept>

#include "core/log_hook.h"

namespace tavrin::app {

namespace {

using core::log_hook::Level;

void log(Level level, std::string message) { core::log_hook::emit(level, "app", std::move(message)); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Runs a step that may fail without ending the start-up.
template <typename F>
void guarded(const std::string& what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::string text = what;
    // `what` must contain "{e}": without it find returns npos and replace throws std::out_of_range
    // from inside the handler, which would end the start-up. With the text "X failed: {e}" and an
    // exception saying "busy", the log gets "X failed: busy".
    text.replace(text.find("{e}"), 3, e.what());
    log(Level::warning, text);
  }
}

template <typename F>
void when(const std::function<F>& hook) {
  if (hook) hook();
}

}  // namespace

bool RuntimeStartup::start_runtime() {
  // Cleared on each call, since run_steps returns early once started_ is set and a stale true
  // would claim a second start-up.
  performed_ = false;
  if (hooks_.run_admitted) {
    if (!hooks_.run_admitted([this] { run_steps(); })) return false;
  } else {
    run_steps();
  }
  return performed_;
}

void RuntimeStartup::run_steps() {
  if (started_) return;
  if (!hooks_.acquire_runtime_lease) throw std::logic_error("start-up needs the runtime lease");
  if (!hooks_.acquire_runtime_lease()) throw std::runtime_error(kRecoveryStoreBusy);
  // Set only once the lease is held, so a refused lease can be tried again by another call. It
  // precedes the steps, so when an unguarded one throws, a later call returns false and does not
  // repeat those already done.
  started_ = true;

  if (hooks_.sweep_report_archives) {
    try {
      hooks_.sweep_report_archives();
    } catch (const std::exception& e) {
      log(Level::warning, std::string("startup report-archive sweep failed: ") + e.what());
    }
  }
  when(hooks_.start_monitor_push_loop);

  if (hooks_.migrate_legacy_dev_data) {
    guarded("Legacy data migration failed: {e}", [&] {
      core::paths::MigrationRecord moved = hooks_.migrate_legacy_dev_data();
      if (!moved.moved.empty())
        log(Level::info, "startup: moved " + std::to_string(moved.moved.size()) +
                             " legacy runtime file(s) out of the repo: " + joined(moved.moved));
      if (!moved.skipped.empty())
        log(Level::info, "startup: left " + std::to_string(moved.skipped.size()) +
                             " legacy file(s) in place (newer state already exists at the destination): " +
                             joined(moved.skipped));
    });
  }
  if (hooks_.seed_default_protections)
    guarded("Protection preset seeding failed: {e}", hooks_.seed_default_protections);
  if (hooks_.set_ui_active_probe)
    guarded("UI-active probe not wired into monitoring: {e}", hooks_.set_ui_active_probe);
  when(hooks_.register_game_event_callback);
  when(hooks_.configure_memory_preparation);
  when(hooks_.register_session_reports_listener);
  if (hooks_.register_sentinel_hooks)
    guarded("sentinel hooks not fully registered (session evidence, drift feed, rebaseline): {e}",
            hooks_.register_sentinel_hooks);
  when(hooks_.register_mode_transition);

  if (hooks_.stored_mode && hooks_.stored_mode() == "sentinel") {
    // Stays true when there is no start hook, so a missing one does not hold back the restorer.
    // With a hook it is false until the call returns: an exception skips the assignment and
    // guarded swallows it, leaving the restorer unstarted.
    bool engine_started = true;
    if (hooks_.start_sentinel_engine) {
      engine_started = false;
      guarded("sentinel engine failed to start at boot \u2014 drift watching is NOT running: {e}", [&] {
        hooks_.start_sentinel_engine();
        engine_started = true;
      });
    }
    if (engine_started && hooks_.start_auto_restorer)
      guarded("sentinel auto-restore worker failed to start at boot; drift is reported, not restored: {e}",
              hooks_.start_auto_restorer);
  }

  if (hooks_.resume_orphaned_suspensions)
    guarded("Orphan-resume on startup failed: {e}", hooks_.resume_orphaned_suspensions);
  if (hooks_.frame_capture_startup_sweep) {
    guarded("PresentMon startup sweep failed: {e}", [&] {
      FrameCaptureSweep sweep = hooks_.frame_capture_startup_sweep();
      if (!sweep.ran)
        log(Level::info, "PresentMon startup sweep did not run: " + sweep.reason);
      else if (!sweep.reclaimed.empty())
        log(Level::info,
            "PresentMon startup sweep reclaimed orphaned ETW session(s): " + joined(sweep.reclaimed));
    });
  }
  when(hooks_.start_benchmark_session_sweep);
  if (hooks_.recover_pending_game_settings) {
    guarded("Game setting recovery could not complete: {e}", [&] {
      GameSettingRecovery r = hooks_.recover_pending_game_settings();
      // Recovery reports trouble in two ways: a result with ok false is logged here, a
      // std::exception by guarded. Either way the start-up goes on.
      if (!r.ok) log(Level::warning, "Game setting recovery needs attention: " + r.message);
    });
  }
  when(hooks_.add_manual_games);
  when(hooks_.initialize_restart_setup);
  when(hooks_.register_restart_setup_listener);
  when(hooks_.start_game_watcher);
  if (hooks_.start_art_worker)
    guarded(
        "game art worker did not start; the library will show artwork already cached and nothing new: {e}",
        hooks_.start_art_worker);
  when(hooks_.start_steam_status_prime);
  when(hooks_.start_learned_profile_reapply);
  when(hooks_.start_remote_config_refresh);
  when(hooks_.start_results_poller);
  performed_ = true;
}

}  // namespace tavrin::app
