// Runtime start-up: the order of its steps, which failures it survives, the
// lease that must come first and the shutdown gate around it.
#include <gtest/gtest.h>

#include <set>

#include "app/runtime_startup.h"
#include "core/log_capture.h"

namespace tavrin::app {
namespace {

// Compared as a whole with the recorded calls, so a step that is added, dropped or moved in
// start-up has to be changed here too.
const std::vector<std::string> kAllSteps = {"lease",           "report_sweep",       "monitor_loop",
                                            "migrate",         "seed_protections",   "ui_probe",
                                            "game_callback",   "memory_prep",        "session_reports",
                                            "sentinel_hooks",  "mode_transition",    "stored_mode",
                                            "sentinel_engine", "auto_restorer",      "resume_orphans",
                                            "frame_sweep",     "benchmark_sweep",    "game_recovery",
                                            "manual_games",    "restart_setup_init", "restart_setup_listener",
                                            "watcher",         "art_worker",         "steam_prime",
                                            "learned_reapply", "remote_config",      "results_poller"};

class RuntimeStartupTest : public ::testing::Test {
 protected:
  // The hooks read the fixture's fields when they are called, not when they are built.
  // `run_admitted` is left unset, so these start-ups run without a gate.
  RuntimeHooks hooks() {
    RuntimeHooks h;
    // The name is recorded before the throw, so a failing step still counts as called. The hooks
    // below copy `step` because this local is gone once `hooks()` returns.
    auto step = [this](const std::string& name) {
      return [this, name] {
        calls.push_back(name);
        if (failing.count(name)) throw std::runtime_error(name + " broke");
      };
    };
    // Does not go through `step`: a lease that is taken is reported by returning false, not by an
    // exception, and the name "lease" in `failing` has no effect.
    h.acquire_runtime_lease = [this] {
      calls.push_back("lease");
      return lease_free;
    };
    h.sweep_report_archives = step("report_sweep");
    h.start_monitor_push_loop = step("monitor_loop");
    h.migrate_legacy_dev_data = [this, step] {
      step("migrate")();
      return migration;
    };
    h.seed_default_protections = step("seed_protections");
    h.set_ui_active_probe = step("ui_probe");
    // The listeners register on one game-event bus, called in registration order.
    h.register_game_event_callback = [this, step] {
      step("game_callback")();
      bus.push_back("app");
    };
    h.configure_memory_preparation = step("memory_prep");
    h.register_session_reports_listener = [this, step] {
      step("session_reports")();
      bus.push_back("session_reports");
    };
    h.register_sentinel_hooks = [this, step] {
      step("sentinel_hooks")();
      bus.push_back("sentinel");
    };
    h.register_mode_transition = step("mode_transition");
    h.stored_mode = [this, step] {
      step("stored_mode")();
      return mode;
    };
    h.start_sentinel_engine = step("sentinel_engine");
    h.start_auto_restorer = step("auto_restorer");
    h.resume_orphaned_suspensions = step("resume_orphans");
    h.frame_capture_startup_sweep = [this, step] {
      step("frame_sweep")();
      return frame_sweep;
    };
    h.start_benchmark_session_sweep = step("benchmark_sweep");
    h.recover_pending_game_settings = [this, step] {
      step("game_recovery")();
      return recovery;
    };
    h.add_manual_games = step("manual_games");
    h.initialize_restart_setup = step("restart_setup_init");
    h.register_restart_setup_listener = [this, step] {
      step("restart_setup_listener")();
      bus.push_back("restart_setup");
    };
    h.start_game_watcher = step("watcher");
    h.start_art_worker = step("art_worker");
    h.start_steam_status_prime = step("steam_prime");
    h.start_learned_profile_reapply = step("learned_reapply");
    h.start_remote_config_refresh = step("remote_config");
    h.start_results_poller = step("results_poller");
    return h;
  }

  bool called(const std::string& name) const {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }
  // Both the level and the whole text must match, which pins the wording together with the
  // exception message that is appended to it.
  bool warned(testing::LogCapture& logs, const std::string& text) {
    for (const auto& r : logs.records())
      if (r.level == core::log_hook::Level::warning && r.message == text) return true;
    return false;
  }

  std::vector<std::string> calls;
  std::vector<std::string> bus;
  std::set<std::string> failing;
  bool lease_free = true;
  std::string mode = "sentinel";
  core::paths::MigrationRecord migration;
  // The defaults describe a sweep that ran and found nothing. A false first value with a text in
  // the third means that it did not run, and why.
  FrameCaptureSweep frame_sweep{true, {}, ""};
  GameSettingRecovery recovery;
};

TEST_F(RuntimeStartupTest, RunsEveryStepInOrderOnceAndRegistersListenersInOrder) {
  RuntimeStartup startup(hooks());
  EXPECT_TRUE(startup.start_runtime());
  EXPECT_EQ(calls, kAllSteps);
  EXPECT_EQ(bus, (std::vector<std::string>{"app", "session_reports", "sentinel", "restart_setup"}));

  // Cleared so that the second start is seen to call nothing at all, not even the lease.
  calls.clear();
  EXPECT_FALSE(startup.start_runtime());
  EXPECT_TRUE(calls.empty());
}

TEST_F(RuntimeStartupTest, SentinelWorkersFollowTheStoredMode) {
  mode = "active";
  RuntimeStartup active(hooks());
  active.start_runtime();
  EXPECT_FALSE(called("sentinel_engine"));
  EXPECT_FALSE(called("auto_restorer"));

  calls.clear();
  mode = "sentinel";
  // The engine comes first, and its failure must keep the restorer from starting as well, while
  // start-up as a whole still succeeds.
  failing = {"sentinel_engine"};
  testing::LogCapture logs;
  // A new object is needed because a RuntimeStartup goes through its steps once.
  RuntimeStartup broken(hooks());
  EXPECT_TRUE(broken.start_runtime());
  EXPECT_TRUE(called("sentinel_engine"));
  EXPECT_FALSE(called("auto_restorer"));
  EXPECT_TRUE(warned(logs,
                     "sentinel engine failed to start at boot \u2014 drift watching is NOT running: "
                     "sentinel_engine broke"));
}

TEST_F(RuntimeStartupTest, GuardedFailuresAreLoggedAndTheWorkersStillStart) {
  // All ten fail in the same run, which shows that each is guarded by itself and that one failure
  // does not hide the next. The stored mode is "sentinel" by default, so the restorer is reached.
  failing = {"seed_protections", "migrate",       "frame_sweep", "ui_probe",      "sentinel_hooks",
             "resume_orphans",   "game_recovery", "art_worker",  "auto_restorer", "report_sweep"};
  testing::LogCapture logs;
  RuntimeStartup startup(hooks());
  EXPECT_TRUE(startup.start_runtime());
  // The watcher starts after most of the failing steps, and the other four start after the art
  // worker has failed.
  for (const char* worker : {"watcher", "steam_prime", "learned_reapply", "remote_config", "results_poller"})
    EXPECT_TRUE(called(worker)) << worker;
  for (const char* text : {
           "startup report-archive sweep failed: report_sweep broke",
           "Legacy data migration failed: migrate broke",
           "Protection preset seeding failed: seed_protections broke",
           "UI-active probe not wired into monitoring: ui_probe broke",
           "sentinel hooks not fully registered (session evidence, drift feed, rebaseline): sentinel_hooks "
           "broke",
           "sentinel auto-restore worker failed to start at boot; drift is reported, not restored: "
           "auto_restorer broke",
           "Orphan-resume on startup failed: resume_orphans broke",
           "PresentMon startup sweep failed: frame_sweep broke",
           "Game setting recovery could not complete: game_recovery broke",
           "game art worker did not start; the library will show artwork already cached and nothing new: "
           "art_worker "
           "broke",
       })
    EXPECT_TRUE(warned(logs, text)) << text;
}

TEST_F(RuntimeStartupTest, StepResultsAreLogged) {
  // Two moved files and one skipped give the counts in the expected lines, with the names joined
  // by commas in the order given here.
  migration.moved = {"config.json", "profiles"};
  migration.skipped = {"mode.json"};
  frame_sweep = {false, {}, "not elevated"};
  recovery = {false, "2 settings left"};
  testing::LogCapture logs;
  RuntimeStartup(hooks()).start_runtime();
  std::vector<std::string> lines = logs.messages();
  for (const char* text : {
           "startup: moved 2 legacy runtime file(s) out of the repo: config.json, profiles",
           "startup: left 1 legacy file(s) in place (newer state already exists at the destination): "
           "mode.json",
           "PresentMon startup sweep did not run: not elevated",
           "Game setting recovery needs attention: 2 settings left",
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end()) << text;

  // The sweep now ran and returned two sessions, which gives one line naming both instead of the
  // line with the reason for not running.
  frame_sweep = {true, {"TavrinCapture_1", "TavrinCapture_2"}, ""};
  testing::LogCapture second;
  RuntimeStartup(hooks()).start_runtime();
  lines = second.messages();
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "PresentMon startup sweep reclaimed orphaned ETW session(s): TavrinCapture_1, TavrinCapture_2"),
      lines.end());
}

TEST_F(RuntimeStartupTest, ALeaseHeldElsewhereFailsBeforeAnythingRuns) {
  // The lease is the one refusal here that throws with a fixed message. It stops before the other
  // hooks and leaves `started()` false, unlike a step that fails later on.
  lease_free = false;
  RuntimeStartup startup(hooks());
  try {
    startup.start_runtime();
    FAIL() << "start-up ran without the lease";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kRecoveryStoreBusy);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"lease"}));
  EXPECT_FALSE(startup.started());
}

TEST_F(RuntimeStartupTest, AnUnguardedFailureEndsStartUpForGood) {
  // The watcher is not guarded, so its exception leaves `start_runtime()` and the art worker, next
  // in the order, is not reached.
  failing = {"watcher"};
  RuntimeStartup startup(hooks());
  EXPECT_THROW(startup.start_runtime(), std::runtime_error);
  EXPECT_FALSE(called("art_worker"));
  EXPECT_TRUE(startup.started());  // the lease stays held; the process does not try again
  calls.clear();
  // A second try returns false without an exception, and the watcher is not called again although
  // it would still fail.
  EXPECT_FALSE(startup.start_runtime());
  EXPECT_TRUE(calls.empty());
}

TEST_F(RuntimeStartupTest, AClosingGateSkipsStartUpAndAnOpenOneHoldsItsAdmission) {
  RuntimeHooks h = hooks();
  bool closing = true;
  int admitted = 0;
  // Stands in for the shutdown gate: it returns false without running the body, or runs the body
  // inside one admission. The lease is taken within the body, so a closing gate leaves even that
  // undone.
  h.run_admitted = [&](const std::function<void()>& body) {
    if (closing) return false;
    ++admitted;
    body();
    return true;
  };
  RuntimeStartup startup(std::move(h));
  EXPECT_FALSE(startup.start_runtime());
  EXPECT_TRUE(calls.empty());
  closing = false;
  // The refused attempt did not use up the single start, so the same object can still run all its
  // steps once the gate is open.
  EXPECT_TRUE(startup.start_runtime());
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(calls, kAllSteps);
}

TEST_F(RuntimeStartupTest, SubsystemsNotInTheBuildAreSkipped) {
  // The other hooks stay empty. Calling an empty `std::function` would throw
  // `std::bad_function_call`, so start-up has to check each one before using it.
  RuntimeHooks h;
  h.acquire_runtime_lease = [] { return true; };
  bool loop = false;
  h.start_monitor_push_loop = [&] { loop = true; };
  RuntimeStartup startup(std::move(h));
  EXPECT_TRUE(startup.start_runtime());
  EXPECT_TRUE(loop);
}

}  // namespace
}  // namespace tavrin::app
